// Byte helpers shared by the strict JSON reader, the lenient scanners and the
// typed field readers. Internal to the server's JSON units.
#pragma once

#include <cstdint>
#include <string>

namespace velora::server::json_internal {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The byte a one-letter string escape stands for (\" \\ \/ \b \f \n \r \t),
// or 0 for any other letter (\u included).
inline char simple_escape_byte(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// 0-15 for a hexadecimal digit in either case, else -1.
int hex_digit_value(char c);

// One code point below 0x110000 as one to four UTF-8 bytes.
void append_utf8(std::string* out, uint32_t code_point);

// An unsigned 64-bit decimal number as the C library reads one: leading
// white space, an optional sign (a minus wraps modulo 2^64), at least one
// digit. `*end` is the offset after the last digit. False when no digit
// follows or the digits exceed 2^64-1.
bool read_u64_prefix(const std::string& text, uint64_t* out, size_t* end);

}  // namespace velora::server::json_internal
