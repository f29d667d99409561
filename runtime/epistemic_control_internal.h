// The ranking machinery shared by the sources of the epistemic controller:
// scored support paths, ranked targets and the choice of the primary target.
// Not part of the public interface: only runtime/epistemic_control*.cc
// include this file. The names live in their own namespace so that generic
// ones like Candidate can never meet another unit's at link time.
#pragma once

#include <cstdint>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/fiber_bundle.h"
#include "runtime/stability_critic.h"

namespace velora {
namespace epistemic_ranking {

// One scored support path. Points into the bundle, which must outlive it.
struct Candidate {
  const TargetFiber* fiber = nullptr;
  const FiberPath* path = nullptr;
  // Index of the path in the fiber's paths (not in any root's paths).
  uint64_t path_index = 0;
  // The path strength.
  double score = 0.0;
};

// One ranked causal target. Points into the bundle, which must outlive it.
struct TargetCandidate {
  // The target node is fiber->target.
  const TargetFiber* fiber = nullptr;
  double support = 0.0;
  double opposition = 0.0;
  double net_belief = 0.0;
  SemanticVerification semantic_verification = SemanticVerification::unverified;
  uint64_t independent_families = 0;
  double best_path_score = 0.0;

  uint32_t target() const { return fiber->target; }
};

// clamp01 of score * query_relevance * target_relevance *
// critical_path_completeness * provenance, multiplied in that order.
double path_strength(const FiberPath& path);

// The first path of `fiber`, in path order, whose fingerprint is the group's
// representative; null when there is none.
const FiberPath* representative_path(const TargetFiber& fiber,
                                     const EvidenceCorrelationGroup& group);

// Contradicted when any path is contradicted; else verified when any is
// verified; else inconclusive when any is inconclusive; else unverified.
SemanticVerification aggregate_verification(const std::vector<Candidate>& candidates);

// The representatives of every fiber's independent support groups that are
// support-eligible, best first: higher score, then lower target, then lower
// fingerprint.
std::vector<Candidate> support_candidates(const FiberBundle& bundle);

// One entry per fiber that has support candidates, best first: higher net
// belief, higher verification rank, more independent families, higher best
// path score, lower target.
std::vector<TargetCandidate> target_candidates(const FiberBundle& bundle);

// Whether two targets are indistinguishable on every ranking key.
bool semantic_target_equal(const TargetCandidate& a, const TargetCandidate& b);

// The primary target among ranked `targets`: null on a semantic tie between
// the first two, and when a stronger-supported rival is materially opposed.
const TargetCandidate* select_primary_target(const std::vector<TargetCandidate>& targets,
                                             const StabilityThresholds& thresholds);

// The candidates of `target`, in their ranked order.
std::vector<Candidate> candidates_for_target(const std::vector<Candidate>& candidates,
                                             uint32_t target);

}  // namespace epistemic_ranking
}  // namespace velora
