// Fuzz target: the server's strict JSON reader on arbitrary bytes.
//
// Every input either parses or fails with one message that names a byte
// offset inside the input (or says the body is no object). A parsed document
// is written back out as compact JSON and parsed again: the second tree must
// equal the first, so strings, number literals, nesting and key order all
// survive the trip. The reader passes raw bytes through unchecked while the
// writer puts U+FFFD in place of each byte that is not UTF-8, so for such a
// body the written text must be UTF-8 but need not give the tree, and two
// keys that differed only in such bytes may come back as one duplicate key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/http_text.h"
#include "server/json_document.h"
#include "server/request_fields.h"

namespace {

using velora::server::JsonDocumentValue;
using velora::server::JsonKind;

void write_json(const JsonDocumentValue& value, std::string* out) {
  switch (value.kind) {
    case JsonKind::json_null: *out += "null"; break;
    case JsonKind::json_bool: *out += value.bool_value ? "true" : "false"; break;
    case JsonKind::json_number: *out += value.text_value(); break;
    case JsonKind::json_string: velora::server::append_json_string(out, value.text_value()); break;
    case JsonKind::json_array: {
      out->push_back('[');
      for (size_t i = 0; i < value.elements().size(); ++i) {
        if (i > 0) out->push_back(',');
        write_json(value.elements()[i], out);
      }
      out->push_back(']');
      break;
    }
    case JsonKind::json_object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.members()) {
        if (!first) out->push_back(',');
        first = false;
        velora::server::append_json_string(out, key);
        out->push_back(':');
        write_json(member, out);
      }
      out->push_back('}');
      break;
    }
  }
}

bool is_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = velora::server::utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool same_tree(const JsonDocumentValue& a, const JsonDocumentValue& b) {
  if (a.kind != b.kind || a.bool_value != b.bool_value || a.text_value() != b.text_value()) return false;
  if (a.members().size() != b.members().size() || a.elements().size() != b.elements().size()) return false;
  for (auto x = a.members().begin(), y = b.members().begin(); x != a.members().end(); ++x, ++y) {
    if (x->first != y->first || !same_tree(x->second, y->second)) return false;
  }
  for (size_t i = 0; i < a.elements().size(); ++i) {
    if (!same_tree(a.elements()[i], b.elements()[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  velora::server::JsonDocument document;
  std::string error;
  if (!velora::server::parse_json_object(body, &document, &error)) {
    if (error == "request body must be a JSON object") return 0;
    const size_t at = error.rfind(" at byte ");
    if (at == std::string::npos) std::abort();
    const unsigned long long offset = std::strtoull(error.c_str() + at + 9, nullptr, 10);
    if (offset > size) std::abort();
    return 0;
  }
  if (document.kind != JsonKind::json_object) std::abort();
  std::string written;
  write_json(document, &written);
  if (!is_utf8(written)) std::abort();
  velora::server::JsonDocument again;
  const bool parsed_again = velora::server::parse_json_object(written, &again, &error);
  if (is_utf8(body)) {
    if (!parsed_again || !same_tree(document, again)) std::abort();
  } else if (!parsed_again && error.find("duplicate object key") == std::string::npos) {
    std::abort();
  }
  return 0;
}
