// Building a fiber bundle from the bundle set of one evidence expansion.
#include "reasoning/fiber_bundle.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/hash.h"
#include "storage/numeric.h"

namespace velora {

namespace {

// Between the elements of a joined list.
constexpr char kListSeparator = '\x1F';
// Between the entries of an evidence state signature.
constexpr char kStateEntrySeparator = '\x1E';

// Must match the code that assess_edge_provenance writes when an observed or discovered edge has
// no source, because assess_validity finds uncovered edges by comparing this text.
constexpr char kMissingEvidence[] = "MISSING_EVIDENCE";
constexpr char kNonOperativeNote[] = "non-operative evidence retained for audit only";
constexpr char kMixedVersion[] = "mixed";
constexpr char kMixedVersionFinding[] =
    "exact duplicate received results from different verifier versions";

using numeric::clamp01;

// The sort has to come first, since std::unique drops only neighbouring equals. The ascending,
// duplicate-free result is what overlaps relies on and what makes the joined strings independent
// of input order.
void sort_distinct(std::vector<std::string>* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

// An empty list gives an empty string and a single element gives itself without a separator.
// Callers pass sorted lists, so equal sets join to equal text and hash alike.
std::string join(const std::vector<std::string>& list) {
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined.push_back(kListSeparator);
    joined += list[i];
  }
  return joined;
}

// Sorted union of two lists, left in `dst`.
void merge_strings(std::vector<std::string>* dst, const std::vector<std::string>& src) {
  // The source list may come in unsorted and the target may hold repeats, because the whole
  // combined list is sorted and thinned again afterwards.
  dst->insert(dst->end(), src.begin(), src.end());
  sort_distinct(dst);
}

// Whether two ascending lists share an element.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // One linear walk over both lists. The smaller head can't occur later in the other ascending
  // list, so it can be skipped; an unsorted list would make the walk miss matches. An empty list
  // overlaps nothing.
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Refuted evidence still speaks (against the claim); superseded, revoked,
// audit-only or invalidated evidence does not.
bool evidence_lifecycle_operational(const EvidenceRef& ref) {
  // An empty state counts as active, the same reading that evidence_state_signature uses, so a
  // reference without a state doesn't make its path non-operative.
  return ref.evidence_state.empty() || ref.evidence_state == "active" ||
         ref.evidence_state == "refuted";
}

// "source|family|state" per reference, sorted, duplicates kept.
std::string evidence_state_signature(const DialecticPath& path) {
  std::vector<std::string> entries;
  entries.reserve(path.evidence.size());
  for (const EvidenceRef& ref : path.evidence) {
    // An empty state is written as "active", so two paths that differ only in whether that default
    // was spelled out get the same signature and can merge as duplicates.
    entries.push_back(ref.source_id + "|" + ref.evidence_family_id + "|" +
                      (ref.evidence_state.empty() ? std::string("active") : ref.evidence_state));
  }
  // Sorting makes the signature independent of the order in which the references were collected.
  // Repeats stay, so a path citing one reference twice is not an exact duplicate of a path citing
  // it once.
  std::sort(entries.begin(), entries.end());
  std::string signature;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) signature.push_back(kStateEntrySeparator);
    signature += entries[i];
  }
  return signature;
}

// An empty requirement counts as unmet rather than trivially met. The presence of the source nodes
// is read from the flag alone, while each member edge is looked up among the path's own edges.
bool joint_requirement_met(const JointRequirement& requirement,
                           const std::set<uint32_t>& path_edges) {
  if (!requirement.all_sources_present || requirement.source_nodes.empty() ||
      requirement.member_edges.empty()) {
    return false;
  }
  for (uint32_t edge : requirement.member_edges) {
    if (path_edges.count(edge) == 0) return false;
  }
  return true;
}

// Any one of these three codes clears ontology_valid in assess_validity, which in turn sets the
// path's completeness to 0 and bars it from both kinds of eligibility.
bool is_ontology_finding(const std::string& code) {
  return code == "RELATION_TYPE_INVALID" || code == "RELATION_RANGE_INVALID" ||
         code == "RELATION_DOMAIN_INVALID";
}

// Runs every check even after one has failed, so that reasons names each problem of the path and
// not just the first. The flags feed all_flags, and the two numbers feed completeness and
// provenance in make_fiber_path.
PathValidity assess_validity(const DialecticPath& path, uint32_t target) {
  PathValidity validity;
  const std::vector<uint32_t>& nodes = path.nodes;

  validity.rooted_at_target = !nodes.empty() && nodes.front() == target;
  if (!validity.rooted_at_target) {
    validity.reasons.push_back("path does not begin at the asserted target");
  }

  // A path runs from the target to its anchor. With target 7 and anchor 3, nodes 7, 5, 3 and at
  // least one edge form a chain; a lone node does not. The size test also keeps back() from being
  // called on an empty list.
  bool chain = validity.rooted_at_target && nodes.size() >= 2 && nodes.back() == path.anchor_node &&
               !path.edges.empty();
  // Compares neighbours only, and stops at the first equal pair because chain is part of the loop
  // condition.
  for (size_t i = 1; chain && i < nodes.size(); ++i) {
    if (nodes[i] == nodes[i - 1]) chain = false;
  }
  validity.chain_valid = chain;
  if (!chain) {
    validity.reasons.push_back("path chain is empty, cyclic, or disconnected from its anchor");
  }

  // An edge listed twice counts once, so a repeat can't shift the coverage share computed below.
  const std::set<uint32_t> distinct_edges(path.edges.begin(), path.edges.end());
  validity.joint_requirements_complete = true;
  for (const JointRequirement& requirement : path.joint_requirements) {
    if (!joint_requirement_met(requirement, distinct_edges)) {
      validity.joint_requirements_complete = false;
      validity.reasons.push_back("incomplete joint requirement: " + requirement.hyperedge_id);
    }
  }

  // A set, so several findings about one edge still leave just one edge uncovered.
  std::set<uint32_t> missing;
  for (const ProvenanceFinding& finding : path.provenance_findings) {
    if (finding.code == kMissingEvidence) missing.insert(finding.edge_id);
    if (is_ontology_finding(finding.code)) validity.ontology_valid = false;
  }
  if (!validity.ontology_valid) {
    validity.reasons.push_back("relation ontology validation failed");
  }

  if (distinct_edges.empty()) {
    validity.evidence_coverage = 0.0;
  } else {
    size_t uncovered = 0;
    // Only edges on the path lower the coverage. With 4 distinct edges and a finding for one of
    // them, coverage is 1 - 1/4 = 0.75; a finding for an edge elsewhere leaves it at 1 but still
    // clears critical_edges_sourced.
    for (uint32_t edge : distinct_edges) uncovered += missing.count(edge);
    validity.evidence_coverage = clamp01(1.0 - static_cast<double>(uncovered) /
                                                   static_cast<double>(distinct_edges.size()));
  }
  // A MISSING_EVIDENCE finding for any edge counts, even one that is not on
  // the path's edge list.
  validity.critical_edges_sourced =
      !distinct_edges.empty() && missing.empty() && !path.evidence.empty();
  if (!validity.critical_edges_sourced) {
    validity.reasons.push_back("one or more critical edges lack source evidence");
  }

  validity.temporal_window_valid = path.temporal_window_valid;
  if (!validity.temporal_window_valid) {
    validity.reasons.push_back("path evidence is not valid in one common temporal window");
  }

  // The weaker of coverage and the verifier's own figure: coverage 0.75 with verifier completeness
  // 0.9 gives 0.75.
  validity.critical_path_completeness =
      std::min(validity.evidence_coverage, clamp01(path.verifier_completeness));
  // A structural failure leaves no partial credit. critical_edges_sourced is not in this list, as
  // missing evidence already lowers the value through the coverage.
  if (!validity.chain_valid || !validity.rooted_at_target ||
      !validity.joint_requirements_complete || !validity.ontology_valid ||
      !validity.temporal_window_valid) {
    validity.critical_path_completeness = 0.0;
  }
  return validity;
}

// Covers the yes-or-no checks only. evidence_coverage and critical_path_completeness are numbers,
// and assign_role tests completeness separately, for support alone.
bool all_flags(const PathValidity& v) {
  return v.chain_valid && v.rooted_at_target && v.joint_requirements_complete && v.ontology_valid &&
         v.critical_edges_sourced && v.temporal_window_valid;
}

std::string role_decimal(FiberPathRole role) {
  return std::to_string(static_cast<unsigned>(role));
}

// Target 7, anchor 3, nodes 7, 5, 3 and edges 12, 9 give "7:3:n7,n5,n3,|e12,e9,". Nodes and edges
// keep their path order, so the same edges walked in another order make a different key.
std::string make_path_key(uint32_t target, uint32_t anchor, const std::vector<uint32_t>& nodes,
                          const std::vector<uint32_t>& edges) {
  std::string key = std::to_string(target) + ":" + std::to_string(anchor) + ":";
  for (uint32_t node : nodes) key += "n" + std::to_string(node) + ",";
  key += "|";
  for (uint32_t edge : edges) key += "e" + std::to_string(edge) + ",";
  return key;
}

// Role from the verifier's verdict and the raw relevances; eligibility from
// the role and the path's checks. Comparisons with NaN fail, so a NaN
// relevance neither quarantines a path nor lets it count.
void assign_role(const DialecticPath& source, FiberPath* path) {
  // Compared as a number so that a stored value outside the enum can be told apart: anything above
  // support that no earlier branch claims ends as unknown.
  const auto verdict = static_cast<uint8_t>(source.verifier_verdict);
  // Noise is decided first, so an irrelevant path stays noise even when it contains a
  // contradiction. A relevance of exactly 0.5 passes.
  if (verdict == static_cast<uint8_t>(PathVerdict::noise) ||
      source.verifier_query_relevance < 0.5 || source.verifier_target_relevance < 0.5) {
    path->role = FiberPathRole::noise;
    path->quarantined = true;
  } else if (verdict == static_cast<uint8_t>(PathVerdict::opposition) ||
             source.contains_contradiction ||
             source.semantic_verification == SemanticVerification::contradicted) {
    path->role = FiberPathRole::opposition;
  } else if (verdict <= static_cast<uint8_t>(PathVerdict::support)) {
    path->role = FiberPathRole::support;
  } else {
    path->role = FiberPathRole::unknown;
  }

  // Uses the clamped relevances already stored on the path, along with its validity, provenance
  // and evidence flag, so make_fiber_path must fill all of these before it calls this function.
  const bool sound = all_flags(path->validity) && !path->non_operative_evidence &&
                     path->query_relevance >= 0.5 && path->target_relevance >= 0.5 &&
                     path->provenance > 0.0;
  // Completeness is demanded of support only. A support path with completeness 0.4 keeps its role
  // but is not eligible, while a sound opposition path with the same value still counts against
  // the claim.
  path->support_eligible = path->role == FiberPathRole::support && sound &&
                           path->critical_path_completeness >= 0.5;
  path->opposition_eligible = path->role == FiberPathRole::opposition && sound;
}

// The order of steps matters. Lists are sorted before they are joined, validity and provenance
// come before assign_role, and the role must be final before the fingerprint, which includes it.
FiberPath make_fiber_path(const DialecticPath& source, uint32_t target) {
  FiberPath path;
  path.target = target;
  path.anchor = source.anchor_node;
  path.nodes = source.nodes;
  path.edges = source.edges;
  path.evidence = source.evidence;

  for (const EvidenceRef& ref : source.evidence) {
    if (!ref.source_id.empty()) path.evidence_keys.push_back(ref.source_id);
    // Each reference yields at most one family label, from the most specific field it has: family,
    // then content hash, then derivation, then source. The prefixes keep a hash and a source id
    // with the same text apart. A reference with all four empty adds no label.
    if (!ref.evidence_family_id.empty()) {
      path.evidence_families.push_back("family:" + ref.evidence_family_id);
    } else if (!ref.content_hash.empty()) {
      path.evidence_families.push_back("content:" + ref.content_hash);
    } else if (!ref.derivation_id.empty()) {
      path.evidence_families.push_back("derivation:" + ref.derivation_id);
    } else if (!ref.source_id.empty()) {
      path.evidence_families.push_back("source:" + ref.source_id);
    }
    if (!ref.derivation_id.empty()) path.derivations.push_back(ref.derivation_id);
    // One non-operative reference is enough to make the whole path ineligible, whatever its other
    // evidence says.
    if (!evidence_lifecycle_operational(ref)) path.non_operative_evidence = true;
  }
  sort_distinct(&path.evidence_keys);
  sort_distinct(&path.evidence_families);
  sort_distinct(&path.derivations);
  path.evidence_state_signature = evidence_state_signature(source);

  path.verifier_version = source.verifier_version;
  path.verifier_findings = source.verifier_findings;
  path.score = clamp01(source.score);
  path.query_relevance = clamp01(source.verifier_query_relevance);
  path.target_relevance = clamp01(source.verifier_target_relevance);
  path.temporal_consistency = source.temporal_window_valid ? 1.0 : 0.0;

  path.validity = assess_validity(source, target);
  merge_strings(&path.validity.reasons, source.verifier_findings);
  path.critical_path_completeness = path.validity.critical_path_completeness;

  if (source.edges.empty()) {
    path.provenance = 0.0;
  } else {
    // Counts findings, not edges, so several findings on one edge each cost a share. With 4 edges,
    // one finding gives 0.75 and two give 0.5; as many findings as edges give 0, which assign_role
    // treats as unsound.
    const double finding_share = static_cast<double>(source.provenance_findings.size()) /
                                 static_cast<double>(source.edges.size());
    path.provenance = std::min(path.validity.evidence_coverage, clamp01(1.0 - finding_share));
  }

  path.contains_contradiction = source.contains_contradiction;
  path.contains_hypothetical = source.contains_hypothetical;
  path.semantic_verification = source.semantic_verification;

  assign_role(source, &path);

  if (path.non_operative_evidence) path.validity.reasons.push_back(kNonOperativeNote);

  path.path_key = make_path_key(target, path.anchor, path.nodes, path.edges);
  path.joined_families = join(path.evidence_families);
  path.joined_derivations = join(path.derivations);

  // Each call continues from the hash before it, so the order of the four parts is part of the
  // result. Derivations and scores are left out: paths that differ only there share a fingerprint.
  uint64_t fingerprint = fnv1a64(path.path_key);
  fingerprint = fnv1a64(path.joined_families, fingerprint);
  fingerprint = fnv1a64(path.evidence_state_signature, fingerprint);
  path.fingerprint = fnv1a64(role_decimal(path.role), fingerprint);
  return path;
}

// One contradiction decides the result, while verified and inconclusive need both sides to agree.
// Verified with inconclusive therefore falls back to unverified. The result does not depend on the
// argument order.
SemanticVerification merged_semantic(SemanticVerification a, SemanticVerification b) {
  using S = SemanticVerification;
  if (a == S::contradicted || b == S::contradicted) return S::contradicted;
  if (a == S::verified && b == S::verified) return S::verified;
  if (a == S::inconclusive && b == S::inconclusive) return S::inconclusive;
  return S::unverified;
}

// Folds an exact duplicate into the kept path: the weaker value of every
// score wins and every flag must hold for both. The fingerprint, role, node
// and edge lists, evidence and key strings stay those of the kept path.
void merge_duplicate(FiberPath* kept, const FiberPath& other) {
  kept->score = std::min(kept->score, other.score);
  kept->query_relevance = std::min(kept->query_relevance, other.query_relevance);
  kept->target_relevance = std::min(kept->target_relevance, other.target_relevance);
  kept->critical_path_completeness =
      std::min(kept->critical_path_completeness, other.critical_path_completeness);
  kept->temporal_consistency = std::min(kept->temporal_consistency, other.temporal_consistency);
  kept->provenance = std::min(kept->provenance, other.provenance);

  PathValidity& v = kept->validity;
  const PathValidity& o = other.validity;
  v.evidence_coverage = std::min(v.evidence_coverage, o.evidence_coverage);
  v.critical_path_completeness = std::min(v.critical_path_completeness, o.critical_path_completeness);
  v.chain_valid = v.chain_valid && o.chain_valid;
  v.rooted_at_target = v.rooted_at_target && o.rooted_at_target;
  v.joint_requirements_complete = v.joint_requirements_complete && o.joint_requirements_complete;
  v.ontology_valid = v.ontology_valid && o.ontology_valid;
  v.critical_edges_sourced = v.critical_edges_sourced && o.critical_edges_sourced;
  v.temporal_window_valid = v.temporal_window_valid && o.temporal_window_valid;
  merge_strings(&v.reasons, o.reasons);

  kept->semantic_verification =
      merged_semantic(kept->semantic_verification, other.semantic_verification);
  // No recomputation is needed: if both paths passed the 0.5 thresholds and had provenance above
  // 0, so do the minimums taken above, and the merged flags hold as well.
  kept->support_eligible = kept->support_eligible && other.support_eligible;
  kept->opposition_eligible = kept->opposition_eligible && other.opposition_eligible;
  kept->quarantined = kept->quarantined || other.quarantined;
  kept->contains_contradiction = kept->contains_contradiction || other.contains_contradiction;
  kept->contains_hypothetical = kept->contains_hypothetical || other.contains_hypothetical;

  merge_strings(&kept->evidence_keys, other.evidence_keys);
  merge_strings(&kept->evidence_families, other.evidence_families);
  // Derivations are not part of the merge key, so a duplicate can bring new ones. They can then
  // link the kept path to further paths in correlated_members.
  merge_strings(&kept->derivations, other.derivations);
  merge_strings(&kept->verifier_findings, other.verifier_findings);
  // Once the version reads as mixed, a third duplicate usually differs from it and adds the
  // finding again; the sort below removes that repeat.
  if (kept->verifier_version != other.verifier_version) {
    kept->verifier_version = kMixedVersion;
    kept->verifier_findings.push_back(kMixedVersionFinding);
    sort_distinct(&kept->verifier_findings);
  }
}

// Union-find with path compression and union by rank.
class DisjointSet {
 public:
  // Every element starts as its own root, so an index that is never united forms a group of one.
  explicit DisjointSet(size_t n) : parent_(n), rank_(n, 0) {
    for (size_t i = 0; i < n; ++i) parent_[i] = i;
  }

  size_t find(size_t x) {
    if (parent_[x] == x) return x;
    // Points x straight at its root, which shortens later lookups. The recursion stays shallow
    // because union by rank keeps the trees low.
    parent_[x] = find(parent_[x]);
    return parent_[x];
  }

  void unite(size_t a, size_t b) {
    const size_t ra = find(a);
    const size_t rb = find(b);
    if (ra == rb) return;
    if (rank_[ra] < rank_[rb]) {
      parent_[ra] = rb;
    } else {
      parent_[rb] = ra;
      // Rank grows only when two trees of equal rank join, so rank r needs at least 2^r elements
      // and one byte is ample.
      if (rank_[ra] == rank_[rb]) ++rank_[ra];
    }
  }

 private:
  std::vector<size_t> parent_;
  std::vector<uint8_t> rank_;
};

// clamp01(score * query relevance * target relevance * completeness *
// provenance), multiplied left to right.
double path_strength(const FiberPath& path) {
  // Any factor of 0 makes the strength 0. For example 0.9 * 0.8 * 0.5 * 1 * 1 = 0.36. The order is
  // fixed because floating-point rounding depends on it and beats compares strengths for exact
  // equality.
  double strength = path.score;
  strength *= path.query_relevance;
  strength *= path.target_relevance;
  strength *= path.critical_path_completeness;
  strength *= path.provenance;
  return clamp01(strength);
}

bool eligible(const FiberPath& path) { return path.support_eligible || path.opposition_eligible; }

// Whether `candidate` replaces `kept` as a group's representative: an
// eligible path beats an ineligible one, then the stronger path wins, then
// the smaller fingerprint.
bool beats(const FiberPath& candidate, const FiberPath& kept) {
  // Eligibility comes before strength, so a strong path that failed a check can't hide a weaker
  // eligible one of its group.
  if (eligible(candidate) != eligible(kept)) return eligible(candidate);
  const double candidate_strength = path_strength(candidate);
  const double kept_strength = path_strength(kept);
  if (candidate_strength > kept_strength) return true;
  // The fingerprint makes a tie independent of input order. If the fingerprints are equal too, the
  // kept path stays.
  if (candidate_strength == kept_strength) return candidate.fingerprint < kept.fingerprint;
  return false;
}

bool edges_less(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// 1 - |A ∩ B| / |A ∪ B| over two distinct, ascending edge sets; 0 when both
// are empty.
double jaccard_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> common;
  // Needs both inputs ascending, which distinct_edges provides. For edges 1, 2, 3 and 2, 3, 4
  // there are 2 in common out of 4, so the distance is 0.5.
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
  const size_t union_size = a.size() + b.size() - common.size();
  if (union_size == 0) return 0.0;
  return 1.0 - static_cast<double>(common.size()) / static_cast<double>(union_size);
}

std::vector<uint32_t> distinct_edges(const FiberPath& path) {
  std::vector<uint32_t> edges = path.edges;
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

// Merges exact duplicates; the result is in ascending fingerprint order,
// equal fingerprints by edge ids.
std::vector<FiberPath> merged_paths(const RootBundle& root) {
  std::map<std::string, FiberPath> by_merge_key;
  for (const DialecticPath& source : root.paths) {
    FiberPath path = make_fiber_path(source, root.root_node);
    // The role is part of the key, so the same route judged once as support and once as opposition
    // stays two paths instead of one cancelling the other.
    std::string merge_key = path.path_key + "|" + path.joined_families + "|" +
                            path.evidence_state_signature + "|" + role_decimal(path.role);
    auto found = by_merge_key.find(merge_key);
    if (found == by_merge_key.end()) {
      // The first path with a key is the kept one: its fingerprint, evidence and key strings stand
      // for all later duplicates.
      by_merge_key.emplace(std::move(merge_key), std::move(path));
    } else {
      merge_duplicate(&found->second, path);
    }
  }

  std::vector<FiberPath> paths;
  paths.reserve(by_merge_key.size());
  for (auto& entry : by_merge_key) paths.push_back(std::move(entry.second));
  // Stable, so that even paths with equal fingerprints and edges keep one
  // defined order (that of their merge keys) and the bundle hash is fixed.
  std::stable_sort(paths.begin(), paths.end(), [](const FiberPath& a, const FiberPath& b) {
    if (a.fingerprint != b.fingerprint) return a.fingerprint < b.fingerprint;
    return edges_less(a.edges, b.edges);
  });
  return paths;
}

// Runs on the merged paths, so duplicates count once. With 5 paths, 1 of them noise and 1 of the
// other 4 ineligible, the noise ratio is 0.2 and the inoperative ratio 0.25. A path of unknown
// role is relevant but never eligible, so it counts as inoperative.
void count_paths(TargetFiber* fiber) {
  fiber->path_count = fiber->paths.size();
  for (const FiberPath& path : fiber->paths) {
    if (path.role == FiberPathRole::noise) {
      ++fiber->noise_path_count;
    } else {
      ++fiber->relevant_path_count;
      if (!eligible(path)) ++fiber->inoperative_path_count;
    }
  }
  // Both guards avoid dividing by 0; without paths the ratio keeps its initial value.
  if (fiber->path_count > 0) {
    fiber->noise_ratio =
        static_cast<double>(fiber->noise_path_count) / static_cast<double>(fiber->path_count);
  }
  if (fiber->relevant_path_count > 0) {
    fiber->inoperative_ratio = static_cast<double>(fiber->inoperative_path_count) /
                               static_cast<double>(fiber->relevant_path_count);
  }
}

// Groups the non-noise paths that share a source, a family or a derivation
// with another path of the same role; returns the member indices of each
// group, groups in ascending order of their set root.
std::vector<std::vector<size_t>> correlated_members(const std::vector<FiberPath>& paths) {
  DisjointSet sets(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].role == FiberPathRole::noise) continue;
    for (size_t j = i + 1; j < paths.size(); ++j) {
      if (paths[j].role != paths[i].role) continue;
      if (overlaps(paths[i].evidence_keys, paths[j].evidence_keys) ||
          overlaps(paths[i].evidence_families, paths[j].evidence_families) ||
          overlaps(paths[i].derivations, paths[j].derivations)) {
        // Links are transitive: if A shares a source with B and B shares a derivation with C, all
        // three form one group even though A and C have nothing in common. Support and opposition
        // never mix, since only equal roles are compared.
        sets.unite(i, j);
      }
    }
  }
  std::map<size_t, std::vector<size_t>> by_root;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].role == FiberPathRole::noise) continue;
    // A path that overlaps no other still gets its own group here. Indices are added in ascending
    // order, so each group has at least one member and its first is the lowest.
    by_root[sets.find(i)].push_back(i);
  }
  std::vector<std::vector<size_t>> groups;
  groups.reserve(by_root.size());
  for (auto& entry : by_root) groups.push_back(std::move(entry.second));
  return groups;
}

// Turns one root into a fiber: duplicates are merged, correlated paths are grouped, and each group
// speaks through a single representative. Ten paths resting on one source therefore count as one
// piece of support, not ten.
TargetFiber build_fiber(const RootBundle& root) {
  TargetFiber fiber;
  fiber.target = root.root_node;
  fiber.source_path_count = root.paths.size();
  fiber.paths = merged_paths(root);
  count_paths(&fiber);

  std::vector<const FiberPath*> support_representatives;
  for (const std::vector<size_t>& members : correlated_members(fiber.paths)) {
    EvidenceCorrelationGroup group;
    size_t best = members.front();
    for (size_t index : members) {
      const FiberPath& member = fiber.paths[index];
      group.member_fingerprints.push_back(member.fingerprint);
      merge_strings(&group.evidence_families, member.evidence_families);
      merge_strings(&group.derivations, member.derivations);
      // On a full tie the earlier member stays, and the paths are already in a defined order, so
      // the choice is repeatable.
      if (index != best && beats(member, fiber.paths[best])) best = index;
    }
    std::sort(group.member_fingerprints.begin(), group.member_fingerprints.end());

    const FiberPath& representative = fiber.paths[best];
    group.role = representative.role;
    group.representative = representative.fingerprint;
    // Built from the sorted unions over all members and the role, so neither the member order nor
    // the choice of representative changes the id.
    uint64_t id = fnv1a64(join(group.evidence_families));
    id = fnv1a64(join(group.derivations), id);
    group.id = fnv1a64(role_decimal(group.role), id);

    // A group without a family label can't show what its support rests on, so it is not counted
    // even when its representative is eligible.
    group.independent_support =
        representative.support_eligible && !group.evidence_families.empty();
    if (group.independent_support) {
      ++fiber.independent_families;
      // The pointer refers to an element of fiber.paths, so that vector must not grow, be
      // reordered or be moved until the averages below are done.
      support_representatives.push_back(&representative);
    }
    if (representative.opposition_eligible) {
      // Takes the strongest opposing group rather than a sum, so many weak objections don't add up
      // to a strong one.
      fiber.max_opposition = std::max(fiber.max_opposition, path_strength(representative));
    }
    fiber.correlation_groups.push_back(std::move(group));
  }

  std::stable_sort(fiber.correlation_groups.begin(), fiber.correlation_groups.end(),
                   [](const EvidenceCorrelationGroup& a, const EvidenceCorrelationGroup& b) {
                     return a.id < b.id;
                   });
  fiber.support_group_count = fiber.independent_families;
  // Each further family adds less: 0 families give 0, one gives about 0.50, two about 0.75 and
  // three about 0.88, and the value never exceeds 1.
  fiber.independent_support = 1.0 - std::exp(-0.7 * static_cast<double>(fiber.independent_families));
  fiber.degeneracy = fiber.independent_support;

  const size_t k = support_representatives.size();
  if (k > 0) {
    double completeness_sum = 0.0;
    double coverage_sum = 0.0;
    // Averages over the representatives of counted support groups only; the other members of a
    // group and opposing paths have no influence. Without such a group both fields keep their
    // initial values.
    for (const FiberPath* path : support_representatives) {
      completeness_sum += path->critical_path_completeness;
      coverage_sum += path->validity.evidence_coverage;
    }
    fiber.critical_path_completeness = completeness_sum / static_cast<double>(k);
    fiber.evidence_coverage = coverage_sum / static_cast<double>(k);
  }
  // Diversity needs at least one pair, so a single representative leaves the field as it was.
  if (k >= 2) {
    std::vector<std::vector<uint32_t>> edge_sets;
    edge_sets.reserve(k);
    for (const FiberPath* path : support_representatives) edge_sets.push_back(distinct_edges(*path));
    double distinctness_sum = 0.0;
    for (size_t a = 0; a < k; ++a) {
      for (size_t b = a + 1; b < k; ++b) distinctness_sum += jaccard_distance(edge_sets[a], edge_sets[b]);
    }
    // The number of unordered pairs visited above: k = 3 gives 3, so the result is the mean
    // distance per pair.
    const double pairs = static_cast<double>(k) * static_cast<double>(k - 1) / 2.0;
    fiber.path_diversity = clamp01(distinctness_sum / pairs);
  }
  return fiber;
}

}  // namespace

const char* fiber_path_role_name(FiberPathRole role) {
  switch (role) {
    case FiberPathRole::support:
      return "support";
    case FiberPathRole::opposition:
      return "opposition";
    case FiberPathRole::noise:
      return "noise";
    // Also catches values outside the enum, so the caller gets a usable name for any role.
    default:
      return "unknown";
  }
}

FiberBundle FiberBundleBuilder::build(const BundleSet& set) const {
  FiberBundle bundle;
  bundle.format_version = 2;
  bundle.snapshot_version = set.snapshot_version;
  bundle.warnings = set.warnings;
  bundle.visited_states = set.visited_states;
  bundle.truncated = set.truncated;

  // Sort pointers rather than copies of the roots; equal root ids keep their
  // order and each still gives its own fiber.
  std::vector<const RootBundle*> roots;
  roots.reserve(set.roots.size());
  for (const RootBundle& root : set.roots) roots.push_back(&root);
  std::stable_sort(roots.begin(), roots.end(), [](const RootBundle* a, const RootBundle* b) {
    return a->root_node < b->root_node;
  });
  bundle.targets.reserve(roots.size());
  for (const RootBundle* root : roots) bundle.targets.push_back(build_fiber(*root));

  // Taken last, when the targets and all copied fields are in place; a change made to the bundle
  // after this line would not be reflected in the hash.
  bundle.bundle_hash = hash(bundle);
  return bundle;
}

}  // namespace velora
