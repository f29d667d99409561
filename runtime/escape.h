// Corrective escape: turns an unstable fiber bundle and its stability
// assessment into an ordered list of corrective tasks, each with a fixed
// instruction. The plan is advice only; the recovery loop reads it to decide
// how to widen the next expansion, and the self-healing planner maps some of
// its tasks to repair steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/fiber_bundle.h"
#include "runtime/stability_critic.h"
#include "storage/db.h"

namespace velora {

enum class EscapeAction : uint8_t {
  reopen_minority_explanation = 0,
  seek_discriminating_evidence = 1,
  find_valid_time_evidence = 2,
  new_evidence_family = 3,
  define_discriminating_test = 4,
  retrieve_missing_critical_edge = 5,
  quarantine_irrelevant_paths = 6,
  external_verification = 7,
  labelled_analogy = 8,
  human_review = 9,
};

struct EscapeTask {
  EscapeAction action = EscapeAction::reopen_minority_explanation;
  // The first target of the bundle; 0 when the bundle has no targets.
  uint32_t target_node = 0;
  // The action's fixed instruction text.
  std::string instruction;
};

struct EscapePlan {
  // At most one task per action, in the order their triggers are checked.
  std::vector<EscapeTask> tasks;
  // Fixed search budgets; every plan, also a default-constructed one,
  // carries them.
  uint64_t first_budget = 200;
  uint64_t second_budget = 512;
  uint32_t third_budget = 2;
  uint64_t fourth_budget = 500;
  bool human_review_required = false;
  // No task was planned.
  bool no_escape = false;
};

// Stateless; any number of threads may plan at once.
class CorrectiveEscape {
 public:
  // Pure and never fails. A NaN field of the assessment fires no trigger.
  EscapePlan plan(const FiberBundle& bundle, const StabilityAssessment& assessment,
                  QueryMode mode) const;
};

}  // namespace velora
