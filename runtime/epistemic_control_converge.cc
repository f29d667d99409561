// The epistemic controller's answer: the operative target, its selected
// support paths, why every other path was left out, and what remains
// uncertain.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/epistemic_control.h"
#include "runtime/epistemic_control_internal.h"

namespace velora {

using epistemic_ranking::Candidate;
using epistemic_ranking::TargetCandidate;

namespace {

constexpr char kNoSupportPath[] = "no support-eligible FiberBundle path exists";
constexpr char kNoSelection[] = "no target earned an operative selection";
constexpr char kAttenuated[] =
    "target-level belief strength is attenuated by independent opposition";
constexpr char kUnstable[] = "reasoning dynamics have not reached the practical stability set";
constexpr char kNotAdmissible[] = "candidate evidence is not admissible for final resolution";

constexpr char kAlternativeTarget[] = "alternative target retained outside the selected view";
constexpr char kSelected[] = "selected independent FiberBundle support representative";
constexpr char kPathLimit[] = "bounded convergence path limit";
constexpr char kNoiseQuarantined[] = "irrelevant path quarantined from convergence";
constexpr char kOppositionRetained[] = "opposition path retained for contestation";

// An answer needs at least this much support, however low the caller sets
// its minimum confidence.
constexpr double kAnswerSupportFloor = 0.05;

}  // namespace

// Ranks the bundle again instead of taking the primary target from `admissibility`, so both calls
// need the same bundle and thresholds to speak about the same target.
ConvergedAnswer EpistemicController::converge(const FiberBundle& bundle,
                                              const EpistemicAdmissibility& admissibility,
                                              const StabilityAssessment& stability,
                                              const DialecticOptions& options,
                                              const StabilityThresholds& thresholds) const {
  ConvergedAnswer answer;
  const std::vector<Candidate> support = epistemic_ranking::support_candidates(bundle);
  const std::vector<TargetCandidate> targets = epistemic_ranking::target_candidates(bundle);
  // This return and the next come before any path is sorted into selected or discarded, and before
  // the blockers are copied. The answer then carries a single uncertainty text.
  if (support.empty() || targets.empty()) {
    answer.residual_uncertainty.push_back(kNoSupportPath);
    return answer;
  }
  const TargetCandidate* primary = epistemic_ranking::select_primary_target(targets, thresholds);
  // Targets exist here, but the first two tie or a clearly stronger rival is materially opposed.
  if (primary == nullptr) {
    answer.residual_uncertainty.push_back(kNoSelection);
    return answer;
  }
  const uint32_t target = primary->target();
  const std::vector<Candidate> own = epistemic_ranking::candidates_for_target(support, target);

  answer.primary_node = target;
  // Confidence is support after opposition, while has_answer below tests support alone. Support
  // 0.8 with opposition 0.5 gives confidence 0.4; with a minimum confidence of 0.6 the bar is 0.3,
  // so there is still an answer.
  answer.confidence = primary->net_belief;
  answer.has_answer =
      primary->support >= std::max(kAnswerSupportFloor, 0.5 * options.minimum_confidence);
  // A ranked target always has candidates; the guard only keeps an
  // inconsistent bundle from being read out of range.
  answer.false_promotion_risk = !own.empty() && own.front().path->contains_hypothetical ? 1.0 : 0.0;
  if (primary->opposition > 0.0) answer.residual_uncertainty.push_back(kAttenuated);

  // The set merges edges shared by several selected paths and yields them in ascending order:
  // paths with edges 7, 3 and 3, 9 give 3, 7, 9.
  std::set<uint32_t> edges;
  uint64_t selected = 0;
  // Candidates arrive best first, so the path limit keeps the strongest ones. With a limit of 2
  // and three candidates for the primary target, the weakest is discarded; a limit of 0 selects
  // none.
  for (const Candidate& candidate : support) {
    const uint32_t candidate_target = candidate.fiber->target;
    if (candidate_target != target) {
      answer.discarded_paths.push_back(
          {candidate_target, candidate.path_index, kAlternativeTarget});
    } else if (selected < options.max_selected_paths) {
      answer.selected_paths.push_back({target, candidate.path_index, kSelected});
      // Edges are taken from selected paths only, so a path cut by the limit adds no evidence
      // edge.
      edges.insert(candidate.path->edges.begin(), candidate.path->edges.end());
      ++selected;
    } else {
      answer.discarded_paths.push_back({target, candidate.path_index, kPathLimit});
    }
  }

  // Noise and opposition paths are gathered from all fibers, including those of other targets.
  // They follow the discarded support candidates, in bundle order, with the index counted within
  // their own fiber.
  for (const TargetFiber& fiber : bundle.targets) {
    for (uint64_t i = 0; i < fiber.paths.size(); ++i) {
      const FiberPathRole role = fiber.paths[i].role;
      if (role == FiberPathRole::noise) {
        answer.discarded_paths.push_back({fiber.target, i, kNoiseQuarantined});
      } else if (role == FiberPathRole::opposition) {
        answer.discarded_paths.push_back({fiber.target, i, kOppositionRetained});
      }
    }
  }

  answer.evidence_edges.assign(edges.begin(), edges.end());
  // The order is fixed: attenuation first, then the blockers, then instability and
  // inadmissibility.
  answer.residual_uncertainty.insert(answer.residual_uncertainty.end(),
                                     admissibility.blockers.begin(), admissibility.blockers.end());
  // Instability adds a text but does not withdraw the answer or lower its confidence; the same
  // holds for inadmissible evidence below.
  if (!stability.stable) answer.residual_uncertainty.push_back(kUnstable);
  if (!admissibility.admissible) answer.residual_uncertainty.push_back(kNotAdmissible);
  return answer;
}

}  // namespace velora
