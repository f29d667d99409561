// Reading the hypothesis-proposal request: the member whitelist, the typed
// readers in a fixed order, then the request-level checks.
#include "server/tamsel_request.h"

#include <vector>

#include "server/json_document.h"
#include "server/request_fields.h"

namespace velora::server {

namespace {

// Turns a JSON body into a TamselRequest in stages, each of which ends the work at its first
// failure: parsing, the check of member names, the typed readers, then the checks on the values
// read. All results gather in a local object that is moved into *request only at the end, which is
// why a refused body leaves the caller's object as it was.
constexpr uint64_t kMaxTenantBytes = 256;
constexpr uint64_t kMaxModeBytes = 32;
constexpr uint64_t kMaxAsOfBytes = 128;

// Both ends of each range are allowed: max_hops 16 passes and 17 fails. max_opposition_rounds
// needs no lower test, as it is unsigned and 0 is a valid choice.
bool within_governed_bounds(const DialecticOptions& o) {
  return o.semantic_candidates >= 1 && o.semantic_candidates <= 64 && o.max_hops >= 1 && o.max_hops <= 16 &&
         o.max_paths >= 1 && o.max_paths <= 256 && o.max_paths_per_root >= 1 && o.max_paths_per_root <= 64 &&
         o.max_visited_states >= 1 && o.max_visited_states <= 200000 && o.max_opposition_rounds <= 2 &&
         !(o.minimum_confidence < 0.0) && !(o.minimum_confidence > 1.0) && !(o.reexpansion_threshold < 0.0) &&
         !(o.reexpansion_threshold > 1.0);
}

}  // namespace

bool parse_tamsel_request(const std::string& body, TamselRequest* request, std::string* error) {
  JsonDocument object;
  if (!parse_json_object(body, &object, error)) return false;
  // Built once and shared by later calls. A new member needs an entry here as well as a reader
  // below, or it is refused before its reader runs.
  static const std::vector<std::string> kAllowed = {
      "query",      "tenant_id",           "signature", "max_hypotheses",     "use_active_policy",
      "mode",       "as_of",               "semantic_candidates", "max_hops", "max_paths",
      "max_paths_per_root", "max_visited_states", "max_opposition_rounds", "minimum_confidence",
      "reexpansion_threshold"};
  if (!reject_unknown_json_fields(object, kAllowed, "request", error)) return false;

  TamselRequest out;
  // A reference into `out`, so whatever is written through it moves along with `out`.
  DialecticOptions& o = out.options;
  std::string mode_text;
  // The || chain stops at the first reader that fails, so the order of the readers decides which
  // error a body with several bad members gets.
  if (!extraction_string_field(object, "query", kMaxQueryBytes, true, &out.query, error) ||
      !extraction_string_field(object, "tenant_id", kMaxTenantBytes, false, &out.tenant_id, error) ||
      !extraction_integer_field<uint64_t>(object, "signature", 0, &out.signature, error) ||
      !extraction_integer_field<uint32_t>(object, "max_hypotheses", 8, &out.max_hypotheses, error) ||
      !extraction_bool_field(object, "use_active_policy", false, &out.use_active_policy, error) ||
      !extraction_string_field(object, "mode", kMaxModeBytes, false, &mode_text, error) ||
      !extraction_string_field(object, "as_of", kMaxAsOfBytes, false, &o.as_of, error) ||
      !extraction_integer_field<uint64_t>(object, "semantic_candidates", 12, &o.semantic_candidates, error) ||
      !extraction_integer_field<uint32_t>(object, "max_hops", 6, &o.max_hops, error) ||
      !extraction_integer_field<uint64_t>(object, "max_paths", 32, &o.max_paths, error) ||
      !extraction_integer_field<uint64_t>(object, "max_paths_per_root", 8, &o.max_paths_per_root, error) ||
      !extraction_integer_field<uint64_t>(object, "max_visited_states", 20000, &o.max_visited_states, error) ||
      !extraction_integer_field<uint32_t>(object, "max_opposition_rounds", 1, &o.max_opposition_rounds, error) ||
      !extraction_double_field(object, "minimum_confidence", 0.45, &o.minimum_confidence, error) ||
      !extraction_double_field(object, "reexpansion_threshold", 0.25, &o.reexpansion_threshold, error)) {
    return false;
  }
  if (!parse_query_mode(mode_text, &o.mode)) {
    *error = "mode must be empirical, balanced, or theoretical";
    return false;
  }
  // This field lies outside the options, so within_governed_bounds() does not cover it.
  if (out.max_hypotheses < 1 || out.max_hypotheses > 16) {
    *error = "max_hypotheses must be between 1 and 16";
    return false;
  }
  if (!within_governed_bounds(o)) {
    *error = "dialectic options exceed governed safety bounds";
    return false;
  }
  // tenant_id is read as optional, so this dependency can be tested only once both members are
  // known.
  if (out.use_active_policy && out.tenant_id.empty()) {
    *error = "tenant_id is required when use_active_policy is true";
    return false;
  }
  // Neither name is on the whitelist, so a request cannot set these two itself.
  o.max_selected_paths = 4;
  o.seed_nodes.clear();
  *request = std::move(out);
  return true;
}

}  // namespace velora::server
