// The epistemic controller: decides which causal target of a fiber bundle
// the governed runtime may treat as its operative answer, how strongly the
// evidence supports and opposes each target, whether the chosen target's
// evidence is admissible for a final resolution, and what the answer and its
// opposition look like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/fiber_bundle.h"
#include "runtime/stability_critic.h"
#include "storage/db.h"

namespace velora {

// One ranked causal target, as inspect_targets lists it.
struct EpistemicTarget {
  // The fiber's target node.
  uint32_t target = 0;
  // Noisy-or of the strengths of the target's independent support paths.
  double support = 0.0;
  // Noisy-or of the strengths of its eligible opposition representatives.
  double opposition = 0.0;
  // support * (1 - opposition).
  double net_belief = 0.0;
  // Aggregated over the support paths: contradicted, else verified, else
  // inconclusive, else unverified.
  SemanticVerification semantic_verification = SemanticVerification::unverified;
  uint64_t independent_families = 0;
  // Strongest support path, never below 0.
  double best_path_score = 0.0;
};

// The admissibility of the primary target's evidence.
struct EpistemicAdmissibility {
  // Means over the primary target's support paths.
  double query_relevance = 0.0;
  double target_relevance = 0.0;
  double critical_path_completeness = 0.0;
  double provenance = 0.0;
  // The primary fiber's degeneracy.
  double independent_family_support = 0.0;
  // The primary fiber's noise ratio.
  double retrieval_noise = 0.0;
  // Strongest opposition considered against the primary target.
  double max_material_opposition = 0.0;
  // Every admissibility test passes.
  bool admissible = false;
  // max_material_opposition reaches the material opposition minimum.
  bool material_opposition = false;
  // The two best targets are indistinguishable.
  bool semantic_tie = false;
  // The primary fiber has more than one independent family.
  bool multiple_families = false;
  // The evidence is unverified or has fewer than two families.
  bool verification_required = true;
  SemanticVerification semantic_verification = SemanticVerification::unverified;
  // Fixed texts, in a fixed order.
  std::vector<std::string> blockers;
};

// Stateless: every operation is const and pure, and any number of threads
// may call any of them at once, also on the same bundle. Options are used as
// given; callers bound them first if they need to.
class EpistemicController {
 public:
  // The targets that have independent support, best first.
  std::vector<EpistemicTarget> inspect_targets(const FiberBundle& bundle) const;

  // The admissibility of the primary target's evidence. `stability` takes no
  // part in the result. Never fails.
  EpistemicAdmissibility assess(const FiberBundle& bundle, const StabilityAssessment& stability,
                                QueryMode mode, const StabilityThresholds& thresholds) const;
  // The same with default thresholds.
  EpistemicAdmissibility assess(const FiberBundle& bundle, const StabilityAssessment& stability,
                                QueryMode mode) const;

  // The answer: the operative target, its best support paths, why every
  // other path was left out, the evidence edges and the residual
  // uncertainty. Expects the admissibility that assess computed for the same
  // bundle and thresholds. Never fails.
  ConvergedAnswer converge(const FiberBundle& bundle, const EpistemicAdmissibility& admissibility,
                           const StabilityAssessment& stability, const DialecticOptions& options,
                           const StabilityThresholds& thresholds) const;

  // The opposition to `answer`: one challenge and one falsification question
  // per eligible opposition group, whether a re-expansion is warranted and
  // from which nodes, and a corroboration request when the answer rests on a
  // single evidence family. `stability` takes no part in the result. Never
  // fails.
  OppositionReport oppose(const FiberBundle& bundle, const ConvergedAnswer& answer,
                          const EpistemicAdmissibility& admissibility,
                          const StabilityAssessment& stability,
                          const DialecticOptions& options) const;
};

}  // namespace velora
