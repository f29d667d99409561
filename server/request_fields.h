// Typed readers over a strictly parsed request body: the whole body as one
// object, a whitelist of member names, boolean, number, integer, string and
// metadata members, and the enumeration names the routes accept.
//
// Every reader returning bool returns true after writing its output, or
// false after writing exactly one message (no trailing period) to `error`;
// the routes send that message back to the client, so its wording matters.
// An absent member gives the reader's default, except a required string.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/json_document.h"

namespace velora {
enum class QueryMode : uint8_t;
enum class DefectType : uint8_t;
enum class EdgeOrigin : uint8_t;
enum class EdgeRole : uint8_t;
}  // namespace velora

namespace velora::server {

inline constexpr size_t kMaxMetadataEntries = 128;
inline constexpr size_t kMaxMetadataKeyBytes = 1024;
inline constexpr size_t kMaxMetadataValueBytes = 65536;
// The longest query text a reasoning request (dialectic, runtime, Tamsel)
// may carry.
inline constexpr uint64_t kMaxQueryBytes = 1048576;

// The body as one JSON object; trailing bytes other than white space and a
// top-level value that is not an object fail. What *out held before is
// dropped, so values read from it earlier are no longer valid.
bool parse_json_object(const std::string& body, JsonDocument* out, std::string* error);

// Fails on the first member (in key order) not named in `allowed`:
// context + " contains unsupported field '" + key + "'".
bool reject_unknown_json_fields(const JsonDocumentValue& object, const std::vector<std::string>& allowed,
                                const std::string& context, std::string* error);

bool extraction_bool_field(const JsonDocumentValue& object, const std::string& key, bool default_value, bool* out,
                           std::string* error);
bool extraction_double_field(const JsonDocumentValue& object, const std::string& key, double default_value,
                             double* out, std::string* error);
// For T = uint64_t, int32_t and uint32_t.
template <typename T>
bool extraction_integer_field(const JsonDocumentValue& object, const std::string& key, T default_value, T* out,
                              std::string* error);
// The member `key` of an object, or nullptr when it has none.
const JsonDocumentValue* object_member(const JsonDocumentValue& object, const char* key);
// Writes `message` to *error and returns false: a reader's refusal.
bool refuse(std::string* error, std::string message);
// An absent optional member sets *out to the empty text.
bool extraction_string_field(const JsonDocumentValue& object, const std::string& key, uint64_t max_bytes,
                             bool required, std::string* out, std::string* error);
// The member "metadata": an object of at most 128 string values under keys
// of 1 to 1024 bytes outside the reserved velora_ namespace. Keys already in
// *out keep their value.
bool extraction_metadata(const JsonDocumentValue& object, std::map<std::string, std::string>* out,
                         std::string* error);

// Exact names; the empty text is balanced. False (no message) otherwise.
bool parse_query_mode(const std::string& text, QueryMode* out);
// Names in any letter case; the empty text is none. False (no message)
// otherwise.
bool parse_defect_type(const std::string& text, DefectType* out);
// Lenient: an unknown name gives observed (causal).
EdgeOrigin parse_origin(const std::string& text);
EdgeRole parse_role(const std::string& text);

}  // namespace velora::server
