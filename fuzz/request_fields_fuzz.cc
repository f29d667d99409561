// Fuzz target: the lenient field scanners and the typed field readers.
//
// The first byte picks what the rest is:
//   0: a raw body. Every scanner runs on it for a few keys, and when it
//      parses as an object, every typed reader runs on every member; each
//      reader must either succeed or leave a message.
//   1: a string. It is escaped into {"k":"..."}; the escaped text must be
//      UTF-8, and both the lenient scanner and the strict reader must give
//      back the same text: the string byte for byte when it is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "server/http_text.h"
#include "server/json_document.h"
#include "server/request_fields.h"
#include "storage/db.h"

namespace {

namespace s = velora::server;

bool is_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = s::utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void check(bool ok, const std::string& error) {
  if (!ok && error.empty()) std::abort();
}

void read_every_way(const s::JsonDocumentValue& object, const std::string& key) {
  std::string error;
  bool flag = false;
  double number = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  std::string text;
  std::map<std::string, std::string> metadata;
  error.clear();
  check(s::extraction_bool_field(object, key, false, &flag, &error), error);
  error.clear();
  check(s::extraction_double_field(object, key, 0, &number, &error), error);
  error.clear();
  check(s::extraction_integer_field<uint64_t>(object, key, 0, &u64, &error), error);
  error.clear();
  check(s::extraction_integer_field<int32_t>(object, key, 0, &i32, &error), error);
  error.clear();
  check(s::extraction_integer_field<uint32_t>(object, key, 0, &u32, &error), error);
  error.clear();
  check(s::extraction_string_field(object, key, 16, true, &text, &error), error);
  error.clear();
  check(s::extraction_metadata(object, &metadata, &error), error);
  error.clear();
  check(s::reject_unknown_json_fields(object, {"a", "metadata"}, "request", &error), error);
  velora::QueryMode mode = velora::QueryMode::balanced;
  velora::DefectType defect = velora::DefectType::none;
  s::parse_query_mode(text, &mode);
  s::parse_defect_type(text, &defect);
  s::parse_origin(text);
  s::parse_role(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    const std::string escaped = s::json_escape(rest);
    if (!is_utf8(escaped)) std::abort();
    const std::string body = "{\"k\":\"" + escaped + "\"}";
    const std::string scanned = s::json_value(body, "k");
    if (is_utf8(rest) && scanned != rest) std::abort();
    s::JsonDocument document;
    std::string error;
    if (!s::parse_json_object(body, &document, &error)) std::abort();
    if (document.members().at("k").text_value() != scanned) std::abort();
    return 0;
  }
  for (const char* key : {"a", "k", "id", "", "metadata"}) {
    s::json_value(rest, key);
    s::json_u32(rest, key, 7);
    s::json_double(rest, key, 0.5);
    s::json_u64(rest, key, 0);
  }
  s::JsonDocument document;
  std::string error;
  if (!s::parse_json_object(rest, &document, &error)) return 0;
  read_every_way(document, "a");
  for (const auto& member : document.members()) read_every_way(document, std::string(member.first));
  return 0;
}
