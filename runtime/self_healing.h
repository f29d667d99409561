// Self-healing planner: turns the diagnosis of a governed run (stability
// assessment, opposition report, escape plan) into safe, non-destructive
// repair advice, plus whether the retrieval should be rerun and whether a
// human must review the result. Nothing here writes to storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "runtime/escape.h"
#include "runtime/stability_critic.h"

namespace velora {

// Value 3 is never produced.
enum class SafeRepairAction : uint8_t {
  retain_minority_paths = 0,
  request_source_evidence = 1,
  preserve_contested = 2,
  rerun_at_validity_window = 4,
  independent_test = 5,
  quarantine_irrelevant_paths = 6,
  external_semantic_verification = 7,
  stop_abstain = 8,
};

struct SafeRepairStep {
  SafeRepairAction action = SafeRepairAction::retain_minority_paths;
  std::string instruction;
};

struct SelfHealingPlan {
  // The assessment's reasons, then one line with the Lyapunov energy and
  // state norm.
  std::vector<std::string> reasons;
  // Copied from the opposition report.
  std::vector<std::string> challenged_claims;
  // At most one step per action, in the order their triggers are checked.
  std::vector<SafeRepairStep> steps;
  // The opposition report's falsification questions.
  std::vector<std::string> discovery_questions;
  bool rerun_required = false;
  // The escape plan asked for human review.
  bool human_review_required = false;
};

// Stateless; any number of threads may plan at once.
class RecursiveSelfHealingController {
 public:
  // Pure and never fails. NaN values fire no trigger.
  SelfHealingPlan plan(const StabilityAssessment& assessment, const OppositionReport& opposition,
                       const EscapePlan& escape) const;
};

}  // namespace velora
