// The tool's one-line JSON objects, built from string-to-string maps.
#include "cli/json_output.h"

#include <ostream>

namespace velora::cli {
namespace {

// Turns a string-to-string map into one line of JSON, and key=value text such as inspect's report
// into a map of that kind. The printer escapes keys and values alike and leaves the quotes off a
// value that passes the bare test. That test checks spelling alone, so an integer of any length
// stays bare, while 0.5 is quoted.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional '-', then "0" alone or a digit 1-9 followed by any digits.
bool is_json_integer(const std::string& text) {
  // For "-12" the scan starts at 1; empty text and a lone "-" both end up at the size and are
  // refused.
  size_t pos = text.empty() || text[0] != '-' ? 0 : 1;
  if (pos == text.size()) return false;
  // JSON allows no leading zeros: "0" and "-0" pass, "007" is printed as a string.
  if (text[pos] == '0') return pos + 1 == text.size();
  for (; pos < text.size(); ++pos) {
    if (!is_digit(text[pos])) return false;
  }
  return true;
}

bool is_bare_value(const std::string& text) {
  return text == "true" || text == "false" || is_json_integer(text);
}

}  // namespace

std::string json_escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          escaped += "\\u00";
          escaped += kHex[(c >> 4) & 0xF];
          escaped += kHex[c & 0xF];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

void print_json_object(std::ostream& out, const std::map<std::string, std::string>& object) {
  std::string line = "{";
  for (const auto& [key, value] : object) {
    if (line.size() > 1) line += ',';
    line += '"' + json_escape(key) + "\":";
    line += is_bare_value(value) ? value : '"' + json_escape(value) + '"';
  }
  line += "}\n";
  out << line;
}

std::map<std::string, std::string> parse_key_values(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    // "a=b=c" stores "b=c" under "a".
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    // After a last line without a newline this gives size + 1, which ends the loop.
    start = end + 1;
  }
  return values;
}

}  // namespace velora::cli
