// Ranking the support paths and causal targets of a fiber bundle, and
// choosing the primary target among them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "runtime/epistemic_control_internal.h"
#include "reasoning/insertion_rank.h"
#include "storage/numeric.h"

namespace velora {
namespace epistemic_ranking {

namespace {

using numeric::clamp01;

// Relative tolerance with an absolute floor, for values that may be tiny.
bool near_equal(double x, double y) {
  // The relative part takes over once the larger magnitude exceeds 0.001. For 0.5 and 0.5000004
  // the difference of 4e-7 is within the tolerance of about 5e-7, so they count as equal. A NaN
  // compares unequal, even to itself.
  return std::fabs(x - y) <= std::max(1e-9, 1e-6 * std::max(std::fabs(x), std::fabs(y)));
}

// 1 - product of (1 - v): the chance that at least one independent piece of
// evidence holds. A value above 1 makes the result certain; negative values
// and NaN carry no evidence and are skipped.
double noisy_or(const std::vector<double>& values) {
  // `p` is the chance that no piece of evidence holds. Values 0.5 and 0.4 leave 0.5 * 0.6 = 0.3,
  // so the result is 0.7. An empty list leaves 1 and gives 0.
  double p = 1.0;
  for (double v : values) {
    if (v > 1.0) {
      p = 0.0;
    } else if (v >= 0.0) {
      p *= 1.0 - v;
    }
  }
  return clamp01(1.0 - p);
}

// Higher is better. Inconclusive ranks above unverified, and contradicted ranks last.
int verification_rank(SemanticVerification verification) {
  switch (verification) {
    case SemanticVerification::verified:
      return 3;
    case SemanticVerification::inconclusive:
      return 2;
    case SemanticVerification::unverified:
      return 1;
    case SemanticVerification::contradicted:
      return 0;
  }
  // Reached only by a value outside the enumerators, which then ranks like contradicted.
  return 0;
}

// Comparing with > and < lets equal scores fall through to the target and the fingerprint, so the
// order of ties does not depend on the order of the bundle.
bool candidate_ahead(const Candidate& a, const Candidate& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  if (a.fiber->target != b.fiber->target) return a.fiber->target < b.fiber->target;
  return a.path->fingerprint < b.path->fingerprint;
}

// These comparisons are exact, while semantic_target_equal allows a tolerance. Two targets can
// therefore have a definite order here and still count as a tie when the primary is chosen.
bool target_ahead(const TargetCandidate& a, const TargetCandidate& b) {
  if (a.net_belief > b.net_belief) return true;
  if (a.net_belief < b.net_belief) return false;
  const int rank_a = verification_rank(a.semantic_verification);
  const int rank_b = verification_rank(b.semantic_verification);
  if (rank_a != rank_b) return rank_a > rank_b;
  if (a.independent_families != b.independent_families) {
    return a.independent_families > b.independent_families;
  }
  if (a.best_path_score > b.best_path_score) return true;
  if (a.best_path_score < b.best_path_score) return false;
  return a.target() < b.target();
}

}  // namespace

// One factor of 0 removes the path's strength entirely. Score 0.9, relevances 0.8 and 0.9,
// completeness 1.0 and provenance 0.5 give 0.324.
double path_strength(const FiberPath& path) {
  return clamp01(path.score * path.query_relevance * path.target_relevance *
                 path.critical_path_completeness * path.provenance);
}

const FiberPath* representative_path(const TargetFiber& fiber,
                                     const EvidenceCorrelationGroup& group) {
  // The returned pointer refers to the fiber's own storage and is valid only as long as that stays
  // unchanged.
  for (const FiberPath& path : fiber.paths) {
    if (path.fingerprint == group.representative) return &path;
  }
  return nullptr;
}

SemanticVerification aggregate_verification(const std::vector<Candidate>& candidates) {
  bool verified = false;
  bool inconclusive = false;
  for (const Candidate& candidate : candidates) {
    switch (candidate.path->semantic_verification) {
      case SemanticVerification::contradicted:
        // One contradicted path outweighs any number of verified ones, so the remaining paths need
        // no look.
        return SemanticVerification::contradicted;
      case SemanticVerification::verified:
        verified = true;
        break;
      case SemanticVerification::inconclusive:
        inconclusive = true;
        break;
      case SemanticVerification::unverified:
        break;
    }
  }
  if (verified) return SemanticVerification::verified;
  if (inconclusive) return SemanticVerification::inconclusive;
  // Also the result for an empty list.
  return SemanticVerification::unverified;
}

std::vector<Candidate> support_candidates(const FiberBundle& bundle) {
  std::vector<Candidate> candidates;
  for (const TargetFiber& fiber : bundle.targets) {
    // Only one path per independent family may speak for the target, so
    // correlated evidence counts once.
    std::set<uint64_t> representatives;
    for (const EvidenceCorrelationGroup& group : fiber.correlation_groups) {
      if (group.role == FiberPathRole::support && group.independent_support) {
        representatives.insert(group.representative);
      }
    }
    // Without an independent support group the fiber contributes no candidate, and so
    // target_candidates leaves it out as well.
    if (representatives.empty()) continue;
    for (size_t i = 0; i < fiber.paths.size(); ++i) {
      const FiberPath& path = fiber.paths[i];
      if (path.support_eligible && representatives.count(path.fingerprint) > 0) {
        // The index is the position in fiber.paths, which converge reports for selected and
        // discarded paths.
        candidates.push_back(Candidate{&fiber, &path, i, path_strength(path)});
      }
    }
  }
  insertion_rank(&candidates, candidate_ahead);
  return candidates;
}

std::vector<TargetCandidate> target_candidates(const FiberBundle& bundle) {
  std::vector<TargetCandidate> targets;
  const std::vector<Candidate> candidates = support_candidates(bundle);
  if (candidates.empty()) return targets;
  for (const TargetFiber& fiber : bundle.targets) {
    // The filter keeps the ranked order, and a fiber left with nothing is skipped, so every listed
    // target has support behind it.
    const std::vector<Candidate> own = candidates_for_target(candidates, fiber.target);
    if (own.empty()) continue;

    TargetCandidate target;
    target.fiber = &fiber;
    std::vector<double> support_scores;
    for (const Candidate& candidate : own) {
      support_scores.push_back(candidate.score);
      if (candidate.score > target.best_path_score) target.best_path_score = candidate.score;
    }
    target.support = noisy_or(support_scores);

    std::vector<double> opposition_scores;
    // Opposition is read from one representative per group, using the same role and eligibility
    // tests as oppose. Unlike support, it does not ask for the group's independence flag.
    for (const EvidenceCorrelationGroup& group : fiber.correlation_groups) {
      if (group.role != FiberPathRole::opposition) continue;
      const FiberPath* representative = representative_path(fiber, group);
      if (representative != nullptr && representative->opposition_eligible) {
        opposition_scores.push_back(path_strength(*representative));
      }
    }
    target.opposition = noisy_or(opposition_scores);

    // Opposition scales support down instead of being subtracted: support 0.7 with opposition 0.5
    // leaves 0.35.
    target.net_belief = target.support * (1.0 - target.opposition);
    target.semantic_verification = aggregate_verification(own);
    // Taken from the fiber as given, not counted from the candidates above.
    target.independent_families = fiber.independent_families;
    targets.push_back(target);
  }
  insertion_rank(&targets, target_ahead);
  return targets;
}

// The target node is left out on purpose, since it would tell any two distinct targets apart.
// Scores may differ within the tolerance, but the verification and the family count must match
// exactly.
bool semantic_target_equal(const TargetCandidate& a, const TargetCandidate& b) {
  return near_equal(a.net_belief, b.net_belief) && near_equal(a.support, b.support) &&
         near_equal(a.opposition, b.opposition) &&
         a.semantic_verification == b.semantic_verification &&
         a.independent_families == b.independent_families &&
         near_equal(a.best_path_score, b.best_path_score);
}

// Starts from the leader by net belief and then checks whether another target has clearly stronger
// support. The result points into `targets`.
const TargetCandidate* select_primary_target(const std::vector<TargetCandidate>& targets,
                                             const StabilityThresholds& thresholds) {
  if (targets.empty()) return nullptr;
  const TargetCandidate& leader = targets[0];
  if (targets.size() >= 2 && semantic_target_equal(leader, targets[1])) return nullptr;

  // The target with clearly the strongest support; `near` records that
  // another target comes within tolerance of it, so it is not clearly ahead.
  const TargetCandidate* best = &leader;
  bool near = false;
  for (size_t i = 1; i < targets.size(); ++i) {
    const TargetCandidate& p = targets[i];
    const double tolerance =
        std::max(1e-9, 1e-6 * std::max(std::fabs(best->support), std::fabs(p.support)));
    if (p.support > best->support + tolerance) {
      best = &p;
      // An earlier near match was measured against the previous best, so it says nothing about the
      // new one.
      near = false;
    } else if (std::fabs(p.support - best->support) <= tolerance) {
      near = true;
    }
  }

  // A leader that rests on a single family yields to a rival with clearly
  // stronger support; a materially opposed rival leaves neither standing.
  const bool rival = best->target() != leader.target() && !near && best->support > leader.support &&
                     leader.independent_families <= 1;
  // Take a single-family leader with support 0.5 and no opposition, and a rival with support 0.7
  // and opposition 0.4, hence net belief 0.42. A material minimum of 0.45 selects the rival; a
  // minimum of 0.3 selects no target.
  if (rival) {
    return best->opposition < thresholds.material_opposition_min ? best : nullptr;
  }
  return &leader;
}

std::vector<Candidate> candidates_for_target(const std::vector<Candidate>& candidates,
                                             uint32_t target) {
  std::vector<Candidate> own;
  // Keeping the incoming order matters: converge reads the first element as the target's strongest
  // path.
  for (const Candidate& candidate : candidates) {
    if (candidate.fiber->target == target) own.push_back(candidate);
  }
  return own;
}

}  // namespace epistemic_ranking
}  // namespace velora
