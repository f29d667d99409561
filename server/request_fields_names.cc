// The enumeration names the routes accept: query modes and defect types
// strictly, edge origins and roles leniently.
#include <string>

#include "server/http_text.h"
#include "server/request_fields.h"
#include "storage/db.h"

namespace velora::server {

bool parse_query_mode(const std::string& text, QueryMode* out) {
  if (text.empty() || text == "balanced") {
    *out = QueryMode::balanced;
  } else if (text == "empirical") {
    *out = QueryMode::empirical;
  } else if (text == "theoretical") {
    *out = QueryMode::theoretical;
  } else {
    return false;
  }
  return true;
}

bool parse_defect_type(const std::string& text, DefectType* out) {
  const std::string name = lower_copy(text);
  if (name.empty() || name == "none") {
    *out = DefectType::none;
  } else if (name == "vacancy") {
    *out = DefectType::vacancy;
  } else if (name == "substitution") {
    *out = DefectType::substitution;
  } else if (name == "stone_wales" || name == "stonewales") {
    *out = DefectType::stone_wales;
  } else if (name == "strain") {
    *out = DefectType::strain;
  } else if (name == "doped") {
    *out = DefectType::doped;
  } else if (name == "boundary") {
    *out = DefectType::boundary;
  } else {
    return false;
  }
  return true;
}

EdgeOrigin parse_origin(const std::string& text) {
  const std::string name = lower_copy(text);
  if (name == "discovered") return EdgeOrigin::discovered;
  if (name == "inferred") return EdgeOrigin::inferred;
  if (name == "reinforced") return EdgeOrigin::reinforced;
  if (name == "hypothetical") return EdgeOrigin::hypothetical;
  return EdgeOrigin::observed;
}

EdgeRole parse_role(const std::string& text) {
  const std::string name = lower_copy(text);
  if (name == "mechanistic") return EdgeRole::mechanistic;
  if (name == "compressed") return EdgeRole::compressed;
  if (name == "analogical") return EdgeRole::analogical;
  if (name == "predictive") return EdgeRole::predictive;
  if (name == "contradicts" || name == "contradiction") return EdgeRole::contradicts;
  if (name == "supports" || name == "support") return EdgeRole::supports;
  if (name == "supersedes" || name == "supersession") return EdgeRole::supersedes;
  return EdgeRole::causal;
}

}  // namespace velora::server
