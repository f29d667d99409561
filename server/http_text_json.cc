// The JSON writers: string escaping, the "%g" number form, arrays, edge
// enumeration names and metadata objects.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "server/http_text.h"
#include "storage/db.h"
#include "storage/enum_names.h"

namespace velora::server {

namespace {

// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD, so
// that stored bytes of any kind (the library and the command-line tool take
// them) still make valid JSON; valid text passes through unchanged.
void append_escaped(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        *out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out->append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\f': *out += "\\f"; break;
      case '\r': *out += "\\r"; break;
      default:
        if (byte < 0x20) {
          *out += "\\u00";
          out->push_back(kHex[byte >> 4]);
          out->push_back(kHex[byte & 0xF]);
        } else {
          out->push_back(c);
        }
    }
  }
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  append_escaped(&escaped, text);
  return escaped;
}

void append_json_string(std::string* out, std::string_view text) {
  out->push_back('"');
  append_escaped(out, text);
  out->push_back('"');
}

void append_double(std::string* out, double value) {
  // to_chars in the general form with a precision is printf's "%g" without
  // the locale: six significant digits, the shorter of fixed and exponent.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
  out->append(buffer, result.ptr);
}

void append_json_number(std::string* out, double value) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  append_double(out, value);
}

std::string format_double(double value) {
  std::string text;
  append_double(&text, value);
  return text;
}

void append_string_array(std::string* out, const std::vector<std::string>& items) {
  out->push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out->push_back(',');
    append_json_string(out, items[i]);
  }
  out->push_back(']');
}

void append_u32_array(std::string* out, const std::vector<uint32_t>& ids) {
  out->push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out->push_back(',');
    *out += std::to_string(ids[i]);
  }
  out->push_back(']');
}

void append_string_array(std::ostream& out, const std::vector<std::string>& items) {
  std::string text;
  append_string_array(&text, items);
  out << text;
}

void append_u32_array(std::ostream& out, const std::vector<uint32_t>& ids) {
  std::string text;
  append_u32_array(&text, ids);
  out << text;
}

const char* origin_name(EdgeOrigin origin) {
  const char* name = edge_origin_name(origin);
  return name != nullptr ? name : "observed";
}

const char* role_name(EdgeRole role) {
  const char* name = edge_role_name(role);
  return name != nullptr ? name : "causal";
}

std::string metadata_json(const std::map<std::string, std::string>& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(&out, key);
    out.push_back(':');
    append_json_string(&out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace velora::server
