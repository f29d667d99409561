// Fiber bundles: the evidence of one expansion regrouped per causal root
// ("target"). Every path gets a validity record, a role, eligibility flags and
// a content fingerprint; exact duplicates are merged; paths that share
// evidence form correlation groups so that correlated evidence counts once;
// and per-target metrics summarise independent support, diversity,
// opposition and noise. A bundle carries a 64-bit hash that receipts and
// stability samples quote, so its token stream is fixed byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/epistemic.h"

namespace velora {

enum class FiberPathRole : uint8_t {
  support = 0,
  opposition = 1,
  noise = 2,
  unknown = 3,
};

// "support", "opposition", "noise", or "unknown" for any other value.
const char* fiber_path_role_name(FiberPathRole role);

// The structural and evidential checks of one path.
struct PathValidity {
  // The node chain is well formed and ends at the anchor.
  bool chain_valid = false;
  // The first node is the asserted target.
  bool rooted_at_target = false;
  // Every joint requirement of the path is met on the path.
  bool joint_requirements_complete = false;
  // No relation-ontology finding.
  bool ontology_valid = true;
  // No edge lacks source evidence and the path has evidence.
  bool critical_edges_sourced = false;
  // Copied from the path.
  bool temporal_window_valid = false;
  // Share of the path's distinct edges without a MISSING_EVIDENCE finding.
  double evidence_coverage = 0.0;
  // min(evidence_coverage, verifier completeness); 0 when a structural
  // check fails.
  double critical_path_completeness = 0.0;
  // Failure texts and verifier findings, sorted and distinct; then the
  // non-operative note when it applies.
  std::vector<std::string> reasons;
};

// One path of a target fiber.
struct FiberPath {
  // fnv1a64 of path_key, joined_families, evidence_state_signature and the
  // decimal role.
  uint64_t fingerprint = 0;
  uint32_t target = 0;
  uint32_t anchor = 0;
  // Root first.
  std::vector<uint32_t> nodes;
  // Root side first.
  std::vector<uint32_t> edges;
  std::vector<EvidenceRef> evidence;
  // Sorted distinct non-empty source ids.
  std::vector<std::string> evidence_keys;
  // Sorted distinct family keys ("family:...", "content:...",
  // "derivation:..." or "source:...").
  std::vector<std::string> evidence_families;
  // Sorted distinct non-empty derivation ids.
  std::vector<std::string> derivations;
  // "<target>:<anchor>:n<id>,...|e<id>,...".
  std::string path_key;
  std::string joined_families;
  std::string evidence_state_signature;
  std::string joined_derivations;
  // "mixed" after merging duplicates verified by different versions.
  std::string verifier_version;
  std::vector<std::string> verifier_findings;
  double score = 0.0;
  double query_relevance = 1.0;
  double target_relevance = 1.0;
  double critical_path_completeness = 1.0;
  // 1 when the path's evidence is valid in one common time window, else 0.
  double temporal_consistency = 0.0;
  // min(evidence coverage, 1 - provenance findings / edges); 0 without edges.
  double provenance = 0.0;
  PathValidity validity;
  FiberPathRole role = FiberPathRole::unknown;
  SemanticVerification semantic_verification = SemanticVerification::unverified;
  bool support_eligible = false;
  bool opposition_eligible = false;
  // The role is noise.
  bool quarantined = false;
  bool contains_contradiction = false;
  bool contains_hypothetical = false;
  // Some evidence reference is in a non-operative lifecycle state.
  bool non_operative_evidence = false;
};

// Paths of one role that share a source, an evidence family or a derivation:
// their evidence is not independent and counts once.
struct EvidenceCorrelationGroup {
  // fnv1a64 of joined families, joined derivations and the decimal role.
  uint64_t id = 0;
  FiberPathRole role = FiberPathRole::unknown;
  // Ascending.
  std::vector<uint64_t> member_fingerprints;
  // Sorted unions over the members.
  std::vector<std::string> evidence_families;
  std::vector<std::string> derivations;
  // Fingerprint of the representative path.
  uint64_t representative = 0;
  // The representative is support-eligible and the group has families.
  bool independent_support = false;
};

// The paths of one causal root and their summary.
struct TargetFiber {
  uint32_t target = 0;
  // Merged paths, ascending fingerprint, ties by edge ids.
  std::vector<FiberPath> paths;
  // Ascending id.
  std::vector<EvidenceCorrelationGroup> correlation_groups;
  // Paths the root brought in, before merging.
  uint64_t source_path_count = 0;
  uint64_t path_count = 0;
  uint64_t relevant_path_count = 0;
  uint64_t noise_path_count = 0;
  // Non-noise paths that are neither support- nor opposition-eligible.
  uint64_t inoperative_path_count = 0;
  // Groups with independent support.
  uint64_t independent_families = 0;
  uint64_t support_group_count = 0;
  // 1 - exp(-0.7 * independent_families).
  double independent_support = 0.0;
  // Mean pairwise Jaccard distance of the support representatives' edges.
  double path_diversity = 0.0;
  // Same value as independent_support.
  double degeneracy = 0.0;
  // Strongest opposition-eligible representative.
  double max_opposition = 0.0;
  double noise_ratio = 0.0;
  double inoperative_ratio = 0.0;
  // Means over the support representatives.
  double critical_path_completeness = 0.0;
  double evidence_coverage = 0.0;
};

struct FiberBundle {
  uint32_t format_version = 2;
  uint64_t snapshot_version = 0;
  // Ascending target.
  std::vector<TargetFiber> targets;
  // A copy of the expansion's warnings.
  std::vector<std::string> warnings;
  uint64_t visited_states = 0;
  bool truncated = false;
  uint64_t bundle_hash = 0;
};

// Stateless; any number of threads may build bundles at once.
class FiberBundleBuilder {
 public:
  // Never fails: invalid or incomplete paths become paths with false
  // validity flags, reasons, role noise or no eligibility, kept for audit.
  FiberBundle build(const BundleSet& set) const;

  // The bundle's 64-bit hash; ignores `bundle_hash` itself.
  static uint64_t hash(const FiberBundle& bundle);
};

}  // namespace velora
