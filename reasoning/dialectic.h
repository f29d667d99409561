// Records of retrieval and dialectic reasoning: the options of one governed
// retrieval, the bundle of causal roots and paths that an evidence expansion
// returns, and the thesis, antithesis and synthesis of a dialectic run.
//
// All of them are plain values that own their members; nothing in them points
// into the database. A default-constructed record holds the defaults below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/epistemic.h"
#include "storage/db.h"

namespace velora {

// A path verifier's verdict on one path.
enum class PathVerdict : uint8_t {
  none = 0,
  support = 1,
  opposition = 2,
  noise = 3,
};

// Whether the meaning of a path was checked, and with what outcome.
enum class SemanticVerification : uint8_t {
  unverified = 0,
  verified = 1,
  contradicted = 2,
  inconclusive = 3,
};

// The options of one governed retrieval and of a dialectic run. Every
// reasoning entry point bounds its own copy before reading any field, so a
// caller may pass any values.
struct DialecticOptions {
  // Which edges the walk may follow.
  QueryMode mode = QueryMode::balanced;
  // Most anchor candidates admitted; also sets the vector-search width.
  uint64_t semantic_candidates = 12;
  // Most backward steps from an anchor.
  uint32_t max_hops = 6;
  // Most paths accepted over all roots of one expansion.
  uint64_t max_paths = 32;
  // Most distinct paths kept per root.
  uint64_t max_paths_per_root = 8;
  // Most search states taken from the queue in one expansion.
  uint64_t max_visited_states = 20000;
  // Most paths a convergence selects for its answer.
  uint64_t max_selected_paths = 4;
  // Most re-expansion rounds after the first opposition; 0 allowed.
  uint32_t max_opposition_rounds = 1;
  // Convergence threshold for an answer; also the floor of a seed's
  // admission score.
  double minimum_confidence = 0.45;
  // Opposition score at or above which re-expansion is requested.
  double reexpansion_threshold = 0.25;
  // Nodes the expansion starts from besides the vector hits.
  std::vector<uint32_t> seed_nodes;
  // RFC 3339 instant at which edges and nodes must be temporally valid;
  // empty means no time filter.
  std::string as_of;
};

// One hyperedge AND-requirement met on a path.
struct JointRequirement {
  // The group's hyperedge_id metadata value.
  std::string hyperedge_id;
  // The node the member edges point to.
  uint32_t target_node = 0;
  // The required source nodes, ascending, distinct.
  std::vector<uint32_t> source_nodes;
  // The member edge ids, ascending.
  std::vector<uint32_t> member_edges;
  // Every required source has a member edge.
  bool all_sources_present = false;
};

// One path from a causal root to the anchor it was reached from.
struct DialecticPath {
  // Equals the first element of `nodes`.
  uint32_t root_node = 0;
  // Equals the last element of `nodes`.
  uint32_t anchor_node = 0;
  // Root first, anchor last; no node twice.
  std::vector<uint32_t> nodes;
  // Root side first; the members of a joint step stand together, highest id
  // first.
  std::vector<uint32_t> edges;
  // Anchor score times each step's factor, clamped to [0, 1].
  double score = 0.0;
  // An edge of role contradicts lies on the path.
  bool contains_contradiction = false;
  // An edge of origin hypothetical lies on the path.
  bool contains_hypothetical = false;
  // The path's evidence is valid in one common time window.
  bool temporal_window_valid = true;
  // Evidence references of the path's edges, anchor side first.
  std::vector<EvidenceRef> evidence;
  // Provenance findings of the path's edges, anchor side first.
  std::vector<ProvenanceFinding> provenance_findings;
  // The hyperedge requirements met on the path, in walk order.
  std::vector<JointRequirement> joint_requirements;

  // The verifier fields keep these defaults until a path verifier's result
  // is folded in.
  double verifier_query_relevance = 1.0;
  double verifier_target_relevance = 1.0;
  double verifier_completeness = 1.0;
  PathVerdict verifier_verdict = PathVerdict::none;
  SemanticVerification semantic_verification = SemanticVerification::unverified;
  // Version text of the verifier that ran last.
  std::string verifier_version;
  // Sorted and distinct.
  std::vector<std::string> verifier_findings;
};

// One causal root with the distinct paths that reach it and its metrics.
struct RootBundle {
  uint32_t root_node = 0;
  // In the order they were accepted.
  std::vector<DialecticPath> paths;
  // In [0, 1].
  double confidence = 0.0;
  // Number of paths.
  double degeneracy = 0.0;
  // Distinct edge ids over all paths divided by the number of paths.
  double diversity = 0.0;
  // Share of paths that contain a contradiction.
  double contradiction_ratio = 0.0;
  // Share of path edges without a MISSING_EVIDENCE finding.
  double evidence_coverage = 0.0;
  // min(1, provenance findings / path edges).
  double provenance_risk = 0.0;
};

// The result of one evidence expansion.
struct BundleSet {
  // The snapshot the expansion read.
  uint64_t snapshot_version = 0;
  // The admitted anchor candidates, in admission order.
  std::vector<uint32_t> semantic_candidates;
  // Ranked by confidence descending; near-ties (difference at most 1e-12)
  // by lower root_node.
  std::vector<RootBundle> roots;
  // Search states taken from the queue.
  uint64_t visited_states = 0;
  // A visit or path budget stopped the expansion.
  bool truncated = false;
  // Coded warnings in the order they arose.
  std::vector<std::string> warnings;
};

// A reference from a convergence to one path of one root.
struct PathReference {
  uint32_t root_node = 0;
  // Index of the path in that root's paths.
  uint64_t path_index = 0;
  // Why the path was selected or kept out.
  std::string reason;
};

// The thesis.
struct ConvergedAnswer {
  // The answer meets the convergence threshold.
  bool has_answer = false;
  // The selected root or target; 0 without an answer.
  uint32_t primary_node = 0;
  double confidence = 0.0;
  double false_promotion_risk = 0.0;
  // Best first.
  std::vector<PathReference> selected_paths;
  // Each with the reason it was kept out.
  std::vector<PathReference> discarded_paths;
  // Ascending, distinct edge ids of the selected paths.
  std::vector<uint32_t> evidence_edges;
  std::vector<std::string> residual_uncertainty;
};

// The antithesis.
struct OppositionReport {
  std::vector<std::string> challenged_claims;
  // Paired with the claims.
  std::vector<std::string> falsification_questions;
  std::vector<std::string> corroboration_requests;
  // Nodes to seed a re-expansion with, without duplicates.
  std::vector<uint32_t> reopen_nodes;
  // In [0, 1].
  double opposition_score = 0.0;
  bool material_opposition = false;
  bool corroboration_required = false;
  bool requests_reexpansion = false;
  double primary_opposition = 0.0;
  // Ascending.
  std::vector<uint32_t> challenged_targets;
};

// The synthesis of a dialectic run.
struct DialecticSynthesis {
  bool has_answer = false;
  uint32_t primary_node = 0;
  double confidence = 0.0;
  // "abstain", "contested", "provisional" or "supported".
  std::string epistemic_status = "abstain";
  std::vector<uint32_t> evidence_edges;
  std::vector<std::string> residual_uncertainty;
};

// The result of one dialectic run.
struct DialecticResult {
  BundleSet initial_bundle;
  ConvergedAnswer initial_convergence;
  OppositionReport initial_opposition;
  // The bundle of the last re-expansion round; empty when none ran.
  BundleSet reopened_bundle;
  bool has_reopened_bundle = false;
  // Copies of the initial records when no round ran.
  ConvergedAnswer final_convergence;
  OppositionReport final_opposition;
  DialecticSynthesis synthesis;
  // Re-expansion rounds run.
  uint32_t rounds = 0;
  // Reasoning never writes to the store.
  bool durable_writes = false;
};

// Bounded, read-only retrieval of causal evidence: from anchor candidates
// (seed nodes and their outgoing neighbours, then vector hits) a breadth-first
// walk over incoming edges back to root nodes, at one snapshot. Holds only
// its database reference; cheap to construct per call. Safe to use from any
// number of threads at once.
class VeloraEvidenceExpander {
 public:
  explicit VeloraEvidenceExpander(const VeloraDB& db) : db_(db) {}

  // Never fails and never throws on stored data: every problem is a coded
  // warning in the result. `snapshot` kLatestSnapshot means the current one,
  // resolved once; every read of the call uses that version.
  BundleSet expand(const std::vector<float>& query, uint64_t signature,
                   const DialecticOptions& options, uint64_t snapshot) const;

 private:
  const VeloraDB& db_;
};

// Thesis, antithesis and bounded re-expansion over one evidence expansion.
// Read-only; holds only its database reference.
class DialecticEngine {
 public:
  explicit DialecticEngine(const VeloraDB& db) : db_(db) {}

  // The evidence expansion of VeloraEvidenceExpander over the same database.
  BundleSet expand(const std::vector<float>& query, uint64_t signature,
                   const DialecticOptions& options, uint64_t snapshot) const;

  // Selects the best-ranked root and its best paths, and says what remains
  // uncertain.
  ConvergedAnswer converge(const BundleSet& bundle, const DialecticOptions& options) const;

  // Raises the claims against `answer`, the questions that would settle
  // them and the nodes to look at again.
  OppositionReport oppose(const BundleSet& bundle, const ConvergedAnswer& answer,
                          const DialecticOptions& options) const;

  // Expands, converges and opposes, re-expands with widened limits while the
  // opposition asks for it (at most max_opposition_rounds times), and states
  // a synthesis. Every expansion of one call reads the same snapshot.
  DialecticResult reason(const std::vector<float>& query, uint64_t signature,
                         const DialecticOptions& options, uint64_t snapshot) const;

 private:
  const VeloraDB& db_;
};

}  // namespace velora
