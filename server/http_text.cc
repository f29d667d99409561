// Request text (header lines, Content-Length, Content-Type, query
// parameters) and the response builder with its fixed header block.
#include "server/http_text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velora::server {
namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of a multi-byte UTF-8 character
// pass through unchanged.
char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which query_string tests before it decodes an
// escape.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_byte(a[i]) != lower_byte(b[i])) return false;
  }
  return true;
}

// Calls `visit(name, value)` for every line holding a colon, with the raw
// text before and after its first colon. Lines end at CRLF only.
template <typename Visit>
void for_each_header_line(std::string_view headers, Visit visit) {
  size_t start = 0;
  // Text that ends in CRLF leaves start equal to the size; that last pass sees an empty line,
  // which has no colon, and then returns.
  while (start <= headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // The visitor returns false to stop the walk, as header_value does at its first match, and
      // true to go on to the next line.
      if (!visit(line.substr(0, colon), line.substr(colon + 1))) return;
    }
    if (end == headers.size()) return;
    start = end + 2;
  }
}

// A run of digits as an unsigned 64-bit number; false when it does not fit.
bool digits_to_u64(std::string_view digits, uint64_t* out) {
  // The caller must pass digits only, because each byte is turned into a number unchecked. Empty
  // text gives 0, so callers rule it out themselves.
  uint64_t value = 0;
  for (const char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. After 1844674407370955161 a digit 5
    // still fits and gives 2^64-1, while a digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

}  // namespace

bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string lower_copy(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = lower_byte(c);
  return lowered;
}

std::string trim_copy(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space_byte(text[begin])) ++begin;
  while (end > begin && is_space_byte(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The index must lie inside the text, as the lead byte is read without a check.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t extra = 0;
  // The allowed range of the second byte, narrowed below for four lead bytes. Later bytes always
  // use the full range 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    // E0 followed by a byte below A0 would be an overlong form, and ED followed by one above 9F
    // would be a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    // F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay within U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, the leads C0 and C1 that could only begin overlong forms, and
    // everything from F5 up.
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read: E2 82
  // at the end has two bytes left but needs three.
  if (text.size() - i <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
  }
  return extra + 1;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::string header_value(std::string_view headers, std::string_view name) {
  std::string value;
  for_each_header_line(headers, [&](std::string_view line_name, std::string_view line_value) {
    if (!equals_ignoring_case(line_name, name)) return true;
    value = trim_copy(line_value);
    return false;
  });
  return value;
}

std::string last_header_value(std::string_view headers, std::string_view name) {
  std::string value;
  for_each_header_line(headers, [&](std::string_view line_name, std::string_view line_value) {
    // Overwrites on each match and walks to the end, so the last line wins even when its value is
    // empty.
    if (equals_ignoring_case(line_name, name)) value = trim_copy(line_value);
    return true;
  });
  return value;
}

std::vector<std::string> header_values(std::string_view headers, std::string_view name) {
  std::vector<std::string> values;
  for_each_header_line(headers, [&](std::string_view line_name, std::string_view line_value) {
    if (equals_ignoring_case(line_name, name)) values.push_back(trim_copy(line_value));
    return true;
  });
  return values;
}

bool malformed_header_block(std::string_view headers) {
  // This pass must come first: the line walk below splits at CRLF only and relies on no lone
  // carriage return or line feed being left.
  for (size_t i = 0; i < headers.size(); ++i) {
    const char c = headers[i];
    if (c == '\0') return true;
    if (c == '\r' && (i + 1 == headers.size() || headers[i + 1] != '\n')) return true;
    if (c == '\n' && (i == 0 || headers[i - 1] != '\r')) return true;
  }
  // Every line now ends at a CRLF; the request line is no field line,
  // colon or not.
  size_t start = headers.find("\r\n");
  if (start == std::string_view::npos) return false;
  for (start += 2; start < headers.size();) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(start, end - start);
    if (line.empty()) return false;  // the end of the block
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view name = line.substr(0, colon);
    // A folded line that holds a colon is caught by its leading white space; one without a colon
    // was refused just above.
    if (!name.empty() && (is_space_byte(name.front()) || is_space_byte(name.back()))) return true;
    start = end + 2;
  }
  return false;
}

ContentLength parse_content_length(std::string_view headers) {
  std::vector<std::string> values;
  for_each_header_line(headers, [&](std::string_view line_name, std::string_view line_value) {
    // The name is trimmed here, unlike in header_value, so a line with white space before its
    // colon still counts as a length.
    if (equals_ignoring_case(trim_copy(line_name), "content-length")) {
      values.push_back(trim_copy(line_value));
    }
    return true;
  });
  ContentLength result;
  if (values.empty()) return result;
  result.present = true;
  uint64_t first = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t value = 0;
    // all_digits passes empty text, so an empty value needs its own test. Signs, inner spaces and
    // comma lists fail as non-digits.
    const bool digits = !values[i].empty() && all_digits(values[i]);
    const bool fits = digits && digits_to_u64(values[i], &value);
    // Repeated lines are compared as numbers, so 5 and 005 agree while 5 and 6 make the result
    // invalid.
    if (!fits || (i > 0 && value != first)) {
      result.valid = false;
      result.value = 0;
      // Set only when the value that stopped the loop was too large; a disagreement or a non-digit
      // leaves it false.
      result.overflow = digits && !fits;
      return result;
    }
    if (i == 0) first = value;
  }
  result.value = first;
  return result;
}

bool application_json_content_type(std::string_view headers) {
  std::string type = lower_copy(header_value(headers, "content-type"));
  const size_t semicolon = type.find(';');
  if (semicolon != std::string::npos) type.resize(semicolon);
  // Trimmed again after the cut, since a space before the semicolon would otherwise remain and
  // spoil the comparison.
  return trim_copy(type) == "application/json";
}

std::string query_string(std::string_view target, std::string_view key) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without an ampersand the count is npos, so the pair takes all that is left and the next line
    // empties the query.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t equals = pair.find('=');
    // The key is compared undecoded and in exact case, and a bare name without an equals sign is
    // skipped.
    if (equals == std::string_view::npos || pair.substr(0, equals) != key) continue;
    const std::string_view raw = pair.substr(equals + 1);
    std::string decoded;
    decoded.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        decoded += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 &&
                 hex_digit_value(raw[i + 2]) >= 0) {
        // For %41 this is 4 * 16 + 1 = 65, the letter A. The result may be any byte, NUL and
        // invalid UTF-8 included.
        decoded += static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2]));
        i += 2;
      } else {
        // A percent sign without two hex digits after it stays as it is, so %4 and %zz come out
        // unchanged.
        decoded += raw[i];
      }
    }
    return decoded;
  }
  return "";
}

uint32_t query_u32(std::string_view target, std::string_view key, uint32_t default_value) {
  std::string needle(key);
  needle += '=';
  const size_t found = target.find(needle);
  if (found == std::string_view::npos) return default_value;
  size_t end = found + needle.size();
  const size_t begin = end;
  while (end < target.size() && is_digit(target[end])) ++end;
  uint64_t value = 0;
  // The order matters: the conversion runs only on a non-empty run of digits, and the range test
  // reads the value only once it has succeeded.
  if (end == begin || !digits_to_u64(target.substr(begin, end - begin), &value) || value > UINT32_MAX) {
    return default_value;
  }
  return static_cast<uint32_t>(value);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

std::string response(int status, std::string_view body, std::string_view request_id,
                     std::string_view content_type, int retry_after) {
  std::string out;
  out.reserve(256 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  // Counts the bytes of the body, not its characters, as HTTP framing requires.
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff";
  out += "\r\nX-VeloraDB-Version: ";
  out += kServerVersion;
  out += "\r\nX-VeloraDB-API-Version: ";
  out += std::to_string(kApiVersion);
  // Each optional field brings its own leading CRLF, so leaving one out leaves no empty line that
  // would end the header block early.
  if (!request_id.empty()) {
    out += "\r\nX-Request-ID: ";
    out += request_id;
  }
  if (retry_after == 1) out += "\r\nRetry-After: 1";
  // The first CRLF ends the last field, whichever that was, and the second is the empty line
  // before the body.
  out += "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace velora::server
