// The server's two ways of reading a JSON request body.
//
// JsonDocumentParser is the strict reader: recursive descent to a tree of
// JsonDocumentValue held by one JsonDocument, nesting bounded at depth 16,
// every failure one message with the byte offset where it was found.
// Numbers keep their literal text so that each typed reader converts them as
// it needs (request_fields.h).
//
// json_value, json_u32, json_double and json_u64 are the lenient scanners of
// the simple routes: a substring search for "key" followed by ':', no parse
// of the rest of the body, and a default for anything missing or unreadable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

struct JsonDocumentValue;
using JsonMember = std::pair<std::string_view, JsonDocumentValue>;

// An object's members, ordered by byte-wise key comparison, keys unique:
// looked up by binary search, walked in key order.
class JsonMembers {
 public:
  using const_iterator = const JsonMember*;

  JsonMembers() = default;
  explicit JsonMembers(std::span<const JsonMember> sorted) : entries_(sorted) {}

  // Defined after JsonDocumentValue, which they need complete.
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;
  // end() when `key` is absent.
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const;
  // Throws std::out_of_range when `key` is absent.
  const JsonDocumentValue& at(std::string_view key) const;

 private:
  std::span<const JsonMember> entries_;
};

// One value of a parsed body, sixteen bytes. Its text, members and elements
// are views of the JsonDocument that holds the body: a value (and any copy
// of it) is good for as long as that document lives. Each view is empty
// unless the value is of its kind.
struct JsonDocumentValue {
  JsonKind kind = JsonKind::json_null;
  bool bool_value = false;

  // A string's decoded UTF-8 bytes, or a number's literal text as written.
  std::string_view text_value() const;
  JsonMembers members() const;
  std::span<const JsonDocumentValue> elements() const;

 private:
  friend struct JsonDocumentParser;
  // What `data` points at: text (json_string or json_number), members
  // (json_object) or elements (json_array); json_null while it is nothing.
  // Kept apart from `kind`, which callers may set.
  JsonKind data_kind = JsonKind::json_null;
  uint32_t count = 0;
  const void* data = nullptr;
};

// Storage that only grows and is freed at once: the bytes and value lists of
// one document, carved from a few large blocks instead of one allocation per
// string and container.
struct JsonArena {
  JsonArena() = default;
  // A moved-from store is empty, so nothing can be carved from blocks that
  // now belong to another.
  JsonArena(JsonArena&& other) noexcept
      : blocks(std::move(other.blocks)),
        free_start(std::exchange(other.free_start, nullptr)),
        free_bytes(std::exchange(other.free_bytes, 0)) {
    other.blocks.clear();
  }
  JsonArena& operator=(JsonArena&& other) noexcept {
    blocks = std::move(other.blocks);
    other.blocks.clear();
    free_start = std::exchange(other.free_start, nullptr);
    free_bytes = std::exchange(other.free_bytes, 0);
    return *this;
  }
  JsonArena(const JsonArena&) = delete;
  JsonArena& operator=(const JsonArena&) = delete;

  // `bytes` of storage aligned for any value of the document.
  char* allocate(size_t bytes) {
    // Every list of values needs 8-byte alignment; strings share the rule.
    bytes = (bytes + 7) & ~size_t{7};
    if (bytes > free_bytes) return allocate_in_new_block(bytes);
    char* const out = free_start;
    free_start += bytes;
    free_bytes -= bytes;
    return out;
  }
  char* allocate_in_new_block(size_t rounded_bytes);

  std::vector<std::unique_ptr<char[]>> blocks;
  char* free_start = nullptr;
  size_t free_bytes = 0;
};

// A parsed body: the top value, and the storage every value under it views.
// Moving a document keeps its values valid; it cannot be copied.
struct JsonDocument : JsonDocumentValue {
  JsonArena storage;
};

// One parse over `input` into `document`'s storage; not shared between
// threads. Each parse_* reads from `pos`, leaves `pos` after what it
// consumed, and on failure returns false after fail() has written the
// message. A partly filled value after a failure must not be used.
struct JsonDocumentParser {
  JsonDocumentParser(const std::string& text, JsonDocument* document_sink, std::string* error_sink)
      : input(text), document(document_sink), error(error_sink) {}

  const std::string& input;
  uint64_t pos = 0;
  JsonDocument* document = nullptr;
  std::string* error = nullptr;

  bool parse_value(JsonDocumentValue* out, uint64_t depth);
  bool parse_object(JsonDocumentValue* out, uint64_t depth);
  bool parse_array(JsonDocumentValue* out, uint64_t depth);
  bool parse_number(JsonDocumentValue* out);
  // The decoded string, stored in the document.
  bool parse_string(std::string_view* out);
  bool parse_hex_quad(uint32_t* out);
  // Sets *error (when not null) to message + " at byte " + pos; false.
  bool fail(const std::string& message);
  void skip_space() {
    // Most calls stand on a byte that is no space at all.
    if (pos < input.size() && static_cast<unsigned char>(input[pos]) <= ' ') skip_more_space();
  }

  void skip_more_space();
  // parse_value into a value known to be empty.
  bool parse_fresh_value(JsonDocumentValue* out, uint64_t depth);
  // False after fail() when there is nowhere to keep what is read. A value
  // counts its bytes and items in 32 bits, which no body within that size
  // can exceed.
  bool can_store() {
    if (document == nullptr) return fail("missing JSON output");
    if (input.size() > UINT32_MAX) return fail("JSON body is too large");
    return true;
  }
  // `bytes` copied into the document.
  std::string_view store(const char* bytes, size_t size);
  // The members or elements being read, one list per open object or array,
  // reused for every container at that nesting; each finished container is
  // copied once into the document at its size. A deque, so that opening a
  // deeper level never moves the lists the open levels are filling.
  std::deque<std::vector<JsonMember>> member_lists;
  std::deque<std::vector<JsonDocumentValue>> element_lists;
  uint64_t open_objects = 0;
  uint64_t open_arrays = 0;
  // A string with escapes is decoded here first.
  std::string decoded;
};

inline std::string_view JsonDocumentValue::text_value() const {
  const bool text = data_kind == JsonKind::json_string || data_kind == JsonKind::json_number;
  return text ? std::string_view(static_cast<const char*>(data), count) : std::string_view();
}

inline JsonMembers JsonDocumentValue::members() const {
  if (data_kind != JsonKind::json_object) return JsonMembers();
  return JsonMembers(std::span<const JsonMember>(static_cast<const JsonMember*>(data), count));
}

inline std::span<const JsonDocumentValue> JsonDocumentValue::elements() const {
  if (data_kind != JsonKind::json_array) return {};
  return std::span<const JsonDocumentValue>(static_cast<const JsonDocumentValue*>(data), count);
}

inline JsonMembers::const_iterator JsonMembers::begin() const { return entries_.data(); }
inline JsonMembers::const_iterator JsonMembers::end() const { return entries_.data() + entries_.size(); }
inline size_t JsonMembers::size() const { return entries_.size(); }
inline bool JsonMembers::empty() const { return entries_.empty(); }
inline size_t JsonMembers::count(std::string_view key) const { return find(key) == end() ? 0 : 1; }

inline JsonMembers::const_iterator JsonMembers::find(std::string_view key) const {
  const const_iterator it = std::lower_bound(
      begin(), end(), key, [](const JsonMember& entry, std::string_view k) { return entry.first < k; });
  return it != end() && it->first == key ? it : end();
}

inline const JsonDocumentValue& JsonMembers::at(std::string_view key) const {
  const const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("no JSON member '" + std::string(key) + "'");
  return it->second;
}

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
