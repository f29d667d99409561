// The lenient field scanners of the simple routes, and the locale-free
// number conversions they share with the typed field readers.
//
// String values are decoded as JSON defines them, so the text a route stores
// is exactly the text the client sent; a value whose escapes cannot be
// decoded (an unknown escape letter, a bad \u, a lone surrogate) is
// unreadable and reads as absent.
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "server/json_document.h"
#include "server/json_document_internal.h"

namespace velora::server {

namespace json_internal {

bool read_u64_prefix(const std::string& text, uint64_t* out, size_t* end) {
  size_t pos = 0;
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t digits_start = pos;
  uint64_t value = 0;
  bool overflow = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (pos == digits_start || overflow) return false;
  *out = negative ? 0 - value : value;
  *end = pos;
  return true;
}

}  // namespace json_internal

namespace {

using json_internal::hex_digit_value;
using json_internal::is_json_space;

// Four hexadecimal digits at text[pos]; false when fewer remain or one is
// not a digit.
bool read_hex_quad(const std::string& text, size_t pos, uint32_t* out) {
  if (text.size() - pos < 4) return false;
  uint32_t value = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

// Decodes the string whose opening quote is just before `pos`, up to its
// closing quote or the end of the body. False for an undecodable escape.
bool decode_string_value(const std::string& body, size_t pos, std::string* out) {
  while (pos < body.size()) {
    const char c = body[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (pos == body.size()) {  // a trailing backslash is kept as it stands
      out->push_back('\\');
      return true;
    }
    const char letter = body[pos++];
    if (letter != 'u') {
      const char byte = json_internal::simple_escape_byte(letter);
      if (byte == 0) return false;
      out->push_back(byte);
      continue;
    }
    uint32_t unit = 0;
    if (!read_hex_quad(body, pos, &unit)) return false;
    pos += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (body.size() - pos < 2 || body[pos] != '\\' || body[pos + 1] != 'u') return false;
      if (!read_hex_quad(body, pos + 2, &low) || low < 0xDC00 || low > 0xDFFF) return false;
      pos += 6;
      json_internal::append_utf8(out, 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00));
    } else {
      json_internal::append_utf8(out, unit);
    }
  }
  return true;  // unterminated: everything to the end of the body
}

// The raw value of the first "key" followed by ':' (see json_value), with
// `*quoted` telling a string value from the others. False when not found.
bool scan_value(const std::string& body, const std::string& key, std::string* out, bool* quoted) {
  const std::string needle = "\"" + key + "\"";
  size_t found = body.find(needle);
  for (; found != std::string::npos; found = body.find(needle, found + 1)) {
    size_t pos = found + needle.size();
    while (pos < body.size() && is_json_space(body[pos])) ++pos;
    if (pos < body.size() && body[pos] == ':') {
      ++pos;
      while (pos < body.size() && is_json_space(body[pos])) ++pos;
      *quoted = pos < body.size() && body[pos] == '"';
      out->clear();
      if (pos == body.size()) return true;
      if (*quoted) {
        if (!decode_string_value(body, pos + 1, out)) out->clear();
        return true;
      }
      size_t end = body.find_first_of(",]}", pos);
      if (end == std::string::npos) end = body.size();
      while (end > pos && is_json_space(body[end - 1])) --end;
      *out = body.substr(pos, end - pos);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string json_value(const std::string& body, const std::string& key) {
  std::string value;
  bool quoted = false;
  if (!scan_value(body, key, &value, &quoted)) return "";
  // An object or an array is no text and no number: unreadable.
  if (!quoted && !value.empty() && (value[0] == '{' || value[0] == '[')) return "";
  return value;
}

std::string json_whole_number(const std::string& body, const std::string& key) {
  std::string value;
  bool quoted = false;
  if (!scan_value(body, key, &value, &quoted)) return "";
  // Quoted text is read as it always was; an unquoted value must be a
  // number without fraction or exponent (true, false and null hold no digit).
  if (!quoted && value.find_first_of(".eE{[") != std::string::npos) return "";
  return value;
}

uint32_t json_u32(const std::string& body, const std::string& key, uint32_t default_value) {
  const std::string value = json_whole_number(body, key);
  uint64_t number = 0;
  size_t end = 0;
  if (value.empty() || !json_internal::read_u64_prefix(value, &number, &end) || number > UINT32_MAX) {
    return default_value;
  }
  return static_cast<uint32_t>(number);
}

uint64_t json_u64(const std::string& body, const std::string& key, uint64_t default_value) {
  const std::string value = json_whole_number(body, key);
  uint64_t number = 0;
  size_t end = 0;
  if (value.empty() || !json_internal::read_u64_prefix(value, &number, &end) || end != value.size()) {
    return default_value;
  }
  return number;
}

double json_double(const std::string& body, const std::string& key, double default_value) {
  const std::string value = json_value(body, key);
  double number = 0;
  if (value.empty() || !text_to_double(value, false, &number)) return default_value;
  return number;
}

bool text_to_double(const std::string& text, bool whole, double* out) {
  const char* pos = text.data();
  const char* const end = text.data() + text.size();
  while (pos < end && is_json_space(*pos)) ++pos;
  bool negative = false;
  if (pos < end && (*pos == '+' || *pos == '-')) negative = *pos++ == '-';
  if (pos < end && (*pos == '+' || *pos == '-')) return false;
  double value = 0;
  std::from_chars_result result{pos, std::errc::invalid_argument};
  if (end - pos >= 2 && pos[0] == '0' && (pos[1] == 'x' || pos[1] == 'X')) {
    if (end - pos > 2 && pos[2] != '-') result = std::from_chars(pos + 2, end, value, std::chars_format::hex);
    // "0x" without hexadecimal digits reads as the number 0 before the 'x'.
    if (result.ec == std::errc::invalid_argument) result = std::from_chars(pos, pos + 1, value);
  } else {
    result = std::from_chars(pos, end, value, std::chars_format::general);
  }
  if (result.ec != std::errc()) return false;
  if (whole && result.ptr != end) return false;
  *out = negative ? -value : value;
  return true;
}

}  // namespace velora::server
