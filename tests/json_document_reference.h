// The strict JSON reader as it stood before the compact tree, with its own
// tree of std::map members: the reference that the differential test and the
// reading benchmark hold the server's reader against. Every tree, message and
// byte offset of the server's reader must equal this one's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/json_document.h"
#include "server/json_document_internal.h"

namespace velora::server::reference {

// One parsed value, with kind telling which of the other fields counts. Strings and numbers share
// text_value: a string is stored decoded, while a number keeps its source spelling, so 1.0 and
// 1.00 stay different. A default-built value is JSON null, which lets the parser reset a value by
// assigning a fresh one.
struct ReferenceJsonValue {
  JsonKind kind = JsonKind::json_null;
  bool bool_value = false;
  std::string text_value;
  std::map<std::string, ReferenceJsonValue> members;
  std::vector<ReferenceJsonValue> elements;
};

// A recursive descent over input in which the parse methods share pos as their cursor. On success
// a method leaves pos just past what it consumed; on failure it returns false at once, its callers
// pass that up, and the output may hold a partly built tree. input is a reference, so the text
// must outlive the parser.
struct ReferenceJsonParser {
  ReferenceJsonParser(const std::string& text, std::string* error_sink) : input(text), error(error_sink) {}

  const std::string& input;
  uint64_t pos = 0;
  std::string* error = nullptr;

  bool parse_value(ReferenceJsonValue* out, uint64_t depth);
  bool parse_object(ReferenceJsonValue* out, uint64_t depth);
  bool parse_array(ReferenceJsonValue* out, uint64_t depth);
  bool parse_number(ReferenceJsonValue* out);
  bool parse_string(std::string* out);
  bool parse_hex_quad(uint32_t* out);
  bool fail(const std::string& message);
  void skip_space();
};

inline bool reference_is_digit(char c) { return c >= '0' && c <= '9'; }
using json_internal::is_json_space;

// Takes the offset from pos as it is now, so whether a caller advances before or after its check
// decides which byte is reported. The false result lets callers return the call directly.
inline bool ReferenceJsonParser::fail(const std::string& message) {
  if (error != nullptr) *error = message + " at byte " + std::to_string(pos);
  return false;
}

inline void ReferenceJsonParser::skip_space() {
  while (pos < input.size() && is_json_space(input[pos])) ++pos;
}

inline bool ReferenceJsonParser::parse_value(ReferenceJsonValue* out, uint64_t depth) {
  if (out == nullptr) return fail("missing JSON output");
  // The root is parsed at depth 0 and a container passes depth + 1 to its children, so this bounds
  // the recursion and with it the stack.
  if (depth > kMaxJsonDepth) return fail("JSON nesting is too deep");
  skip_space();
  if (pos >= input.size()) return fail("unexpected end of JSON");
  *out = ReferenceJsonValue();
  const char c = input[pos];
  if (c == '"') {
    out->kind = JsonKind::json_string;
    return parse_string(&out->text_value);
  }
  if (c == '-' || reference_is_digit(c)) return parse_number(out);
  if (c == '[') return parse_array(out, depth);
  if (c == '{') return parse_object(out, depth);
  // Only the prefix is matched here. In [truex] the four letters are accepted and the array then
  // fails on the x, at byte 5.
  const std::string_view rest = std::string_view(input).substr(pos);
  if (rest.starts_with("true")) {
    out->kind = JsonKind::json_bool;
    out->bool_value = true;
    pos += 4;
    return true;
  }
  if (rest.starts_with("false")) {
    out->kind = JsonKind::json_bool;
    pos += 5;
    return true;
  }
  if (rest.starts_with("null")) {
    pos += 4;
    return true;
  }
  return fail("invalid JSON value");
}

inline bool ReferenceJsonParser::parse_object(ReferenceJsonValue* out, uint64_t depth) {
  out->kind = JsonKind::json_object;
  ++pos;  // '{'
  skip_space();
  if (pos < input.size() && input[pos] == '}') {
    ++pos;
    return true;
  }
  for (;;) {
    std::string key;
    // After a comma the loop insists on another key, so {"a":1,} fails with "expected JSON string"
    // at byte 7.
    if (!parse_string(&key)) return false;
    skip_space();
    if (pos >= input.size() || input[pos] != ':') return fail("expected ':' after object key");
    ++pos;
    skip_space();
    ReferenceJsonValue value;
    if (!parse_value(&value, depth + 1)) return false;
    // Checked after the value, so an error inside it is reported first.
    if (!out->members.try_emplace(std::move(key), std::move(value)).second) {
      // try_emplace kept the first value. pos is already past the second one, so {"a":1,"a":2}
      // reports byte 12.
      return fail("duplicate object key");
    }
    skip_space();
    if (pos >= input.size()) return fail("expected ',' or '}' in object");
    if (input[pos] == '}') {
      ++pos;
      return true;
    }
    if (input[pos] != ',') return fail("expected ',' or '}' in object");
    ++pos;
    skip_space();
  }
}

inline bool ReferenceJsonParser::parse_array(ReferenceJsonValue* out, uint64_t depth) {
  out->kind = JsonKind::json_array;
  ++pos;  // '['
  skip_space();
  if (pos < input.size() && input[pos] == ']') {
    ++pos;
    return true;
  }
  for (;;) {
    // The element is parsed in place. Nested arrays grow their own vectors, so the pointer to
    // back() stays valid until the next turn of the loop.
    out->elements.emplace_back();
    if (!parse_value(&out->elements.back(), depth + 1)) return false;
    skip_space();
    if (pos >= input.size() || (input[pos] != ',' && input[pos] != ']')) {
      return fail("expected ',' or ']' in array");
    }
    if (input[pos] == ']') {
      ++pos;
      return true;
    }
    ++pos;
    skip_space();
  }
}

// Checks the JSON number grammar and copies the matched text without converting it, so no range or
// precision is lost. Leftover digits are the caller's to refuse: in [01] the number ends after 0
// and parse_array fails at byte 2.
inline bool ReferenceJsonParser::parse_number(ReferenceJsonValue* out) {
  const uint64_t start = pos;
  if (pos < input.size() && input[pos] == '-') ++pos;
  if (pos >= input.size() || !reference_is_digit(input[pos])) return fail("invalid JSON number");
  if (input[pos] == '0') {
    ++pos;  // a leading zero ends the integer part
  } else {
    while (pos < input.size() && reference_is_digit(input[pos])) ++pos;
  }
  if (pos < input.size() && input[pos] == '.') {
    ++pos;
    if (pos >= input.size() || !reference_is_digit(input[pos])) return fail("invalid JSON fraction");
    while (pos < input.size() && reference_is_digit(input[pos])) ++pos;
  }
  if (pos < input.size() && (input[pos] == 'e' || input[pos] == 'E')) {
    ++pos;
    if (pos < input.size() && (input[pos] == '+' || input[pos] == '-')) ++pos;
    if (pos >= input.size() || !reference_is_digit(input[pos])) return fail("invalid JSON exponent");
    while (pos < input.size() && reference_is_digit(input[pos])) ++pos;
  }
  out->kind = JsonKind::json_number;
  out->text_value.assign(input, start, pos - start);
  return true;
}

inline bool ReferenceJsonParser::parse_hex_quad(uint32_t* out) {
  if (input.size() - pos < 4) return fail("truncated unicode escape");
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The cursor moves before the digit is judged, so the error names the byte after the bad one.
    const int digit = json_internal::hex_digit_value(input[pos++]);
    if (digit < 0) return fail("invalid unicode escape");
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

inline bool ReferenceJsonParser::parse_string(std::string* out) {
  if (pos >= input.size() || input[pos] != '"') return fail("expected JSON string");
  out->clear();
  ++pos;
  for (;;) {
    // Copy the run of plain bytes in one step.
    const uint64_t run_start = pos;
    while (pos < input.size()) {
      // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative and
      // pass for a control character.
      const auto byte = static_cast<unsigned char>(input[pos]);
      if (byte == '"' || byte == '\\' || byte < 0x20) break;
      ++pos;
    }
    out->append(input, run_start, pos - run_start);
    if (pos >= input.size()) return fail("unterminated JSON string");
    const char c = input[pos++];
    if (c == '"') return true;
    if (c != '\\') return fail("unescaped control character in string");
    if (pos >= input.size()) return fail("truncated string escape");
    const char letter = input[pos++];
    if (letter != 'u') {
      const char byte = json_internal::simple_escape_byte(letter);
      if (byte == 0) return fail("invalid string escape");
      out->push_back(byte);
      continue;
    }
    uint32_t unit = 0;
    if (!parse_hex_quad(&unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("low surrogate without high surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (input.size() - pos < 2 || input[pos] != '\\' || input[pos + 1] != 'u') {
        return fail("high surrogate without low surrogate");
      }
      pos += 2;
      uint32_t low = 0;
      if (!parse_hex_quad(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("invalid low surrogate");
      json_internal::append_utf8(out, 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00));
    } else {
      json_internal::append_utf8(out, unit);
    }
  }
}

// parse_json_object as it was, over the reference reader.
inline bool reference_parse_json_object(const std::string& body, ReferenceJsonValue* out, std::string* error) {
  ReferenceJsonParser parser(body, error);
  parser.skip_space();
  if (!parser.parse_value(out, 0)) return false;
  parser.skip_space();
  // Tested before the kind, so "[] x" is reported as trailing data rather than as a body that is
  // not an object.
  if (parser.pos < body.size()) return parser.fail("unexpected trailing JSON data");
  if (out->kind != JsonKind::json_object) {
    // Written directly instead of through fail, since this message carries no byte offset.
    if (error != nullptr) *error = "request body must be a JSON object";
    return false;
  }
  return true;
}

}  // namespace velora::server::reference
