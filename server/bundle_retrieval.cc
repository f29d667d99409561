// The forward walk of bundle retrieval over the store's edge lists.
#include "server/bundle_retrieval.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reasoning/epistemic.h"
#include "server/http_text.h"

namespace velora::server {

namespace {

// Per-request memo of the reads the walk repeats: node validity and the
// valid contradiction edges around a node. Nothing is pinned: each entry is
// read at the latest version when first needed.
class WalkReads {
 public:
  WalkReads(const VeloraDB& db, const std::string& as_of) : db_(db), as_of_(as_of) {}

  // Endpoint rule of edge_valid_at: a node that is gone does not count.
  bool endpoint_ok(uint32_t id) {
    const auto found = endpoint_ok_.find(id);
    // A cached verdict is reused for the rest of the request, so a node that changes mid-walk
    // keeps its first answer here.
    if (found != endpoint_ok_.end()) return found->second;
    const std::optional<Node> node = db_.get_node(id);
    const bool ok = !node || metadata_valid_at(node->metadata, as_of_);
    endpoint_ok_.emplace(id, ok);
    return ok;
  }

  // Same rule as edge_valid_at, but the endpoint verdicts come from the memo; only the edge's own
  // metadata is parsed on every call.
  bool edge_ok(const Edge& edge) {
    return endpoint_ok(edge.from) && endpoint_ok(edge.to) && metadata_valid_at(edge.metadata, as_of_);
  }

  // Valid contradiction edges with `node` at either end, ascending id.
  // Counts every edge looked at; false when the budget ran out on the way.
  bool contradictions_around(uint32_t node, uint64_t* visits, uint64_t max_visits,
                             const std::vector<Edge>** out) {
    auto found = contradictions_.find(node);
    // A hit costs no visits: the budget pays for a node's edges once, however many targets share
    // that node.
    if (found == contradictions_.end()) {
      std::vector<Edge> edges = db_.outgoing_edges(node);
      std::vector<Edge> incoming = db_.incoming_edges(node);
      edges.insert(edges.end(), std::make_move_iterator(incoming.begin()), std::make_move_iterator(incoming.end()));
      std::vector<Edge> kept;
      for (Edge& edge : edges) {
        // Returning before the emplace keeps a half-read list out of the memo. With max_visits 5
        // the fifth edge is still examined and the sixth returns false, leaving *out unset.
        if (++*visits > max_visits) return false;
        if (edge.role == EdgeRole::contradicts && edge_ok(edge)) kept.push_back(std::move(edge));
      }
      std::sort(kept.begin(), kept.end(), [](const Edge& a, const Edge& b) { return a.id < b.id; });
      found = contradictions_.emplace(node, std::move(kept)).first;
    }
    *out = &found->second;
    return true;
  }

 private:
  const VeloraDB& db_;
  const std::string& as_of_;
  // Holds verdicts, not nodes; a missing node is stored as true.
  std::unordered_map<uint32_t, bool> endpoint_ok_;
  // Entries are never changed or erased once added, and an unordered_map does not move its
  // elements when it grows, so pointers handed out through `out` last as long as this object.
  std::unordered_map<uint32_t, std::vector<Edge>> contradictions_;
};

}  // namespace

bool metadata_valid_at(const Metadata& metadata, const std::string& as_of) {
  // The window is checked first: a broken window is never valid.
  TemporalValidity window;
  if (!parse_temporal_validity(metadata, &window).ok()) return false;
  if (as_of.empty()) return true;
  Rfc3339Instant instant;
  if (!parse_rfc3339(as_of, &instant).ok()) return false;
  return valid_at(window, instant);
}

bool edge_valid_at(const VeloraDB& db, const Edge& edge, const std::string& as_of) {
  for (const uint32_t end : {edge.from, edge.to}) {
    const std::optional<Node> node = db.get_node(end);
    if (node && !metadata_valid_at(node->metadata, as_of)) return false;
  }
  return metadata_valid_at(edge.metadata, as_of);
}

bool mode_admits_origin(const std::string& mode, EdgeOrigin origin) {
  const std::string lower = lower_copy(mode);
  if (lower == "empirical") return origin == EdgeOrigin::observed || origin == EdgeOrigin::discovered;
  if (lower == "exploratory" || lower == "theoretical") return true;
  // An empty or unrecognised mode ends here too; it is not an error.
  return origin != EdgeOrigin::hypothetical;
}

BundleWalk walk_bundle(const VeloraDB& db, uint32_t anchor, uint32_t max_hops, const std::string& mode,
                       const std::string& as_of, const BundleBudget& budget) {
  BundleWalk walk;
  const std::optional<Node> anchor_node = db.get_node(anchor);
  if (!anchor_node || !metadata_valid_at(anchor_node->metadata, as_of)) return walk;
  walk.anchor_usable = true;

  WalkReads reads(db, as_of);
  // One counter for the walk and the later contradiction checks, so a walk that spends most of it
  // leaves less for attaching contradictions.
  uint64_t edge_visits = 0;
  uint64_t path_count = 0;
  bool edge_budget_cut = false;
  bool path_budget_cut = false;

  std::map<uint32_t, std::vector<BundlePath>> paths_by_target;
  std::set<std::pair<uint32_t, size_t>> visited;  // (node, depth): expanded at most once
  std::deque<BundlePath> queue;
  BundlePath start;
  start.nodes = {anchor};
  queue.push_back(start);
  visited.emplace(anchor, 0);

  while (!queue.empty() && !edge_budget_cut && !path_budget_cut) {
    const BundlePath state = std::move(queue.front());
    queue.pop_front();
    // With max_hops 0 even the anchor is not expanded: the anchor is usable but there are no
    // targets.
    if (state.edges.size() >= max_hops) continue;
    const uint32_t at = state.nodes.back();
    // The store lists a node's outgoing edges in ascending id order.
    for (const Edge& edge : db.outgoing_edges(at)) {
      // Counted before any filter, so edges the mode or the validity window rejects use up budget
      // as well.
      if (++edge_visits > budget.max_edge_visits) {
        edge_budget_cut = true;
        break;
      }
      if (!mode_admits_origin(mode, edge.origin)) continue;
      // Paths never revisit a node. This keeps cycles from repeating and means the anchor is never
      // its own target.
      if (std::find(state.nodes.begin(), state.nodes.end(), edge.to) != state.nodes.end()) continue;
      if (!reads.edge_ok(edge)) continue;
      // Checked only once an edge has passed every filter, so the warning means a further path
      // really existed: with max_paths 2, exactly two paths give no warning and a third sets it.
      if (path_count >= budget.max_paths) {
        path_budget_cut = true;
        break;
      }
      BundlePath next = state;
      next.nodes.push_back(edge.to);
      next.edges.push_back(edge.id);
      next.confidence *= edge.confidence;
      if (edge.role == EdgeRole::contradicts) next.contains_contradiction = true;
      if (edge.origin == EdgeOrigin::hypothetical) next.contains_hypothetical = true;
      // Stored as a copy, because the queue may take `next` by move just below.
      paths_by_target[edge.to].push_back(next);
      ++path_count;
      // Every path is recorded, but only the first to reach a node at a given depth is extended.
      // With edges A-B, A-C, B-D, C-D, D-E in that order and three hops, D gets two paths while E
      // gets one, through B.
      if (visited.emplace(edge.to, next.edges.size()).second) queue.push_back(std::move(next));
    }
  }

  for (auto& [target, paths] : paths_by_target) {
    BundleTarget out;
    out.target = target;
    out.paths = std::move(paths);
    std::set<uint32_t> path_nodes;
    // Includes the anchor and the target, so a contradiction at the anchor is attached to every
    // target.
    for (const BundlePath& path : out.paths) path_nodes.insert(path.nodes.begin(), path.nodes.end());
    std::map<uint32_t, const Edge*> attached;
    for (const uint32_t node : path_nodes) {
      // Once the budget is spent, later targets still carry their paths but no attached
      // contradictions; the target being handled keeps those already gathered.
      if (edge_budget_cut) break;
      const std::vector<Edge>* around = nullptr;
      if (!reads.contradictions_around(node, &edge_visits, budget.max_edge_visits, &around)) {
        edge_budget_cut = true;
        break;
      }
      // Keyed by edge id, so an edge found from both of its ends is attached once. The mode is not
      // applied here: a contradiction it would not let the walk follow is still attached.
      for (const Edge& edge : *around) attached.emplace(edge.id, &edge);
    }
    for (const auto& [id, edge] : attached) out.attached_contradictions.push_back(*edge);
    walk.targets.push_back(std::move(out));
  }
  if (edge_budget_cut) walk.warnings.emplace_back(kEdgeBudgetWarning);
  if (path_budget_cut) walk.warnings.emplace_back(kPathBudgetWarning);
  return walk;
}

}  // namespace velora::server
