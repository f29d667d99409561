// Corrective escape planning: the trigger table at its thresholds, NaN
// inputs, task order and the exact plan records.

#include "runtime/escape.h"
#include "tests/thresholds.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velora {
namespace {

using test_support::above;
using test_support::below;
using test_support::kInf;
using test_support::kNaN;

// An assessment that fires no trigger in any mode.
StabilityAssessment quiet() {
  // Fields left untouched here keep their defaults, which must themselves be silent. The default
  // temporal consistency of 0, energy of 1 and required verification would each fire a trigger, so
  // those have to be overridden. The four ratios sit at 1.0, above the 0.75 and 0.5 limits, and
  // the energy of 0.0 is below 0.7.
  StabilityAssessment a;
  a.temporal_consistency = 1.0;
  a.path_diversity = 1.0;
  a.independent_family_support = 1.0;
  a.critical_path_completeness = 1.0;
  a.lyapunov_energy = 0.0;
  a.semantic_verification_required = false;
  return a;
}

// Fibers keep the order of the argument, which matters because the plan takes its target node from
// the first one. Nothing but the id is filled in.
FiberBundle bundle_with_targets(std::vector<uint32_t> targets) {
  FiberBundle bundle;
  for (uint32_t t : targets) {
    TargetFiber fiber;
    fiber.target = t;
    bundle.targets.push_back(fiber);
  }
  return bundle;
}

// Turns the plan into enum numbers in task order, so the comparisons below check both which tasks
// were made and their sequence. The numbers depend on the enumerator values of EscapeAction:
// renumbering that enum breaks these tables even if planning is unchanged.
std::vector<int> actions_of(const EscapePlan& plan) {
  std::vector<int> actions;
  for (const EscapeTask& task : plan.tasks) actions.push_back(static_cast<int>(task.action));
  return actions;
}

// A row edits a fresh quiet() assessment through change. The expected list also determines both
// flags checked in the loop, so a row needs no separate fields for them.
struct TriggerCase {
  const char* name;
  std::function<void(StabilityAssessment&)> change;
  QueryMode mode;
  std::vector<int> expected;
};

TEST(CorrectiveEscapeTest, TriggersAtTheirThresholds) {
  using QM = QueryMode;
  // Rows come in pairs around a limit, with the exact value silent and the nearby one firing. For
  // pattern_lock, 0.55 gives no task while above(0.55) gives task 0; for completeness, 0.75 is
  // silent and below(0.75) gives task 5. Low diversity counts in theoretical mode but not in the
  // empirical or balanced rows.
  const std::vector<TriggerCase> cases = {
      {"quiet", [](auto&) {}, QM::theoretical, {}},
      {"noise zero", [](auto& a) { a.retrieval_noise = 0.0; }, QM::balanced, {}},
      {"noise negative", [](auto& a) { a.retrieval_noise = -1e-9; }, QM::balanced, {}},
      {"noise above zero", [](auto& a) { a.retrieval_noise = 1e-12; }, QM::balanced, {6}},
      {"material above zero", [](auto& a) { a.material_contradiction = 1e-12; }, QM::balanced,
       {1, 4}},
      {"completeness at 0.75", [](auto& a) { a.critical_path_completeness = 0.75; },
       QM::balanced, {}},
      {"completeness below 0.75",
       [](auto& a) { a.critical_path_completeness = below(0.75); }, QM::balanced, {5}},
      {"missing above zero", [](auto& a) { a.missing_evidence = 1e-12; }, QM::balanced, {5}},
      {"both completeness triggers",
       [](auto& a) {
         // Low completeness and missing evidence lead to the same action. With both present the
         // plan must hold a single task 5, not two.
         a.critical_path_completeness = 0.1;
         a.missing_evidence = 0.9;
       },
       QM::balanced, {5}},
      {"families at 0.75", [](auto& a) { a.independent_family_support = 0.75; }, QM::balanced,
       {}},
      {"families below 0.75",
       [](auto& a) { a.independent_family_support = below(0.75); }, QM::balanced, {3}},
      {"temporal below 1", [](auto& a) { a.temporal_consistency = below(1.0); }, QM::balanced,
       {2}},
      {"pattern lock at 0.55", [](auto& a) { a.pattern_lock = 0.55; }, QM::balanced, {}},
      {"pattern lock above 0.55", [](auto& a) { a.pattern_lock = above(0.55); }, QM::balanced,
       {0}},
      {"pattern lock with noise",
       [](auto& a) {
         // The lock of 0.6 would fire on its own, but noise of 0.01 replaces the reopening task 0
         // with the quarantine task 6.
         a.pattern_lock = 0.6;
         a.retrieval_noise = 0.01;
       },
       QM::balanced, {6}},
      {"pattern lock with negative zero noise",
       [](auto& a) {
         // Negative zero compares equal to zero, so it counts as no noise: task 6 stays out and
         // the lock of 0.6 may still fire task 0.
         a.pattern_lock = 0.6;
         a.retrieval_noise = -0.0;
       },
       QM::balanced, {0}},
      {"semantic verification", [](auto& a) { a.semantic_verification_required = true; },
       QM::balanced, {7}},
      {"theoretical diversity at 0.5", [](auto& a) { a.path_diversity = 0.5; },
       QM::theoretical, {}},
      {"theoretical diversity below 0.5", [](auto& a) { a.path_diversity = below(0.5); },
       QM::theoretical, {8}},
      {"empirical low diversity", [](auto& a) { a.path_diversity = 0.0; }, QM::empirical, {}},
      {"balanced low diversity", [](auto& a) { a.path_diversity = 0.0; }, QM::balanced, {}},
      {"abstain", [](auto& a) { a.abstain = true; }, QM::balanced, {9}},
      {"energy at 0.7", [](auto& a) { a.lyapunov_energy = 0.7; }, QM::balanced, {}},
      {"energy above 0.7", [](auto& a) { a.lyapunov_energy = above(0.7); }, QM::balanced, {9}},
      {"energy infinite", [](auto& a) { a.lyapunov_energy = kInf; }, QM::balanced, {9}},
  };
  const FiberBundle bundle = bundle_with_targets({4});
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for every row, so a change made by one case cannot leak into the next.
    StabilityAssessment a = quiet();
    c.change(a);
    const EscapePlan plan = CorrectiveEscape().plan(bundle, a, c.mode);
    EXPECT_EQ(actions_of(plan), c.expected);
    EXPECT_EQ(plan.no_escape, c.expected.empty());
    // Human review, action 9, comes last whenever it is planned, so looking at the final entry is
    // enough. The empty test must come first because back() on an empty vector is undefined.
    const bool review = !c.expected.empty() && c.expected.back() == 9;
    EXPECT_EQ(plan.human_review_required, review);
  }
}

TEST(CorrectiveEscapeTest, NaNFiresNothing) {
  const std::vector<std::pair<const char*, std::function<void(StabilityAssessment&)>>> cases = {
      {"retrieval_noise", [](auto& a) { a.retrieval_noise = kNaN; }},
      {"material_contradiction", [](auto& a) { a.material_contradiction = kNaN; }},
      {"critical_path_completeness", [](auto& a) { a.critical_path_completeness = kNaN; }},
      {"missing_evidence", [](auto& a) { a.missing_evidence = kNaN; }},
      {"independent_family_support", [](auto& a) { a.independent_family_support = kNaN; }},
      {"temporal_consistency", [](auto& a) { a.temporal_consistency = kNaN; }},
      {"pattern_lock", [](auto& a) { a.pattern_lock = kNaN; }},
      // A NaN noise is not "no noise": the pattern-lock trigger stays silent.
      {"retrieval_noise with pattern lock",
       [](auto& a) {
         // Without the NaN a lock of 0.9 would fire, as it is above 0.55. The case therefore shows
         // that the noise condition has to be positively met, not merely not violated.
         a.pattern_lock = 0.9;
         a.retrieval_noise = kNaN;
       }},
      {"path_diversity", [](auto& a) { a.path_diversity = kNaN; }},
      {"lyapunov_energy", [](auto& a) { a.lyapunov_energy = kNaN; }},
  };
  const FiberBundle bundle = bundle_with_targets({4});
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    StabilityAssessment a = quiet();
    change(a);
    // Theoretical mode is needed here because the path_diversity trigger is inactive in the other
    // modes, where a NaN diversity would pass without testing anything. Ordered comparisons with
    // NaN are false, which is why a trigger written as a plain threshold test stays silent.
    const EscapePlan plan = CorrectiveEscape().plan(bundle, a, QueryMode::theoretical);
    EXPECT_TRUE(plan.tasks.empty());
    EXPECT_TRUE(plan.no_escape);
    EXPECT_FALSE(plan.human_review_required);
  }
}

TEST(CorrectiveEscapeTest, EveryTriggerGivesTheFullPlanInTriggerOrder) {
  // Starts from the default record and not from quiet(). Noise must be zero, since any positive
  // noise would suppress the reopening task; that leaves nine of the ten actions, with quarantine
  // absent. Abstaining and the default energy of 1 both call for human review, yet one such task
  // is expected.
  StabilityAssessment a;
  a.retrieval_noise = 0.0;
  a.material_contradiction = 0.3;
  a.critical_path_completeness = 0.2;
  a.independent_family_support = 0.1;
  a.temporal_consistency = 0.0;
  a.pattern_lock = 0.9;
  a.semantic_verification_required = true;
  a.path_diversity = 0.1;
  a.abstain = true;
  // Targets are ascending; the first one is the plan's target.
  const EscapePlan plan =
      CorrectiveEscape().plan(bundle_with_targets({17, 23}), a, QueryMode::theoretical);

  // The sequence follows the triggers and not the enum numbers: 1, 4, 5, 3, 2, 0, 7, 8, 9. One
  // trigger, material contradiction, supplies the first two entries.
  const std::vector<std::pair<EscapeAction, std::string>> expected = {
      {EscapeAction::seek_discriminating_evidence,
       "seek discriminating evidence for the strongest material opposition"},
      {EscapeAction::define_discriminating_test,
       "define a test that can resolve the competing explanations"},
      {EscapeAction::retrieve_missing_critical_edge,
       "retrieve the missing critical edge rather than widening all paths"},
      {EscapeAction::new_evidence_family,
       "search for a new evidence family with independent ancestry"},
      {EscapeAction::find_valid_time_evidence,
       "find evidence valid at the requested query time"},
      {EscapeAction::reopen_minority_explanation,
       "reopen a relevant minority explanation without rewarding noise"},
      {EscapeAction::external_verification,
       "obtain an external verifier result before final resolution"},
      {EscapeAction::labelled_analogy,
       "explore a labelled analogy without treating it as empirical support"},
      {EscapeAction::human_review,
       "available evidence remains outside the governed admissibility set"},
  };
  // Fatal on purpose, because the loop below indexes plan.tasks by the size of the expected list.
  ASSERT_EQ(plan.tasks.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan.tasks[i].action, expected[i].first);
    EXPECT_EQ(plan.tasks[i].target_node, 17u);
    EXPECT_EQ(plan.tasks[i].instruction, expected[i].second);
  }
  EXPECT_TRUE(plan.human_review_required);
  EXPECT_FALSE(plan.no_escape);
  // Even a full plan carries the same four budgets as a default-constructed one, so the number of
  // tasks does not scale them.
  EXPECT_EQ(plan.first_budget, 200u);
  EXPECT_EQ(plan.second_budget, 512u);
  EXPECT_EQ(plan.third_budget, 2u);
  EXPECT_EQ(plan.fourth_budget, 500u);
}

TEST(CorrectiveEscapeTest, NoiseComesFirstAndSuppressesReopening) {
  // A lock of 0.9 is well above 0.55, but the noise of 0.2 keeps task 0 out. Quarantine precedes
  // the two contradiction tasks so that the search is not widened over noisy paths first.
  StabilityAssessment a = quiet();
  a.retrieval_noise = 0.2;
  a.material_contradiction = 0.3;
  a.pattern_lock = 0.9;
  const EscapePlan plan =
      CorrectiveEscape().plan(bundle_with_targets({5}), a, QueryMode::empirical);
  ASSERT_EQ(actions_of(plan), (std::vector<int>{6, 1, 4}));
  EXPECT_EQ(plan.tasks[0].instruction, "quarantine irrelevant paths before any wider search");
}

TEST(CorrectiveEscapeTest, BundleWithoutTargetsPlansForNodeZero) {
  // Two triggers are set so that the fallback to node 0 is checked on more than one task. Their
  // order in the plan, 7 before 9, does not depend on the order in which the fields are assigned
  // here.
  StabilityAssessment a = quiet();
  a.abstain = true;
  a.semantic_verification_required = true;
  const EscapePlan plan = CorrectiveEscape().plan(FiberBundle{}, a, QueryMode::balanced);
  ASSERT_EQ(actions_of(plan), (std::vector<int>{7, 9}));
  for (const EscapeTask& task : plan.tasks) EXPECT_EQ(task.target_node, 0u);
}

TEST(CorrectiveEscapeTest, DefaultPlanCarriesTheBudgets) {
  // An empty task list does not by itself mean no_escape: on a plan that never went through the
  // planner the flag is still false. The planner has to set it when nothing fires.
  const EscapePlan plan;
  EXPECT_TRUE(plan.tasks.empty());
  EXPECT_EQ(plan.first_budget, 200u);
  EXPECT_EQ(plan.second_budget, 512u);
  EXPECT_EQ(plan.third_budget, 2u);
  EXPECT_EQ(plan.fourth_budget, 500u);
  EXPECT_FALSE(plan.human_review_required);
  EXPECT_FALSE(plan.no_escape);
}

// The critic's starting record: temporal consistency 0, verification
// required, energy 1; independent support and completeness start at 1.
TEST(CorrectiveEscapeTest, DefaultAssessment) {
  // Balanced mode leaves the diversity trigger out, so the default path_diversity plays no part.
  // Energy 1 exceeds 0.7 and yields task 9, while support and completeness at 1 are not below 0.75
  // and add nothing.
  const EscapePlan plan =
      CorrectiveEscape().plan(bundle_with_targets({2}), StabilityAssessment{}, QueryMode::balanced);
  EXPECT_EQ(actions_of(plan), (std::vector<int>{2, 7, 9}));
  EXPECT_TRUE(plan.human_review_required);
  EXPECT_FALSE(plan.no_escape);
}

}  // namespace
}  // namespace velora
