// Evidence expansion: admits anchor candidates, walks breadth-first from each
// anchor back over incoming edges to root nodes, and gathers the distinct
// paths per root with their metrics into a BundleSet.
//
// Memory stays bounded by the budgets, not by the shape of the graph: a
// queued state holds only its own scalars and the index of its last step in
// a per-anchor arena of steps that point to their parent, so states share
// their common path prefix; the full lists of a path are built only when a
// root accepts it. And the queue never holds more states than can still be
// taken, plus one so that a walk cut short by the visit budget still says so.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/dialectic_expansion_view.h"
#include "reasoning/dialectic_internal.h"
#include "reasoning/epistemic.h"

namespace velora {

namespace {

using expansion::ExpansionView;
using expansion::ExpansionWarnings;
using expansion::HyperedgeGroup;
using expansion::IncomingPlan;
using expansion::NodeSummary;
using expansion::PlainStep;

constexpr uint32_t kNoStep = UINT32_MAX;

// Clamps to [0, 1]; NaN counts as 0.
double unit_score(double value) {
  if (!(value >= 0.0)) return 0.0;
  return value > 1.0 ? 1.0 : value;
}

// One backward step of a walk: over a plain edge or over a whole hyperedge
// group. Steps live in an arena and point to the step before them.
struct WalkStep {
  uint32_t parent = kNoStep;
  // The node the step arrives at.
  uint32_t node = 0;
  // Exactly one of the two is set.
  const PlainStep* plain = nullptr;
  const HyperedgeGroup* group = nullptr;
};

// One search state waiting in the queue.
struct QueuedState {
  uint32_t current_node = 0;
  // Index of the last step in the arena; kNoStep at the anchor.
  uint32_t last_step = kNoStep;
  uint32_t hops = 0;
  bool contains_contradiction = false;
  bool contains_hypothetical = false;
  double score = 0.0;
};

struct RootState {
  RootBundle bundle;
  // Edge sequences (walk order) of the accepted paths.
  std::set<std::vector<uint32_t>> sequences;
};

struct Candidate {
  uint32_t id = 0;
  double score = 0.0;
};

// The working data of one expand call; discarded when the call returns.
class Expansion {
 public:
  Expansion(const VeloraDB& db, const DialecticOptions& options, uint64_t snapshot,
            std::optional<Rfc3339Instant> as_of, BundleSet* bundle)
      : options_(options),
        bundle_(bundle),
        warnings_(&bundle->warnings),
        view_(db, snapshot, as_of, options.mode, &warnings_) {}

  // Admits the candidates, walks from each and fills the roots, their
  // metrics and the closing warnings into the bundle.
  void run(const std::vector<SearchResult>& hits, uint64_t signature);

 private:
  void admit_candidates(const std::vector<SearchResult>& hits, uint64_t signature);
  bool admit(uint32_t id, double offered, uint64_t signature);
  void walk(const Candidate& anchor);
  void expand_state(const QueuedState& state);
  bool push(const QueuedState& parent, uint32_t node, const PlainStep* plain,
            const HyperedgeGroup* group, double factor, bool contradicts, bool hypothetical);
  bool queue_full() const;
  void accept_at_root(const QueuedState& state);
  void compute_metrics(RootBundle* root) const;
  void finish();

  const DialecticOptions& options_;
  BundleSet* bundle_;
  ExpansionWarnings warnings_;
  ExpansionView view_;

  std::vector<Candidate> candidates_;
  std::unordered_set<uint32_t> admitted_;
  std::unordered_map<uint32_t, double> vector_scores_;
  std::map<uint32_t, RootState> roots_;
  uint64_t accepted_paths_ = 0;

  // Of the anchor being walked.
  uint32_t anchor_ = 0;
  std::deque<QueuedState> queue_;
  std::vector<WalkStep> arena_;
};

void Expansion::run(const std::vector<SearchResult>& hits, uint64_t signature) {
  admit_candidates(hits, signature);
  for (const Candidate& candidate : candidates_) {
    if (accepted_paths_ >= options_.max_paths || bundle_->truncated) break;
    walk(candidate);
  }
  finish();
}

// ------------------------------------------------------------ admission ----

bool Expansion::admit(uint32_t id, double offered, uint64_t signature) {
  if (candidates_.size() >= options_.semantic_candidates) return false;
  if (admitted_.count(id) != 0) return false;
  const NodeSummary& node = view_.node(id);
  if (!node.usable) return false;
  // The node may miss at most one of the query's signature bits.
  if (signature != 0 && node.signature != 0) {
    const int query_bits = std::popcount(signature);
    const int shared_bits = std::popcount(signature & node.signature);
    if (shared_bits < std::max(1, query_bits - 1)) return false;
  }
  auto vector_score = vector_scores_.find(id);
  const double score = vector_score != vector_scores_.end() ? vector_score->second : offered;
  candidates_.push_back(Candidate{id, score});
  admitted_.insert(id);
  return true;
}

void Expansion::admit_candidates(const std::vector<SearchResult>& hits, uint64_t signature) {
  for (const SearchResult& hit : hits) vector_scores_[hit.id] = hit.score;

  const auto full = [this] { return candidates_.size() >= options_.semantic_candidates; };
  const double seed_score = std::max(options_.minimum_confidence, 0.5);
  for (uint32_t seed : options_.seed_nodes) {
    const NodeSummary& node = view_.node(seed);
    if (!node.usable) continue;
    const bool seed_is_root = node.is_root;
    bool neighbour_admitted = false;
    for (const Edge& edge : view_.outgoing(seed)) {
      if (view_.edge_allowed(edge) && view_.edge_temporally_valid(edge)) {
        if (admit(edge.to, seed_score, signature)) neighbour_admitted = true;
      }
      if (full()) break;
    }
    // A root seed stands for itself only when it leads nowhere admissible.
    if (!(seed_is_root && neighbour_admitted)) admit(seed, seed_score, signature);
    if (full()) break;
  }

  for (const SearchResult& hit : hits) {
    if (full()) break;
    admit(hit.id, hit.score, signature);
  }

  for (const Candidate& candidate : candidates_) bundle_->semantic_candidates.push_back(candidate.id);
}

// ----------------------------------------------------------------- walk ----

bool Expansion::queue_full() const {
  // States beyond the remaining visit budget can never be taken; one more
  // than that keeps the queue non-empty when the budget runs out.
  const uint64_t remaining = options_.max_visited_states - bundle_->visited_states;
  return queue_.size() > remaining;
}

void Expansion::walk(const Candidate& anchor) {
  anchor_ = anchor.id;
  queue_.clear();
  arena_.clear();
  QueuedState start;
  start.current_node = anchor.id;
  start.score = unit_score(anchor.score);
  queue_.push_back(start);

  while (!queue_.empty()) {
    if (accepted_paths_ >= options_.max_paths) break;
    if (bundle_->visited_states >= options_.max_visited_states) {
      bundle_->truncated = true;
      warnings_.add("VISIT_BUDGET_EXHAUSTED");
      break;
    }
    const QueuedState state = queue_.front();
    queue_.pop_front();
    ++bundle_->visited_states;

    const NodeSummary& node = view_.node(state.current_node);
    if (!node.usable) continue;
    if (node.is_root) {
      accept_at_root(state);
    } else if (state.hops < options_.max_hops) {
      expand_state(state);
    }
  }
  queue_.clear();
  arena_.clear();
}

bool Expansion::push(const QueuedState& parent, uint32_t node, const PlainStep* plain,
                     const HyperedgeGroup* group, double factor, bool contradicts,
                     bool hypothetical) {
  if (queue_full()) return false;
  arena_.push_back(WalkStep{parent.last_step, node, plain, group});
  QueuedState next;
  next.current_node = node;
  next.last_step = static_cast<uint32_t>(arena_.size() - 1);
  next.hops = parent.hops + 1;
  next.contains_contradiction = parent.contains_contradiction || contradicts;
  next.contains_hypothetical = parent.contains_hypothetical || hypothetical;
  next.score = parent.score * factor;
  queue_.push_back(next);
  return true;
}

void Expansion::expand_state(const QueuedState& state) {
  // The nodes already on the state's path; at most max_hops + 1 of them.
  std::vector<uint32_t> on_path;
  for (uint32_t i = state.last_step; i != kNoStep; i = arena_[i].parent) {
    on_path.push_back(arena_[i].node);
  }
  on_path.push_back(anchor_);
  const auto is_on_path = [&on_path](uint32_t id) {
    return std::find(on_path.begin(), on_path.end(), id) != on_path.end();
  };

  IncomingPlan& plan = view_.incoming(state.current_node);

  // Once every plain step has been checked, a full queue leaves nothing to
  // do for them: no check would run and no state could be added.
  if (!(queue_full() && plan.plain_checked == plan.plain.size())) {
    for (PlainStep& step : plan.plain) {
      view_.check(&plan, &step);
      if (!step.crossable || is_on_path(step.edge.from)) continue;
      push(state, step.edge.from, &step, nullptr, step.factor, step.contradicts,
           step.hypothetical);
    }
  }

  for (HyperedgeGroup& group : plan.groups) {
    view_.check(&group, state.current_node);
    bool complete = group.complete_apart_from_path;
    if (complete) {
      for (uint32_t id : on_path) {
        if (std::binary_search(group.required_sources.begin(), group.required_sources.end(), id)) {
          complete = false;
          break;
        }
      }
    }
    if (!complete) {
      warnings_.add_unique(group.incomplete_warning);
      continue;
    }
    for (uint32_t source : group.member_sources) {
      if (!push(state, source, nullptr, &group, group.factor, group.contradicts,
                group.hypothetical)) {
        break;
      }
    }
  }
}

// ------------------------------------------------------------ root step ----

void Expansion::accept_at_root(const QueuedState& state) {
  const uint32_t root_id = state.current_node;
  RootState& root = roots_[root_id];
  root.bundle.root_node = root_id;
  if (root.bundle.paths.size() >= options_.max_paths_per_root) return;

  // The steps in walk order (anchor side first).
  std::vector<const WalkStep*> steps;
  for (uint32_t i = state.last_step; i != kNoStep; i = arena_[i].parent) steps.push_back(&arena_[i]);
  std::reverse(steps.begin(), steps.end());

  std::vector<uint32_t> sequence;
  for (const WalkStep* step : steps) {
    if (step->plain != nullptr) {
      sequence.push_back(step->plain->edge.id);
    } else {
      const std::vector<uint32_t>& members = step->group->requirement.member_edges;
      sequence.insert(sequence.end(), members.begin(), members.end());
    }
  }
  if (root.sequences.count(sequence) != 0) return;

  DialecticPath path;
  path.root_node = root_id;
  path.anchor_node = anchor_;
  path.edges.assign(sequence.rbegin(), sequence.rend());
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) path.nodes.push_back((*it)->node);
  path.nodes.push_back(anchor_);
  path.score = unit_score(state.score);
  path.contains_contradiction = state.contains_contradiction;
  path.contains_hypothetical = state.contains_hypothetical;
  path.temporal_window_valid = true;
  for (const WalkStep* step : steps) {
    const std::vector<EvidenceRef>& evidence =
        step->plain != nullptr ? step->plain->provenance.evidence : step->group->evidence;
    const std::vector<ProvenanceFinding>& findings =
        step->plain != nullptr ? step->plain->provenance.findings : step->group->findings;
    path.evidence.insert(path.evidence.end(), evidence.begin(), evidence.end());
    path.provenance_findings.insert(path.provenance_findings.end(), findings.begin(),
                                    findings.end());
    if (step->group != nullptr) path.joint_requirements.push_back(step->group->requirement);
  }

  root.sequences.insert(std::move(sequence));
  root.bundle.paths.push_back(std::move(path));
  ++accepted_paths_;
}

// --------------------------------------------------------------- finish ----

void Expansion::compute_metrics(RootBundle* root) const {
  const std::vector<DialecticPath>& paths = root->paths;
  const double n = static_cast<double>(paths.size());
  if (paths.empty()) return;

  std::unordered_set<uint32_t> distinct_edges;
  uint64_t contradicting = 0;
  uint64_t total_edges = 0;
  uint64_t total_findings = 0;
  uint64_t covered_edges = 0;
  double score_sum = 0.0;
  for (const DialecticPath& path : paths) {
    distinct_edges.insert(path.edges.begin(), path.edges.end());
    if (path.contains_contradiction) ++contradicting;
    total_edges += path.edges.size();
    total_findings += path.provenance_findings.size();
    std::unordered_set<uint32_t> unevidenced;
    for (const ProvenanceFinding& finding : path.provenance_findings) {
      if (finding.code == "MISSING_EVIDENCE") unevidenced.insert(finding.edge_id);
    }
    if (unevidenced.size() <= path.edges.size()) covered_edges += path.edges.size() - unevidenced.size();
    score_sum += path.score;
  }

  root->degeneracy = n;
  root->diversity = static_cast<double>(distinct_edges.size()) / n;
  root->contradiction_ratio = static_cast<double>(contradicting) / n;
  if (total_edges == 0) {
    root->evidence_coverage = 1.0;
    root->provenance_risk = 0.0;
  } else {
    const auto edges = static_cast<double>(total_edges);
    root->evidence_coverage = static_cast<double>(covered_edges) / edges;
    root->provenance_risk = std::min(1.0, static_cast<double>(total_findings) / edges);
  }
  const double mean_score = score_sum / n;
  root->confidence = unit_score(0.15 * std::min(1.0, n / 3.0) + 0.6 * mean_score +
                                0.1 * std::min(1.0, root->diversity / 3.0) +
                                0.1 * root->evidence_coverage - 0.2 * root->contradiction_ratio -
                                0.15 * root->provenance_risk);
}

void Expansion::finish() {
  std::vector<RootBundle>& roots = bundle_->roots;
  for (auto& entry : roots_) {
    compute_metrics(&entry.second.bundle);
    roots.push_back(std::move(entry.second.bundle));
  }
  rank_roots(&roots);

  if (roots.empty()) warnings_.add("NO_CAUSAL_ROOT");
  if (accepted_paths_ >= options_.max_paths) {
    bundle_->truncated = true;
    warnings_.add("PATH_BUDGET_EXHAUSTED");
  }
}

}  // namespace

BundleSet VeloraEvidenceExpander::expand(const std::vector<float>& query, uint64_t signature,
                                         const DialecticOptions& requested,
                                         uint64_t snapshot) const {
  const DialecticOptions options = bounded_options(requested);
  BundleSet bundle;
  if (snapshot == kLatestSnapshot) snapshot = db_.snapshot();
  bundle.snapshot_version = snapshot;

  std::optional<Rfc3339Instant> as_of;
  if (!options.as_of.empty()) {
    Rfc3339Instant instant;
    Status s = parse_rfc3339(options.as_of, &instant);
    if (!s.ok()) {
      bundle.warnings.push_back("INVALID_AS_OF: " + s.message);
      return bundle;
    }
    as_of = instant;
  }

  const size_t k = static_cast<size_t>(std::min<uint64_t>(4 * options.semantic_candidates, 64));
  const std::vector<SearchResult> hits = db_.vector_search(query, k, snapshot);
  if (hits.empty() && options.seed_nodes.empty()) {
    bundle.warnings.push_back("NO_SEMANTIC_CANDIDATES");
    return bundle;
  }

  Expansion expansion(db_, options, snapshot, as_of, &bundle);
  expansion.run(hits, signature);
  return bundle;
}

}  // namespace velora
