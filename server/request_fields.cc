// Typed member readers over a strictly parsed request body.
#include "server/request_fields.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "server/json_document_internal.h"

namespace velora::server {
namespace {

// The member under `key`, or null when absent or `object` is no object.
const JsonDocumentValue* find_member(const JsonDocumentValue& object, const std::string& key) {
  // A value that is no object is treated like one without the member, so the readers below answer
  // with their default, or with "is required" for a required string.
  if (object.kind != JsonKind::json_object) return nullptr;
  const JsonMembers members = object.members();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

// Returns false so that a reader can report and leave in a single statement. The message is
// dropped when the caller passed no error string.
bool fail_with(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

}  // namespace

// Accepts a body that holds one JSON object with nothing but space around it. On false, *out is
// not to be used: it may hold a value that parsed well but is no object.
bool parse_json_object(const std::string& body, JsonDocument* out, std::string* error) {
  if (out != nullptr) *out = JsonDocument();
  JsonDocumentParser parser(body, out, error);
  parser.skip_space();
  if (!parser.parse_value(out, 0)) return false;
  parser.skip_space();
  // Space was skipped just before, so a body such as {"a":1} followed by a newline passes, while
  // {"a":1} x stops here with characters left over.
  if (parser.pos < body.size()) return parser.fail("unexpected trailing JSON data");
  // An array such as [1] parses without error and is refused at this point. Trailing data is
  // tested first, so that error wins when both apply.
  if (out->kind != JsonKind::json_object) return fail_with(error, "request body must be a JSON object");
  return true;
}

// Lets callers refuse misspelled fields instead of ignoring them. It stops at the first unknown
// name, and the context text opens the message. A field newly read by a route must also be added
// to its allowed list, or requests that use it are refused.
bool reject_unknown_json_fields(const JsonDocumentValue& object, const std::vector<std::string>& allowed,
                                const std::string& context, std::string* error) {
  for (const auto& member : object.members()) {
    if (std::find(allowed.begin(), allowed.end(), member.first) == allowed.end()) {
      return fail_with(error, context + " contains unsupported field '" + std::string(member.first) + "'");
    }
  }
  return true;
}

// The default covers an absent member only. A member that is present with another kind, such as
// the number 1 or the string "true", is an error and leaves *out as it was.
bool extraction_bool_field(const JsonDocumentValue& object, const std::string& key, bool default_value, bool* out,
                           std::string* error) {
  const JsonDocumentValue* member = find_member(object, key);
  if (member == nullptr) {
    *out = default_value;
    return true;
  }
  if (member->kind != JsonKind::json_bool) return fail_with(error, key + " must be a boolean");
  *out = member->bool_value;
  return true;
}

bool extraction_double_field(const JsonDocumentValue& object, const std::string& key, double default_value,
                             double* out, std::string* error) {
  const JsonDocumentValue* member = find_member(object, key);
  if (member == nullptr) {
    *out = default_value;
    return true;
  }
  if (member->kind != JsonKind::json_number) return fail_with(error, key + " must be a number");
  // Converted into a local first, so *out keeps its old value when the literal is refused.
  double value = 0;
  if (!text_to_double(std::string(member->text_value()), true, &value)) {
    return fail_with(error, key + " is outside its supported numeric range");
  }
  *out = value;
  return true;
}

// Reads an integer from the literal's own characters and not by way of a double, so large uint64_t
// values keep all their digits. The three types at the end of the definition are the ones callers
// can use.
template <typename T>
bool extraction_integer_field(const JsonDocumentValue& object, const std::string& key, T default_value, T* out,
                              std::string* error) {
  const JsonDocumentValue* member = find_member(object, key);
  if (member == nullptr) {
    *out = default_value;
    return true;
  }
  const std::string_view literal = member->text_value();
  // Whole numbers in fraction or exponent form are refused too: 5.0 and 1e3 both give "must be an
  // integer".
  if (member->kind != JsonKind::json_number || literal.find_first_of(".eE") != std::string_view::npos) {
    return fail_with(error, key + " must be an integer");
  }
  T value{};
  const char* const end = literal.data() + literal.size();
  // from_chars refuses a minus sign for the unsigned types.
  const auto result = std::from_chars(literal.data(), end, value);
  // Two tests are needed: ec reports a value that does not fit, such as 4294967296 for uint32_t,
  // or a -1 for an unsigned type, and ptr shows whether the whole literal was consumed.
  if (result.ec != std::errc() || result.ptr != end) {
    return fail_with(error, key + " is outside its supported integer range");
  }
  *out = value;
  return true;
}

// The template's body is in this source file, so other files link against these instantiations. A
// caller with a further integer type needs a line here.
template bool extraction_integer_field<uint64_t>(const JsonDocumentValue&, const std::string&, uint64_t,
                                                 uint64_t*, std::string*);
template bool extraction_integer_field<int32_t>(const JsonDocumentValue&, const std::string&, int32_t, int32_t*,
                                                std::string*);
template bool extraction_integer_field<uint32_t>(const JsonDocumentValue&, const std::string&, uint32_t,
                                                 uint32_t*, std::string*);

// The same lookup as find_member, but without the test of the kind: the caller is expected to pass
// an object.
const JsonDocumentValue* object_member(const JsonDocumentValue& object, const char* key) {
  const JsonMembers members = object.members();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// Like fail_with, except that error must not be null, since it is written without a test.
bool refuse(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// A required string must be present and not empty; an optional one may be either. The size limit
// applies to both, counts bytes rather than characters and is inclusive.
bool extraction_string_field(const JsonDocumentValue& object, const std::string& key, uint64_t max_bytes,
                             bool required, std::string* out, std::string* error) {
  const JsonDocumentValue* member = find_member(object, key);
  if (member == nullptr) {
    if (required) return fail_with(error, key + " is required");
    // Clearing keeps text from an earlier use of *out from passing as this request's value.
    out->clear();
    return true;
  }
  if (member->kind != JsonKind::json_string) return fail_with(error, key + " must be a string");
  if (required && member->text_value().empty()) return fail_with(error, key + " must not be empty");
  if (member->text_value().size() > max_bytes) {
    return fail_with(error, key + " exceeds " + std::to_string(max_bytes) + " bytes");
  }
  *out = member->text_value();
  return true;
}

// Checks the optional "metadata" object entry by entry and adds the entries to *out. Entries
// accepted before a bad one stay in the map, so a caller should drop the map on false.
bool extraction_metadata(const JsonDocumentValue& object, std::map<std::string, std::string>* out,
                         std::string* error) {
  const JsonDocumentValue* metadata = find_member(object, "metadata");
  // Absent metadata is no error and, unlike the string reader, does not clear *out.
  if (metadata == nullptr) return true;
  if (metadata->kind != JsonKind::json_object) {
    return fail_with(error, "metadata must be an object of string values");
  }
  // The count is tested before the loop, so an oversized object is refused without adding a single
  // entry.
  if (metadata->members().size() > kMaxMetadataEntries) {
    return fail_with(error, "metadata exceeds " + std::to_string(kMaxMetadataEntries) + " entries");
  }
  for (const auto& [key_view, value] : metadata->members()) {
    const std::string key(key_view);
    if (key.empty() || key.size() > kMaxMetadataKeyBytes) {
      return fail_with(error, "metadata key must be between 1 and " + std::to_string(kMaxMetadataKeyBytes) +
                                  " bytes");
    }
    // The prefix includes the underscore and is matched by case: "velora_x" is refused, while
    // "velora" and "Velora_x" pass.
    if (key.starts_with("velora_")) {
      return fail_with(error, "metadata key '" + key + "' uses the reserved velora_ namespace");
    }
    if (value.kind != JsonKind::json_string) {
      return fail_with(error, "metadata value for '" + key + "' must be a string");
    }
    if (value.text_value().size() > kMaxMetadataValueBytes) {
      return fail_with(error, "metadata value for '" + key + "' exceeds " +
                                  std::to_string(kMaxMetadataValueBytes) + " bytes");
    }
    // emplace does not overwrite, so a key the caller had already put into the map keeps its
    // value.
    out->emplace(key, value.text_value());
  }
  return true;
}

}  // namespace velora::server
