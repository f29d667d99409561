// The JSON answer of bundle retrieval.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/bundle_retrieval.h"
#include "server/http_text.h"

namespace velora::server {

namespace {

void append_bool(std::string* out, bool value) { out->append(value ? "true" : "false"); }

void append_head(std::string* out, uint32_t anchor, const std::string& mode, const std::string& as_of) {
  out->append("{\"anchor\":");
  out->append(std::to_string(anchor));
  out->append(",\"mode\":");
  append_json_string(out, mode.empty() ? std::string("balanced") : mode);
  out->append(",\"as_of\":");
  append_json_string(out, as_of);
}

// Role and origin names of the path edges, read again now: an edge gone since
// the walk prints empty names.
class EdgeNames {
 public:
  explicit EdgeNames(const VeloraDB& db) : db_(db) {}
  const std::optional<Edge>& edge(uint32_t id) {
    auto found = edges_.find(id);
    if (found == edges_.end()) found = edges_.emplace(id, db_.get_edge(id)).first;
    return found->second;
  }

 private:
  const VeloraDB& db_;
  std::unordered_map<uint32_t, std::optional<Edge>> edges_;
};

void append_path(std::string* out, const BundlePath& path, EdgeNames& names) {
  out->append("{\"nodes\":");
  append_u32_array(out, path.nodes);
  out->append(",\"edges\":");
  append_u32_array(out, path.edges);
  std::vector<std::string> roles, origins;
  for (const uint32_t id : path.edges) {
    const std::optional<Edge>& edge = names.edge(id);
    roles.emplace_back(edge ? role_name(edge->role) : "");
    origins.emplace_back(edge ? origin_name(edge->origin) : "");
  }
  out->append(",\"roles\":");
  append_string_array(out, roles);
  out->append(",\"origins\":");
  append_string_array(out, origins);
  out->append(",\"confidence\":");
  append_double(out, path.confidence);
  out->append(",\"temporal_consistent\":true,\"contains_contradiction\":");
  append_bool(out, path.contains_contradiction);
  out->append(",\"contains_hypothetical\":");
  append_bool(out, path.contains_hypothetical);
  out->push_back('}');
}

void append_target(std::string* out, const BundleTarget& target, EdgeNames& names) {
  double best = 0.0;
  bool contradiction = !target.attached_contradictions.empty();
  for (const BundlePath& path : target.paths) {
    if (path.confidence > best) best = path.confidence;
    if (path.contains_contradiction) contradiction = true;
  }
  out->append("{\"target\":");
  out->append(std::to_string(target.target));
  out->append(",\"degeneracy\":");
  out->append(std::to_string(target.paths.size()));
  out->append(",\"best_confidence\":");
  append_double(out, best);
  out->append(",\"has_contradiction\":");
  append_bool(out, contradiction);
  out->append(",\"attached_contradictions\":[");
  for (size_t i = 0; i < target.attached_contradictions.size(); ++i) {
    const Edge& edge = target.attached_contradictions[i];
    if (i > 0) out->push_back(',');
    out->append("{\"edge\":" + std::to_string(edge.id) + ",\"from\":" + std::to_string(edge.from) +
                ",\"to\":" + std::to_string(edge.to) + ",\"origin\":\"" + origin_name(edge.origin) +
                "\",\"role\":\"" + role_name(edge.role) + "\",\"confidence\":");
    append_double(out, edge.confidence);
    out->push_back('}');
  }
  out->append("],\"paths\":[");
  for (size_t i = 0; i < target.paths.size(); ++i) {
    if (i > 0) out->push_back(',');
    append_path(out, target.paths[i], names);
  }
  out->append("]}");
}

}  // namespace

std::string build_bundle_json(const VeloraDB& db, uint32_t anchor, uint32_t max_hops, const std::string& mode,
                              const std::string& as_of, const BundleBudget& budget) {
  const BundleWalk walk = walk_bundle(db, anchor, max_hops, mode, as_of, budget);
  std::string out;
  append_head(&out, anchor, mode, as_of);
  if (!walk.anchor_usable) {
    out.append(",\"targets\":[],\"warnings\":[\"anchor_not_found_or_not_temporally_valid\"]}");
    return out;
  }
  out.append(",\"max_hops\":");
  out.append(std::to_string(max_hops));
  out.append(",\"targets\":[");
  EdgeNames names(db);
  for (size_t i = 0; i < walk.targets.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_target(&out, walk.targets[i], names);
  }
  out.push_back(']');
  if (!walk.warnings.empty()) {
    out.append(",\"warnings\":");
    append_string_array(&out, walk.warnings);
  }
  out.push_back('}');
  return out;
}

}  // namespace velora::server
