// Causal search: which stored root cause explains a situation.
//
// The query's signature and vector pick candidate nodes, the best of them
// become anchors, each anchor is walked back along incoming edges to the
// nearest root, the paths are grouped by root and scored, and the best group
// answers, unless the evidence is missing, ambiguous or unstable, in which
// case the search abstains with a reason code. When lattice retrieval is on,
// an activation spreads from the anchors over the hexagonal lattice and lifts
// the groups whose paths it reaches.
//
// Everything runs under the database lock held shared and reads one
// snapshot; nothing is cached between calls. Every ordering below compares
// exact keys (ties broken by node id), so the answer never depends on the
// iteration order of a hash map.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/db_impl.h"
#include "storage/vector_index.h"
#include "storage/numeric.h"

namespace velora {

namespace {

constexpr const char* kNoStableAnchor = "NO_STABLE_ANCHOR";
constexpr const char* kAmbiguous = "AMBIGUOUS";
constexpr const char* kNoPath = "NO_PATH";
constexpr const char* kLowStability = "LOW_STABILITY";
constexpr const char* kDimensionMismatch = "VECTOR_DIMENSION_MISMATCH: ";

constexpr const char* kWhySemantic = "semantic similarity to candidate memories";
constexpr const char* kWhySignature = "signature-plane candidate reduction";
constexpr const char* kWhyPath = "causal path from root memory to anchor memory";
constexpr const char* kWhyLattice = "lattice propagation through velora-inspired neighbor bonds";
constexpr const char* kWhyContradiction = "contains contradiction path; confidence reduced";
constexpr const char* kLatticeNote = "activation propagated through velora-inspired lattice bonds";

// Group score weights: agreement of several paths, variety of the edges they
// use, and the penalty for paths that run through a contradiction.
constexpr double kDegeneracyWeight = 0.35;
constexpr double kDiversityWeight = 0.25;
constexpr double kContradictionWeight = 0.25;

// Weight of a step between two occupied adjacent cells of the dense lattice
// when no bond between them is stronger.
constexpr double kAdjacentCellWeight = 0.85;

using numeric::clamp01;

// Which edges a walk may follow in each mode. A value outside the
// enumeration gets the strictest (empirical) reading.
//
// This is the engine's reading of the modes, used by every walk of the
// engine (root walks, lattice activation), and it looks at the edge's fixed
// fields only. Dialectic expansion has its own filter, `edge_allowed` in
// reasoning/dialectic_expansion_view.cc, which is stricter in empirical
// mode: it also refuses a compressed edge whose metadata does not name its
// derivation ("derived_from"), because expansion gathers evidence and weighs
// provenance, where a shortcut that cites nothing is not evidence. The walks
// here rank roots from stored structure and never read edge metadata.
bool mode_admits(const Edge& edge, QueryMode mode) {
  switch (mode) {
    case QueryMode::theoretical:
      return true;
    case QueryMode::balanced:
      return edge.origin != EdgeOrigin::hypothetical;
    case QueryMode::empirical:
      break;
  }
  return (edge.origin == EdgeOrigin::observed || edge.origin == EdgeOrigin::discovered) &&
         edge.role != EdgeRole::analogical;
}

// Rank order of scored nodes: higher score first, equal scores by ascending
// id. A NaN score (only a NaN boost option can make one) ranks after every
// number. Every key is compared exactly, so this is a strict total order on
// distinct ids and the sorts below are well defined and repeatable.
bool ranks_before(const SearchResult& a, const SearchResult& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

bool on_different_layers(const NodeRow& a, const NodeRow& b) {
  return a.lattice.has_value() && b.lattice.has_value() && a.lattice->layer != b.lattice->layer;
}

MemoryBundle abstention(std::string reason, uint64_t snapshot) {
  MemoryBundle bundle;
  bundle.abstain = true;
  bundle.reason = std::move(reason);
  bundle.snapshot = snapshot;
  return bundle;
}

// The paths that lead to one root.
struct RootGroup {
  std::vector<MemoryPath> paths;
  std::vector<uint32_t> anchors;
  double lattice_activation = 0.0;
};

}  // namespace

MemoryPath VeloraDB::Impl::reverse_root(uint32_t anchor, QueryMode mode, uint64_t snapshot) const {
  snapshot = resolve_snapshot(snapshot);
  MemoryPath path;
  path.score = 1.0;
  if (!node_visible(anchor, snapshot)) return path;

  // For each node reached: the node it was reached from (one step nearer the
  // anchor) and the edge followed. Holding a key means "seen".
  struct Step {
    uint32_t toward_anchor = 0;
    uint32_t edge = 0;
  };
  std::unordered_map<uint32_t, Step> reached;
  std::vector<uint32_t> queue;
  queue.push_back(anchor);
  reached.emplace(anchor, Step{anchor, 0});

  // Only the first `budget` queue positions are ever examined. The queue
  // never shrinks, so once it holds `budget` nodes nothing appended later
  // could be examined: appending stops there, which bounds memory by the
  // budget (and the graph) without changing the outcome.
  const uint64_t budget = options.max_visited_states;
  for (size_t i = 0; i < queue.size() && i < budget; ++i) {
    const uint32_t current = queue[i];
    if (nodes[current].is_root) {
      // The first root taken from the queue is the nearest one (ties go to
      // the order of discovery). Build the path root first.
      uint32_t at = current;
      path.nodes.push_back(at);
      while (at != anchor) {
        const Step& step = reached.at(at);
        const Edge& edge = edges[step.edge];
        path.edges.push_back(step.edge);
        if (edge.origin == EdgeOrigin::hypothetical) path.contains_hypothetical = true;
        if (edge.role == EdgeRole::contradicts) path.contains_contradiction = true;
        path.score *= clamp01(edge.confidence);
        at = step.toward_anchor;
        path.nodes.push_back(at);
      }
      return path;
    }
    for (const uint32_t edge_id : incoming.find(current)) {
      if (queue.size() >= budget) break;
      if (edge_id >= edges.size()) continue;
      const Edge& edge = edges[edge_id];
      if (!visible_edge(edge, nodes, snapshot) || !mode_admits(edge, mode)) continue;
      if (!reached.emplace(edge.from, Step{current, edge_id}).second) continue;
      queue.push_back(edge.from);
    }
  }
  return path;
}

std::unordered_map<uint32_t, double> VeloraDB::Impl::propagate_lattice_activation(
    const std::vector<SearchResult>& ranked, size_t seed_count, QueryMode mode, uint64_t snapshot) const {
  std::unordered_map<uint32_t, double> activation;
  const uint32_t hops = options.lattice_activation_hops;
  if (!options.lattice_retrieval || hops == 0 || seed_count == 0) return activation;
  snapshot = resolve_snapshot(snapshot);

  struct WorkItem {
    uint32_t node = 0;
    uint32_t depth = 0;
    double value = 0.0;
  };
  std::vector<WorkItem> work;

  const size_t seeds = std::min(seed_count, ranked.size());
  for (size_t i = 0; i < seeds; ++i) {
    const SearchResult& seed = ranked[i];
    if (!node_visible(seed.id, snapshot)) continue;
    double& held = activation[seed.id];  // a new entry starts at 0
    held = std::max(held, seed.score);   // so a negative (or NaN) score leaves 0
    work.push_back(WorkItem{seed.id, 0, seed.score});
  }

  // Items are taken in list order, so depths never decrease along the list
  // and every item of depth d + 1 is queued while items of depth d are taken.
  // When a node is raised again before its waiting item of the same depth
  // has been taken, that item's value is raised instead of queueing a second
  // item: what the weaker item would spread is overtaken by the stronger one
  // from the same node at the same depth (every step multiplies by a
  // non-negative factor), so the final activations are the same, and the
  // list holds at most one item per node and depth instead of one per raise.
  std::unordered_map<uint32_t, size_t> waiting;  // node -> position of its item at `waiting_depth`
  uint32_t waiting_depth = 0;
  auto offer = [&](uint32_t target, uint32_t depth, double value) {
    if (value <= 0.0) return;
    const auto held = activation.find(target);
    if (held != activation.end() && held->second >= value) return;
    activation[target] = value;
    if (depth != waiting_depth) {
      waiting.clear();
      waiting_depth = depth;
    }
    const auto [slot, inserted] = waiting.emplace(target, work.size());
    if (inserted) {
      work.push_back(WorkItem{target, depth, value});
    } else {
      work[slot->second].value = value;
    }
  };

  const double decay = options.lattice_activation_decay;
  const double cross_layer = options.lattice_cross_layer_factor;
  const bool dense_mode = options.physical_lattice_storage && !dense_lattice_cells.empty();
  for (size_t i = 0; i < work.size(); ++i) {
    const WorkItem item = work[i];  // a copy: `offer` may grow the list
    if (item.depth >= hops) continue;
    const NodeRow& from_node = nodes[item.node];

    if (dense_mode) {
      // Geometric neighbours of the node's cell, weighted by the strongest
      // admitted bond between the pair; a bond the mode refuses blocks the
      // pair unless a stronger admitted bond joins it too.
      const auto cell_at = dense_cell_by_node.find(item.node);
      if (cell_at == dense_cell_by_node.end()) continue;
      const DenseLatticeCell& cell = dense_lattice_cells[cell_at->second];
      for (const uint32_t neighbor : cell.neighbors) {
        if (neighbor == kNoNeighbor || !node_visible(neighbor, snapshot)) continue;
        double weight = kAdjacentCellWeight;
        bool blocked = false;
        for (const uint32_t edge_id : cell.bonds) {
          if (edge_id >= edges.size()) continue;
          const Edge& bond = edges[edge_id];
          if (!visible_edge(bond, nodes, snapshot)) continue;
          const bool joins = (bond.from == item.node && bond.to == neighbor) ||
                             (bond.from == neighbor && bond.to == item.node);
          if (!joins) continue;
          if (!mode_admits(bond, mode)) {
            blocked = true;
          } else if (bond.bond_strength > weight) {
            weight = bond.bond_strength;
          }
        }
        if (blocked && weight <= kAdjacentCellWeight) continue;
        double value = item.value * decay * weight;
        if (on_different_layers(from_node, nodes[neighbor])) value *= cross_layer;
        offer(neighbor, item.depth + 1, value);
      }
      continue;
    }

    // Bond mode: the lattice-bond edges that touch the node, in list order.
    for (const uint32_t edge_id : bond_adjacency.find(item.node)) {
      if (edge_id >= edges.size()) continue;
      const Edge& bond = edges[edge_id];
      if (!visible_edge(bond, nodes, snapshot) || !mode_admits(bond, mode)) continue;
      const uint32_t neighbor = bond.from == item.node ? bond.to : bond.from;
      double factor = (bond.bond_type == BondType::defect || bond.defect_type != DefectType::none)
                          ? options.lattice_defect_factor
                          : 1.0;
      if (on_different_layers(nodes[bond.from], nodes[bond.to])) factor *= cross_layer;
      offer(neighbor, item.depth + 1, item.value * decay * bond.bond_strength * factor);
    }
  }
  return activation;
}

namespace {

// Signature planes: stored signatures sharing all but one of the query's
// set bits (at least one). A zero query signature selects nothing.
std::vector<uint32_t> plane_candidates(const VeloraDB::Impl& db, uint64_t signature, uint64_t snapshot) {
  const int query_bits = std::popcount(signature);
  const int need = query_bits <= 1 ? 1 : query_bits - 1;
  std::vector<uint32_t> candidates;
  for (const auto& [stored, ids] : db.signature_index) {
    if (std::popcount(stored & signature) < need) continue;
    for (const uint32_t id : ids) {
      if (db.node_visible(id, snapshot)) candidates.push_back(id);
    }
  }
  return candidates;
}

// Too few plane candidates: the best cosine matches among all visible
// nodes join them. The count taken is capped by the visible nodes, never
// by the option alone.
void add_cosine_candidates(const VeloraDB::Impl& db, const std::vector<float>& query, uint64_t snapshot,
                           std::vector<uint32_t>* candidates) {
  const DBOptions& options = db.options;
  if (candidates->size() >= options.min_candidates) return;
  std::vector<SearchResult> all;
  for (size_t position = 0; position < db.nodes.size(); ++position) {
    const auto id = static_cast<uint32_t>(position);
    if (!db.node_visible(id, snapshot)) continue;
    all.push_back(SearchResult{id, cosine(query, db.nodes[position].vector())});
  }
  const size_t take = static_cast<size_t>(std::min<uint64_t>(options.min_candidates, all.size()));
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(), ranks_before);
  for (size_t i = 0; i < take; ++i) candidates->push_back(all[i].id);
}

void sort_unique(std::vector<uint32_t>* ids) {
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
}

// Anchor scores: similarity, lifted once for a symptom or an impact.
std::vector<SearchResult> scored_candidates(const VeloraDB::Impl& db, const std::vector<float>& query,
                                            const std::vector<uint32_t>& candidates) {
  std::vector<SearchResult> scored;
  scored.reserve(candidates.size());
  for (const uint32_t id : candidates) {
    const NodeRow& node = db.nodes[id];
    double score = cosine(query, node.vector());
    if (node.is_symptom || node.is_impact) score += db.options.symptom_impact_boost;
    scored.push_back(SearchResult{id, score});
  }
  return scored;
}

// Puts the anchors (and the best score, at the front) in rank order; the
// rest stay unordered, as nothing reads them.
void rank_anchors(size_t anchor_count, std::vector<SearchResult>* scored) {
  const size_t ranked_count = std::max<size_t>(anchor_count, 1);
  std::partial_sort(scored->begin(), scored->begin() + static_cast<std::ptrdiff_t>(ranked_count), scored->end(),
                    ranks_before);
}

// Incident dominance: the share of the anchors that belong to the most
// common incident.
double incident_dominance(const VeloraDB::Impl& db, const std::vector<SearchResult>& anchors) {
  std::map<uint32_t, size_t> per_incident;
  size_t largest = 0;
  for (const SearchResult& anchor : anchors) {
    largest = std::max(largest, ++per_incident[db.nodes[anchor.id].incident]);
  }
  return static_cast<double>(largest) / static_cast<double>(anchors.size());
}

// Walk every anchor back to its root and group the paths by root; the
// ordered map hands the groups out in ascending root id order.
std::map<uint32_t, RootGroup> group_paths_by_root(const VeloraDB::Impl& db, const std::vector<SearchResult>& anchors,
                                                  const std::unordered_map<uint32_t, double>& activation,
                                                  QueryMode mode, uint64_t snapshot) {
  std::map<uint32_t, RootGroup> groups;
  for (const SearchResult& anchor : anchors) {
    MemoryPath path = db.reverse_root(anchor.id, mode, snapshot);
    if (path.nodes.empty()) continue;
    path.score *= anchor.score;
    RootGroup& group = groups[path.nodes.front()];
    for (const uint32_t node : path.nodes) {
      const auto held = activation.find(node);
      if (held != activation.end() && held->second > group.lattice_activation) {
        group.lattice_activation = held->second;
      }
    }
    group.paths.push_back(std::move(path));
    group.anchors.push_back(anchor.id);
  }
  return groups;
}

// One group's score and the figures it is made of.
struct GroupScore {
  double score = 0.0;
  double path_count = 0.0;
  double diversity = 0.0;
  double contradiction_ratio = 0.0;
  bool lattice_lifted = false;
  std::vector<uint32_t> activated;  // path nodes the activation reached, in path order
};

GroupScore score_group(const RootGroup& group, const DBOptions& options,
                       const std::unordered_map<uint32_t, double>& activation) {
  GroupScore scored;
  const double path_count = static_cast<double>(group.paths.size());
  std::vector<uint32_t> edge_ids;
  double score_sum = 0.0;
  size_t contradicting = 0;
  for (const MemoryPath& path : group.paths) {
    edge_ids.insert(edge_ids.end(), path.edges.begin(), path.edges.end());
    score_sum += path.score;
    if (path.contains_contradiction) ++contradicting;
  }
  sort_unique(&edge_ids);

  const double diversity = static_cast<double>(edge_ids.size()) / path_count;
  const double contradiction_ratio = static_cast<double>(contradicting) / path_count;
  double score = score_sum / path_count + kDegeneracyWeight * std::min(path_count / 3.0, 1.0) +
                 kDiversityWeight * std::min(diversity / 4.0, 1.0) - kContradictionWeight * contradiction_ratio;

  if (options.lattice_retrieval && group.lattice_activation > 0.0) {
    score += options.lattice_activation_weight * std::min(group.lattice_activation, 1.0);
    scored.lattice_lifted = true;
    std::unordered_set<uint32_t> listed;
    for (const MemoryPath& path : group.paths) {
      for (const uint32_t node : path.nodes) {
        if (activation.count(node) != 0 && listed.insert(node).second) scored.activated.push_back(node);
      }
    }
  }
  scored.score = score;
  scored.path_count = path_count;
  scored.diversity = diversity;
  scored.contradiction_ratio = contradiction_ratio;
  return scored;
}

// Score the groups and answer with the best. A later group must score
// strictly higher to replace the one held, so ties go to the lower root id.
MemoryBundle best_group(std::map<uint32_t, RootGroup>* groups, const DBOptions& options,
                        const std::unordered_map<uint32_t, double>& activation) {
  MemoryBundle result;
  bool have_winner = false;
  double winner_score = 0.0;
  for (auto& [root, group] : *groups) {
    GroupScore scored = score_group(group, options, activation);
    if (have_winner && !(scored.score > winner_score)) continue;
    have_winner = true;
    winner_score = scored.score;
    result.root_node = root;
    result.paths = std::move(group.paths);  // a group is scored once, then left
    result.anchors = std::move(group.anchors);
    result.confidence = scored.score;
    result.degeneracy = scored.path_count;
    result.diversity = scored.diversity;
    result.contradiction_ratio = scored.contradiction_ratio;
    result.lattice_activation = group.lattice_activation;
    result.activated_nodes = std::move(scored.activated);
    result.lattice_notes.clear();
    if (scored.lattice_lifted) result.lattice_notes.emplace_back(kLatticeNote);
  }
  return result;
}

void explain(MemoryBundle* result) {
  result->why.emplace_back(kWhySemantic);
  result->why.emplace_back(kWhySignature);
  result->why.emplace_back(kWhyPath);
  if (result->lattice_activation > 0.0) result->why.emplace_back(kWhyLattice);
  if (result->contradiction_ratio > 0.0) result->why.emplace_back(kWhyContradiction);
}

}  // namespace

MemoryBundle VeloraDB::causal_search(const std::vector<float>& query, uint64_t signature, QueryMode mode,
                                     uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  const DBOptions& options = db.options;

  std::string message;
  if (!db.vector_valid(query, &message)) return abstention(kDimensionMismatch + message, 0);
  snapshot = db.resolve_snapshot(snapshot);

  std::vector<uint32_t> candidates = plane_candidates(db, signature, snapshot);
  add_cosine_candidates(db, query, snapshot, &candidates);
  sort_unique(&candidates);
  if (candidates.empty()) return abstention(kNoStableAnchor, snapshot);

  std::vector<SearchResult> anchors = scored_candidates(db, query, candidates);
  const size_t anchor_count = static_cast<size_t>(std::min<uint64_t>(options.max_anchors, anchors.size()));
  rank_anchors(anchor_count, &anchors);
  const double best_score = anchors.front().score;
  if (best_score < options.min_anchor_score) return abstention(kNoStableAnchor, snapshot);
  anchors.resize(anchor_count);

  // Anchors that disagree on the incident leave the answer open, unless one
  // of them is decisive or the mode theorises freely.
  if (anchor_count > 0) {
    const double dominance = incident_dominance(db, anchors);
    if (best_score < options.decisive_anchor_score && dominance < options.min_incident_dominance &&
        mode != QueryMode::theoretical) {
      return abstention(kAmbiguous, snapshot);
    }
  }

  const std::unordered_map<uint32_t, double> activation =
      db.propagate_lattice_activation(anchors, anchor_count, mode, snapshot);
  std::map<uint32_t, RootGroup> groups = group_paths_by_root(db, anchors, activation, mode, snapshot);
  if (groups.empty()) return abstention(kNoPath, snapshot);

  MemoryBundle result = best_group(&groups, options, activation);
  result.snapshot = snapshot;
  result.confidence = clamp01(result.confidence);
  if (result.confidence < options.min_stability && mode != QueryMode::theoretical) {
    result.abstain = true;
    result.reason = kLowStability;
    return result;
  }
  explain(&result);
  return result;
}

}  // namespace velora
