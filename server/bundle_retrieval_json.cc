// The JSON answer of bundle retrieval.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/bundle_retrieval.h"
#include "server/http_text.h"
#include "server/json_writer.h"

namespace velora::server {

namespace {

// Role and origin names of the path edges, read again now: an edge gone since
// the walk prints empty names.
class EdgeNames {
 public:
  explicit EdgeNames(const VeloraDB& db) : db_(db) {}
  const std::optional<Edge>& edge(uint32_t id) {
    auto found = edges_.find(id);
    // A missing edge is stored as an empty optional, so it too is looked up only once. The
    // returned reference stays good while later ids are added.
    if (found == edges_.end()) found = edges_.emplace(id, db_.get_edge(id)).first;
    return found->second;
  }

 private:
  const VeloraDB& db_;
  std::unordered_map<uint32_t, std::optional<Edge>> edges_;
};

// Confidences print in the bare "%g" form, as they always have.
void write_path(JsonWriter& w, const BundlePath& path, EdgeNames& names) {
  w.begin_object();
  w.member_ids("nodes", path.nodes);
  w.member_ids("edges", path.edges);
  std::vector<std::string> roles, origins;
  // One entry is added per edge even when the edge is gone, so index i in "edges", "roles" and
  // "origins" describes the same edge.
  for (const uint32_t id : path.edges) {
    const std::optional<Edge>& edge = names.edge(id);
    roles.emplace_back(edge ? role_name(edge->role) : "");
    origins.emplace_back(edge ? origin_name(edge->origin) : "");
  }
  w.member_strings("roles", roles);
  w.member_strings("origins", origins);
  w.key("confidence");
  w.bare_double(path.confidence);
  // Constant because the walk records a path only after each of its edges and their endpoints
  // passed the validity check at as_of.
  w.member_boolean("temporal_consistent", true);
  w.member_boolean("contains_contradiction", path.contains_contradiction);
  w.member_boolean("contains_hypothetical", path.contains_hypothetical);
  w.end_object();
}

void write_target(JsonWriter& w, const BundleTarget& target, EdgeNames& names) {
  // Starts at zero, so a target whose confidences are all zero prints 0.
  double best = 0.0;
  bool contradiction = !target.attached_contradictions.empty();
  for (const BundlePath& path : target.paths) {
    if (path.confidence > best) best = path.confidence;
    // Needed besides the attached list: when the edge budget ran out, that list can be empty
    // although a path crosses a contradiction edge.
    if (path.contains_contradiction) contradiction = true;
  }
  w.begin_object();
  w.member_unsigned("target", target.target);
  // Counts the paths recorded, which a cut walk may have left short.
  w.member_unsigned("degeneracy", target.paths.size());
  w.key("best_confidence");
  w.bare_double(best);
  w.member_boolean("has_contradiction", contradiction);
  w.key("attached_contradictions");
  w.begin_array();
  // Printed from the copies the walk made, not read again, so these keep their names even if the
  // edge has gone since.
  for (const Edge& edge : target.attached_contradictions) {
    w.begin_object();
    w.member_unsigned("edge", edge.id);
    w.member_unsigned("from", edge.from);
    w.member_unsigned("to", edge.to);
    w.member_string("origin", origin_name(edge.origin));
    w.member_string("role", role_name(edge.role));
    w.key("confidence");
    w.bare_double(edge.confidence);
    w.end_object();
  }
  w.end_array();
  w.key("paths");
  w.begin_array();
  for (const BundlePath& path : target.paths) write_path(w, path, names);
  w.end_array();
  w.end_object();
}

}  // namespace

std::string build_bundle_json(const VeloraDB& db, uint32_t anchor, uint32_t max_hops, const std::string& mode,
                              const std::string& as_of, const BundleBudget& budget) {
  const BundleWalk walk = walk_bundle(db, anchor, max_hops, mode, as_of, budget);
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.member_unsigned("anchor", anchor);
  // Only the printed name is defaulted. The walk gets the empty mode as given, and it falls under
  // the same origin rule as "balanced".
  w.member_string("mode", mode.empty() ? std::string("balanced") : mode);
  w.member_string("as_of", as_of);
  // This answer leaves out max_hops but keeps an empty "targets" array, so a reader finds that key
  // either way.
  if (!walk.anchor_usable) {
    w.key("targets");
    w.begin_array();
    w.end_array();
    w.member_strings("warnings", {"anchor_not_found_or_not_temporally_valid"});
    w.end_object();
    return out;
  }
  w.member_unsigned("max_hops", max_hops);
  w.key("targets");
  w.begin_array();
  // Shared by all targets, so an edge that lies on many paths is read from the store once and
  // prints the same names throughout the answer.
  EdgeNames names(db);
  for (const BundleTarget& target : walk.targets) write_target(w, target, names);
  w.end_array();
  if (!walk.warnings.empty()) w.member_strings("warnings", walk.warnings);
  w.end_object();
  return out;
}

}  // namespace velora::server
