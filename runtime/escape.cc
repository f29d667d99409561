// Corrective escape planning: a fixed table of triggers read off the
// stability assessment, each adding one or two corrective tasks.

#include "runtime/escape.h"

#include <algorithm>

namespace velora {

namespace {

const char* instruction_for(EscapeAction action) {
  switch (action) {
    case EscapeAction::reopen_minority_explanation:
      return "reopen a relevant minority explanation without rewarding noise";
    case EscapeAction::seek_discriminating_evidence:
      return "seek discriminating evidence for the strongest material opposition";
    case EscapeAction::find_valid_time_evidence:
      return "find evidence valid at the requested query time";
    case EscapeAction::new_evidence_family:
      return "search for a new evidence family with independent ancestry";
    case EscapeAction::define_discriminating_test:
      return "define a test that can resolve the competing explanations";
    case EscapeAction::retrieve_missing_critical_edge:
      return "retrieve the missing critical edge rather than widening all paths";
    case EscapeAction::quarantine_irrelevant_paths:
      return "quarantine irrelevant paths before any wider search";
    case EscapeAction::external_verification:
      return "obtain an external verifier result before final resolution";
    case EscapeAction::labelled_analogy:
      return "explore a labelled analogy without treating it as empirical support";
    case EscapeAction::human_review:
      return "available evidence remains outside the governed admissibility set";
  }
  return "";
}

// Adds a task for `action` unless the plan already has one.
void add_task(EscapePlan* plan, EscapeAction action, uint32_t target) {
  const bool present = std::any_of(plan->tasks.begin(), plan->tasks.end(),
                                   [action](const EscapeTask& t) { return t.action == action; });
  if (present) return;
  plan->tasks.push_back(EscapeTask{action, target, instruction_for(action)});
}

}  // namespace

// The comparisons are written so that a NaN field makes each of them false:
// an undefined measurement never asks for a corrective action.
EscapePlan CorrectiveEscape::plan(const FiberBundle& bundle, const StabilityAssessment& a,
                                  QueryMode mode) const {
  EscapePlan plan;
  const uint32_t target = bundle.targets.empty() ? 0 : bundle.targets.front().target;

  if (a.retrieval_noise > 0.0) {
    add_task(&plan, EscapeAction::quarantine_irrelevant_paths, target);
  }
  if (a.material_contradiction > 0.0) {
    add_task(&plan, EscapeAction::seek_discriminating_evidence, target);
    add_task(&plan, EscapeAction::define_discriminating_test, target);
  }
  if (a.critical_path_completeness < 0.75 || a.missing_evidence > 0.0) {
    add_task(&plan, EscapeAction::retrieve_missing_critical_edge, target);
  }
  if (a.independent_family_support < 0.75) {
    add_task(&plan, EscapeAction::new_evidence_family, target);
  }
  if (a.temporal_consistency < 1.0) {
    add_task(&plan, EscapeAction::find_valid_time_evidence, target);
  }
  // A dominant pattern is only worth reopening when the retrieval is clean;
  // with noise present the minority may be the noise itself.
  if (a.pattern_lock > 0.55 && a.retrieval_noise == 0.0) {
    add_task(&plan, EscapeAction::reopen_minority_explanation, target);
  }
  if (a.semantic_verification_required) {
    add_task(&plan, EscapeAction::external_verification, target);
  }
  if (mode == QueryMode::theoretical && a.path_diversity < 0.5) {
    add_task(&plan, EscapeAction::labelled_analogy, target);
  }
  if (a.abstain || a.lyapunov_energy > 0.7) {
    add_task(&plan, EscapeAction::human_review, target);
    plan.human_review_required = true;
  }

  plan.no_escape = plan.tasks.empty();
  return plan;
}

}  // namespace velora
