// The enumeration names the routes accept: query modes and defect types
// strictly, edge origins and roles leniently.
#include <string>

#include "server/http_text.h"
#include "server/request_fields.h"
#include "storage/db.h"
#include "storage/enum_names.h"

namespace velora::server {

// Settles empty text and alternative spellings here and passes the remaining names to the storage
// lookups, query modes in their original case, the others lower-cased first.
bool parse_query_mode(const std::string& text, QueryMode* out) {
  if (text.empty()) {
    *out = QueryMode::balanced;
    return true;
  }
  return query_mode_from_name(text, out);
}

bool parse_defect_type(const std::string& text, DefectType* out) {
  const std::string name = lower_copy(text);
  if (name.empty()) {
    *out = DefectType::none;
    return true;
  }
  // The spelling without a separator: "StoneWales" arrives here as "stonewales".
  if (name == "stonewales") {
    *out = DefectType::stone_wales;
    return true;
  }
  return defect_type_from_name(name, out);
}

EdgeOrigin parse_origin(const std::string& text) {
  EdgeOrigin origin = EdgeOrigin::observed;
  // The lookup's result is dropped, so the preset origin is what an unknown name returns.
  edge_origin_from_name(lower_copy(text), &origin);
  return origin;
}

EdgeRole parse_role(const std::string& text) {
  const std::string name = lower_copy(text);
  // Noun forms are matched before the lookup: "Support" is lower-cased and gives supports.
  if (name == "contradiction") return EdgeRole::contradicts;
  if (name == "support") return EdgeRole::supports;
  if (name == "supersession") return EdgeRole::supersedes;
  EdgeRole role = EdgeRole::causal;
  edge_role_from_name(name, &role);
  return role;
}

}  // namespace velora::server
