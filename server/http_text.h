// The server's HTTP and JSON text: reading a request's header block, target
// and query, building a complete response, and the small JSON writers every
// body and log line is made of.
//
// None of these functions touches a socket or fails: a malformed request text
// maps to a defined result (empty text, the default, false, or `valid`
// false). All are pure and safe to call from any number of worker threads.
//
// JSON output is compact, with a fixed key order per object; strings pass
// through json_escape, integers print as unsigned decimal and doubles in the
// "%g" form with six significant digits, independent of the process locale.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storage/version.h"

namespace velora {
enum class EdgeOrigin : uint8_t;
enum class EdgeRole : uint8_t;
}  // namespace velora

namespace velora::server {

inline constexpr const char* kServerVersion = kVersion;
inline constexpr int kApiVersion = 1;

// ---- Request text -------------------------------------------------------

// The Content-Length lines of a header block.
struct ContentLength {
  bool present = false;   // at least one Content-Length line
  bool valid = true;      // every value usable and all agree; true when absent
  uint64_t value = 0;     // the agreed length; 0 when absent or invalid
  bool overflow = false;  // a value of digits only that exceeds 2^64-1
};

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool is_space_byte(char c);
std::string lower_copy(std::string_view text);
std::string trim_copy(std::string_view text);
// True when every byte is an ASCII digit; the empty text passes.
bool all_digits(std::string_view text);
// The length of the RFC 3629 UTF-8 sequence at text[i] (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when none starts there.
size_t utf8_sequence_length(std::string_view text, size_t i);
// True when the whole text is such sequences; the empty text passes.
bool valid_utf8(std::string_view text);

// The trimmed value of the first CRLF-separated line whose name (the text
// before its first colon, not trimmed) equals `name` ignoring ASCII case;
// empty when there is none.
std::string header_value(std::string_view headers, std::string_view name);
// The same for the last such line: a proxy adds its own line after any the
// client sent.
std::string last_header_value(std::string_view headers, std::string_view name);
// The trimmed values of every such line, in order.
std::vector<std::string> header_values(std::string_view headers, std::string_view name);
// True when a header block (request line first, up to its empty line) holds
// what readers split into lines and fields differently, so that a request
// carrying it cannot be framed safely: a NUL, a carriage return not followed
// by a line feed, a line feed not preceded by a carriage return, or a field
// line (any line after the request line) without a colon or with white space
// before its name or between its name and the colon, a folded line among
// them. A proxy that ends lines at a lone line feed, or joins folded lines,
// would see fields that this server does not.
bool malformed_header_block(std::string_view headers);
ContentLength parse_content_length(std::string_view headers);
// Content-Type, parameters dropped, is application/json in any letter case.
bool application_json_content_type(std::string_view headers);

// The decoded ("+" and %XX) value of the first key=value pair of the query
// whose name equals `key`; empty when absent.
std::string query_string(std::string_view target, std::string_view key);
// The digits after the first "key=" anywhere in the target; the default when
// there are none or they exceed 2^32-1.
uint32_t query_u32(std::string_view target, std::string_view key, uint32_t default_value);

// ---- Response -----------------------------------------------------------

// "OK", "Not Found", ...; "Error" for a status without its own phrase.
const char* reason_phrase(int status);
// The complete response: status line, the fixed header block (X-Request-ID
// only for a non-empty id, Retry-After: 1 only when `retry_after` is 1), an
// empty line and the body.
std::string response(int status, std::string_view body, std::string_view request_id,
                     std::string_view content_type, int retry_after);

// ---- JSON writers -------------------------------------------------------

// The text escaped for the inside of a JSON string; each byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD, valid UTF-8 is unchanged.
std::string json_escape(std::string_view text);
// Appends the escaped text inside double quotes.
void append_json_string(std::string* out, std::string_view text);
// A double as "%g" with precision 6 prints it in the classic locale.
std::string format_double(double value);
void append_double(std::string* out, double value);
// The same, or null when the value is infinite or NaN: JSON has no form for
// them, and a client reads null as "no value".
void append_json_number(std::string* out, double value);

void append_string_array(std::string* out, const std::vector<std::string>& items);
void append_u32_array(std::string* out, const std::vector<uint32_t>& ids);
void append_string_array(std::ostream& out, const std::vector<std::string>& items);
void append_u32_array(std::ostream& out, const std::vector<uint32_t>& ids);

const char* origin_name(EdgeOrigin origin);
const char* role_name(EdgeRole role);
// One object: the entries in key order, keys and values as strings.
std::string metadata_json(const std::map<std::string, std::string>& metadata);

}  // namespace velora::server
