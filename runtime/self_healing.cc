// Self-healing planning: explanations, the opposition's questions, and
// repair steps chosen by a fixed table of triggers, topped up from the
// corrective escape plan.

#include "runtime/self_healing.h"
#include "storage/numeric.h"

#include <algorithm>
#include <charconv>

namespace velora {

namespace {

// The switch has no default case, so a compiler that warns about unhandled enumerators can point
// out a new action that still lacks a text.
const char* instruction_for(SafeRepairAction action) {
  switch (action) {
    case SafeRepairAction::retain_minority_paths:
      return "retain relevant minority paths before convergence";
    case SafeRepairAction::request_source_evidence:
      return "request source evidence for unsupported or incomplete critical edges";
    case SafeRepairAction::preserve_contested:
      return "preserve the conclusion as contested until discriminating evidence arrives";
    case SafeRepairAction::rerun_at_validity_window:
      return "rerun retrieval at the requested validity window";
    case SafeRepairAction::independent_test:
      return "execute or request an independent test that reduces the dominant epistemic error "
             "coordinate";
    case SafeRepairAction::quarantine_irrelevant_paths:
      return "quarantine irrelevant paths before any wider retrieval";
    case SafeRepairAction::external_semantic_verification:
      return "obtain external semantic verification before final resolution";
    case SafeRepairAction::stop_abstain:
      return "stop rather than converting missing evidence into a fluent answer";
  }
  // Reached only by a value without an enumerator, such as 3; a step built from it would carry an
  // empty instruction.
  return "";
}

bool has_step(const SelfHealingPlan& plan, SafeRepairAction action) {
  return std::any_of(plan.steps.begin(), plan.steps.end(),
                     [action](const SafeRepairStep& s) { return s.action == action; });
}

// The first request for an action wins, and a later one is dropped together with its wording. This
// keeps the plan to one step per action and makes the order of the calls in plan() significant.
void add_step(SelfHealingPlan* plan, SafeRepairAction action, const std::string& instruction) {
  if (has_step(*plan, action)) return;
  plan->steps.push_back(SafeRepairStep{action, instruction});
}

void add_step(SelfHealingPlan* plan, SafeRepairAction action) {
  add_step(plan, action, instruction_for(action));
}

using numeric::append_fixed6;

std::string lyapunov_line(const StabilityAssessment& a) {
  std::string line = "Lyapunov energy=";
  append_fixed6(&line, a.lyapunov_energy);
  line += ", state_norm=";
  append_fixed6(&line, a.lyapunov_state_norm);
  return line;
}

}  // namespace

// The comparisons are written so that a NaN value makes each of them false:
// an undefined measurement never asks for a repair.
SelfHealingPlan RecursiveSelfHealingController::plan(const StabilityAssessment& a,
                                                     const OppositionReport& opposition,
                                                     const EscapePlan& escape) const {
  SelfHealingPlan plan;
  plan.reasons = a.reasons;
  // Appended even when the assessment gave no reasons, so a plan's reasons are never empty.
  plan.reasons.push_back(lyapunov_line(a));
  plan.challenged_claims = opposition.challenged_claims;
  plan.discovery_questions = opposition.falsification_questions;

  if (a.pattern_lock > 0.55 || a.path_diversity < 0.25) {
    add_step(&plan, SafeRepairAction::retain_minority_paths);
  }
  // In an assessment from LyapunovCritic::assess, missing_evidence already contains 1 -
  // completeness, so a mean completeness of 0.9 gives at least 0.1 and fires this step by itself.
  if (a.missing_evidence > 0.0 || a.provenance < 0.75 || a.critical_path_completeness < 0.75) {
    add_step(&plan, SafeRepairAction::request_source_evidence);
  }
  if (a.material_contradiction > 0.0 || a.contradiction > 0.0 ||
      opposition.opposition_score >= 0.5) {
    add_step(&plan, SafeRepairAction::preserve_contested);
  }
  // Anything short of full consistency fires: nine paths at 1.0 and one at 0.9 average 0.99, which
  // is enough.
  if (a.temporal_consistency < 1.0) {
    add_step(&plan, SafeRepairAction::rerun_at_validity_window);
  }
  // The goal flag defaults to false, so the early assessments of a bundle without targets or
  // support get this step even when the opposition asked no question.
  if (!opposition.falsification_questions.empty() || !a.lyapunov_goal_reached) {
    add_step(&plan, SafeRepairAction::independent_test);
  }
  if (a.retrieval_noise > 0.0) {
    add_step(&plan, SafeRepairAction::quarantine_irrelevant_paths);
  }
  // The flag defaults to true and the critic's set_flags sets it again, so assessments from the
  // critic bring this step in the table's wording.
  if (a.semantic_verification_required) {
    add_step(&plan, SafeRepairAction::external_semantic_verification);
  }
  if (a.abstain) {
    add_step(&plan, SafeRepairAction::stop_abstain);
  }

  // The escape plan may ask for quarantine or verification that the
  // assessment alone did not; such steps keep the escape task's wording.
  for (const EscapeTask& task : escape.tasks) {
    // Human review becomes a flag because SafeRepairAction has no value for it. Actions other than
    // these three add nothing to the plan.
    switch (task.action) {
      case EscapeAction::human_review:
        plan.human_review_required = true;
        break;
      case EscapeAction::quarantine_irrelevant_paths:
        // Changes nothing when the retrieval_noise test above already added the step; among
        // several such tasks the first one's wording stays.
        add_step(&plan, SafeRepairAction::quarantine_irrelevant_paths, task.instruction);
        break;
      case EscapeAction::external_verification:
        add_step(&plan, SafeRepairAction::external_semantic_verification, task.instruction);
        break;
      default:
        break;
    }
  }

  plan.rerun_required = a.rerun_required || opposition.requests_reexpansion;
  return plan;
}

}  // namespace velora
