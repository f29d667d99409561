// The server's two ways of reading a JSON request body.
//
// JsonDocumentParser is the strict reader: recursive descent to a tree of
// JsonDocumentValue, nesting bounded at depth 16, every failure one message
// with the byte offset where it was found. Numbers keep their literal text so
// that each typed reader converts them as it needs (request_fields.h).
//
// json_value, json_u32, json_double and json_u64 are the lenient scanners of
// the simple routes: a substring search for "key" followed by ':', no parse
// of the rest of the body, and a default for anything missing or unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velora::server {

enum class JsonKind : uint8_t {
  json_null = 0,
  json_bool = 1,
  json_number = 2,
  json_string = 3,
  json_object = 4,
  json_array = 5,
};

inline constexpr uint64_t kMaxJsonDepth = 16;

struct JsonDocumentValue {
  JsonKind kind = JsonKind::json_null;
  bool bool_value = false;
  // A string's decoded UTF-8 bytes, or a number's literal text as written.
  std::string text_value;
  // Ordered by byte-wise key comparison; keys are unique.
  std::map<std::string, JsonDocumentValue> members;
  std::vector<JsonDocumentValue> elements;
};

// One parse over `input`; not shared between threads. Each parse_* reads
// from `pos`, leaves `pos` after what it consumed, and on failure returns
// false after fail() has written the message. A partly filled value after a
// failure must not be used.
struct JsonDocumentParser {
  JsonDocumentParser(const std::string& text, std::string* error_sink) : input(text), error(error_sink) {}

  const std::string& input;
  uint64_t pos = 0;
  std::string* error = nullptr;

  bool parse_value(JsonDocumentValue* out, uint64_t depth);
  bool parse_object(JsonDocumentValue* out, uint64_t depth);
  bool parse_array(JsonDocumentValue* out, uint64_t depth);
  bool parse_number(JsonDocumentValue* out);
  bool parse_string(std::string* out);
  bool parse_hex_quad(uint32_t* out);
  // Sets *error (when not null) to message + " at byte " + pos; false.
  bool fail(const std::string& message);
  void skip_space();
};

// The value of the first "key" followed by ':' anywhere in the body (nested
// objects and string contents included). A string value comes back with its
// escapes translated to the bytes they stand for; an invalid escape or a lone
// surrogate makes it unreadable (empty). Other values run to the first ',',
// ']' or '}'; an object or an array is neither text nor number and reads as
// empty. Empty when the key is not found.
std::string json_value(const std::string& body, const std::string& key);
// json_value for a key read as a whole number: also empty for an unquoted
// number with a fraction or an exponent. A string value comes back as text,
// so the quoted "7" still reads as 7.
std::string json_whole_number(const std::string& body, const std::string& key);
// json_u32 and json_u64 read their text through json_whole_number.
uint32_t json_u32(const std::string& body, const std::string& key, uint32_t default_value);
double json_double(const std::string& body, const std::string& key, double default_value);
// 0 unless the whole value is one unsigned decimal number.
uint64_t json_u64(const std::string& body, const std::string& key, uint64_t default_value);

// Shared by the scanners and the typed field readers: the standard decimal
// and hexadecimal floating-point conversion, independent of the locale.
// Leading white space and a sign are allowed; the rest of the text after the
// number is ignored unless `whole` is set. False when nothing converts or the
// value overflows or underflows.
bool text_to_double(const std::string& text, bool whole, double* out);

}  // namespace velora::server
