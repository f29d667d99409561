// The epistemic controller's target listing and the admissibility of the
// primary target's evidence.
#include "runtime/epistemic_control.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/epistemic_control_internal.h"

namespace velora {

using epistemic_ranking::Candidate;
using epistemic_ranking::TargetCandidate;

namespace {

constexpr char kNoSupportCandidate[] = "no independent support candidate is available";
constexpr char kFewFamilies[] =
    "the selected target has fewer than two independent evidence families";
constexpr char kMaterialContradiction[] = "material contradiction blocks resolution";
constexpr char kNoiseQuarantined[] = "retrieval noise was quarantined from positive support";
constexpr char kWeakCompleteness[] = "critical-path completeness remains weak";
constexpr char kNotVerified[] =
    "semantic correctness of the selected target has not been externally verified";
constexpr char kContradicted[] = "semantic verification contradicted the selected target";
constexpr char kEmpiricalProvenance[] = "empirical provenance is below the preferred threshold";

// Fixed floors, independent of the thresholds: admissible evidence needs at
// least this provenance; below these the blockers speak up even when the
// evidence is admissible.
constexpr double kProvenanceFloor = 0.25;
constexpr double kCompletenessPreferred = 0.75;
constexpr double kEmpiricalProvenancePreferred = 0.85;

// The largest opposition among `targets` that reaches `minimum` and that
// `counts` accepts; 0 when there is none.
template <typename Counts>
double strongest_material_opposition(const std::vector<TargetCandidate>& targets, double minimum,
                                     Counts counts) {
  double strongest = 0.0;
  for (const TargetCandidate& target : targets) {
    // An opposition equal to the minimum counts as material. The strict comparison with the
    // running maximum means a target with zero opposition leaves the result at 0, whatever the
    // minimum is.
    if (target.opposition >= minimum && counts(target) && target.opposition > strongest) {
      strongest = target.opposition;
    }
  }
  return strongest;
}

}  // namespace

std::vector<EpistemicTarget> EpistemicController::inspect_targets(const FiberBundle& bundle) const {
  std::vector<EpistemicTarget> listed;
  // The ranking from target_candidates is kept as it stands. A fiber without a support candidate
  // gets no entry, however strong its opposition.
  for (const TargetCandidate& candidate : epistemic_ranking::target_candidates(bundle)) {
    EpistemicTarget target;
    target.target = candidate.target();
    target.support = candidate.support;
    target.opposition = candidate.opposition;
    target.net_belief = candidate.net_belief;
    target.semantic_verification = candidate.semantic_verification;
    target.independent_families = candidate.independent_families;
    target.best_path_score = candidate.best_path_score;
    listed.push_back(target);
  }
  return listed;
}

// Works in stages: choose the primary target, average its support paths, copy the figures of its
// fiber, then derive the flags and blockers from those numbers. Missing evidence shows up as
// default values and blocker texts, not as an error.
EpistemicAdmissibility EpistemicController::assess(const FiberBundle& bundle,
                                                   const StabilityAssessment& /*stability*/,
                                                   QueryMode mode,
                                                   const StabilityThresholds& thresholds) const {
  EpistemicAdmissibility result;
  const std::vector<Candidate> support = epistemic_ranking::support_candidates(bundle);
  const std::vector<TargetCandidate> targets = epistemic_ranking::target_candidates(bundle);
  // The result points into `targets`, so that vector must stay alive and unchanged for the rest of
  // the method.
  const TargetCandidate* primary = epistemic_ranking::select_primary_target(targets, thresholds);
  const double material_min = thresholds.material_opposition_min;

  std::vector<Candidate> evidence;
  const TargetFiber* primary_fiber = nullptr;
  if (primary == nullptr) {
    // A null primary has three causes: no targets, a tie, or a stronger rival under material
    // opposition. This flag singles out the tie. The size test must come first, since the list may
    // hold fewer than two entries.
    result.semantic_tie =
        targets.size() >= 2 && epistemic_ranking::semantic_target_equal(targets[0], targets[1]);
    // Node 0 stands for "no node": only a fiber whose target is node 0 can
    // contribute here.
    evidence = epistemic_ranking::candidates_for_target(support, 0);
    result.max_material_opposition = strongest_material_opposition(
        targets, material_min, [](const TargetCandidate&) { return true; });
  } else {
    evidence = epistemic_ranking::candidates_for_target(support, primary->target());
    for (const TargetFiber& fiber : bundle.targets) {
      if (fiber.target == primary->target()) {
        primary_fiber = &fiber;
        break;
      }
    }
    if (primary_fiber != nullptr) {
      // A target that rests on one family is also opposed by whatever
      // opposes a more strongly supported rival.
      double rival = 0.0;
      if (primary_fiber->independent_families <= 1) {
        // This matters when two rivals share the top support, because select_primary_target then
        // keeps the leader. With a single-family leader at support 0.6 and two rivals at support
        // 0.8 and opposition 0.4, the leader stays primary, and a minimum of 0.3 makes the rivals'
        // 0.4 count against it.
        rival = strongest_material_opposition(
            targets, material_min, [primary](const TargetCandidate& other) {
              return other.target() != primary->target() && other.support > primary->support;
            });
      }
      // The fiber's own opposition enters without the minimum filter, so the field can be nonzero
      // while material_opposition is false, as with 0.2 against a minimum of 0.3.
      result.max_material_opposition = std::max(primary_fiber->max_opposition, rival);
    }
  }
  result.material_opposition = result.max_material_opposition >= material_min;

  // Without evidence the means stay 0 and the verification stays unverified. Skipping the block
  // also avoids dividing zero by zero, which would put NaN into the comparisons below.
  if (!evidence.empty()) {
    double query = 0.0;
    double target = 0.0;
    double completeness = 0.0;
    double provenance = 0.0;
    for (const Candidate& candidate : evidence) {
      query += candidate.path->query_relevance;
      target += candidate.path->target_relevance;
      completeness += candidate.path->critical_path_completeness;
      provenance += candidate.path->provenance;
    }
    // The means are unweighted: query relevances of 0.9 and 0.5 give 0.7, whichever path has the
    // higher score.
    const double n = static_cast<double>(evidence.size());
    result.query_relevance = query / n;
    result.target_relevance = target / n;
    result.critical_path_completeness = completeness / n;
    result.provenance = provenance / n;
    result.semantic_verification = epistemic_ranking::aggregate_verification(evidence);
  }

  // Without a primary fiber the defaults stand: no noise and no multiple families, which in turn
  // sets verification_required and raises the family blocker.
  if (primary_fiber != nullptr) {
    result.retrieval_noise = primary_fiber->noise_ratio;
    result.independent_family_support = primary_fiber->degeneracy;
    result.multiple_families = primary_fiber->independent_families > 1;
  }

  // The minimums and the noise maximum are inclusive. Neither the query mode nor the verification
  // verdict takes part; they show only in the blockers and, for the verdict, in
  // verification_required.
  result.admissible = !evidence.empty() &&
                      result.query_relevance >= thresholds.query_relevance_min &&
                      result.target_relevance >= thresholds.target_relevance_min &&
                      result.critical_path_completeness >= thresholds.completeness_min &&
                      result.provenance >= kProvenanceFloor && !result.material_opposition &&
                      result.retrieval_noise <= thresholds.noise_max;
  // Verified evidence from a single family still requires verification, because either condition
  // is enough.
  result.verification_required =
      result.semantic_verification == SemanticVerification::unverified || !result.multiple_families;

  // converge copies these texts in this order into the residual uncertainty, so reordering the
  // tests changes the answer's output. The tests are independent and several can fire together: a
  // bundle without targets reports missing support, too few families, weak completeness and
  // missing verification.
  std::vector<std::string>& blockers = result.blockers;
  if (evidence.empty()) blockers.push_back(kNoSupportCandidate);
  if (!result.multiple_families) blockers.push_back(kFewFamilies);
  if (result.material_opposition) blockers.push_back(kMaterialContradiction);
  // Reports noise even when it is within noise_max, so admissible evidence can still carry this
  // text.
  if (result.retrieval_noise > 0.0) blockers.push_back(kNoiseQuarantined);
  // A mean completeness of 0.7 is reported here even if it meets completeness_min.
  if (result.critical_path_completeness < kCompletenessPreferred) {
    blockers.push_back(kWeakCompleteness);
  }
  if (result.semantic_verification == SemanticVerification::unverified) {
    blockers.push_back(kNotVerified);
  }
  if (result.semantic_verification == SemanticVerification::contradicted) {
    blockers.push_back(kContradicted);
  }
  // The preferred level is far above the admissibility floor: in empirical mode a mean provenance
  // of 0.5 passes the floor of 0.25 but is still reported.
  if (mode == QueryMode::empirical && result.provenance < kEmpiricalProvenancePreferred) {
    blockers.push_back(kEmpiricalProvenance);
  }
  return result;
}

EpistemicAdmissibility EpistemicController::assess(const FiberBundle& bundle,
                                                   const StabilityAssessment& stability,
                                                   QueryMode mode) const {
  return assess(bundle, stability, mode, StabilityThresholds());
}

}  // namespace velora
