// The epistemic controller's opposition: challenges and falsification
// questions for every eligible opposition group, the strength of the
// opposition, where a re-expansion should start, and whether the answer
// needs independent corroboration.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/epistemic_control.h"
#include "runtime/epistemic_control_internal.h"

namespace velora {

namespace {

constexpr char kClaimPrefix[] = "material opposition challenges target ";
constexpr char kQuestionPrefix[] = "What independently sourced observation discriminates target ";
constexpr char kQuestionSuffix[] = " from its opposition?";
constexpr char kCorroborationRequest[] =
    "Which new evidence family could independently corroborate the selected answer?";

}  // namespace

OppositionReport EpistemicController::oppose(const FiberBundle& bundle,
                                             const ConvergedAnswer& answer,
                                             const EpistemicAdmissibility& admissibility,
                                             const StabilityAssessment& /*stability*/,
                                             const DialecticOptions& options) const {
  OppositionReport report;
  double strongest = 0.0;
  double against_primary = 0.0;
  std::set<uint32_t> challenged;
  std::set<uint32_t> reopen;

  for (const TargetFiber& fiber : bundle.targets) {
    for (const EvidenceCorrelationGroup& group : fiber.correlation_groups) {
      if (group.role != FiberPathRole::opposition) continue;
      const FiberPath* representative = epistemic_ranking::representative_path(fiber, group);
      if (representative == nullptr || !representative->opposition_eligible) continue;

      // Every eligible group raises its challenge, however weak: whether it
      // is material is decided on the strongest one below.
      const double strength = epistemic_ranking::path_strength(*representative);
      strongest = std::max(strongest, strength);
      if (answer.has_answer && answer.primary_node == fiber.target) {
        against_primary = std::max(against_primary, strength);
      }

      const std::string target = std::to_string(fiber.target);
      challenged.insert(fiber.target);
      report.challenged_claims.push_back(kClaimPrefix + target);
      report.falsification_questions.push_back(kQuestionPrefix + target + kQuestionSuffix);
      reopen.insert(fiber.target);
      // Anchor 0 stands for "no node" and never seeds a re-expansion.
      if (representative->anchor != 0) reopen.insert(representative->anchor);
    }
  }

  report.opposition_score = std::max(admissibility.max_material_opposition, strongest);
  report.primary_opposition =
      answer.has_answer ? std::max(admissibility.max_material_opposition, against_primary) : 0.0;
  report.challenged_targets.assign(challenged.begin(), challenged.end());
  report.material_opposition =
      !report.challenged_claims.empty() && report.opposition_score >= options.reexpansion_threshold;
  if (!admissibility.multiple_families && answer.has_answer) {
    report.corroboration_required = true;
    report.corroboration_requests.push_back(kCorroborationRequest);
  }
  report.reopen_nodes.assign(reopen.begin(), reopen.end());
  report.requests_reexpansion = report.material_opposition && !report.reopen_nodes.empty();
  return report;
}

}  // namespace velora
