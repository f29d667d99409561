// Self-healing planning: the trigger table at its thresholds, NaN inputs,
// the steps taken over from the escape plan, the Lyapunov reason line and
// the two decisions.

#include "runtime/self_healing.h"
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

// An assessment that fires no trigger.
StabilityAssessment quiet() {
  // The fields left out, such as pattern_lock, missing_evidence, contradiction, retrieval_noise
  // and abstain, keep their default values, and the "quiet" case below relies on those defaults
  // firing nothing either. A new trigger whose field defaults to a firing value needs a line here,
  // or the tests that build on this baseline gain a stray step.
  StabilityAssessment a;
  a.temporal_consistency = 1.0;
  a.path_diversity = 1.0;
  a.provenance = 1.0;
  a.critical_path_completeness = 1.0;
  a.lyapunov_goal_reached = true;
  a.semantic_verification_required = false;
  return a;
}

// The 9 is a fixed filler: no test here reads it back, so only the action and the instruction
// decide a result.
EscapeTask task(EscapeAction action, const std::string& instruction) {
  return EscapeTask{action, 9, instruction};
}

// The casts let a test write its expected steps as a short list of numbers, in plan order. The
// numbers are the enumerator values of SafeRepairAction: 0 is retain_minority_paths, 1
// request_source_evidence, 2 preserve_contested, 4 rerun_at_validity_window, 5 independent_test, 6
// quarantine_irrelevant_paths, 7 external_semantic_verification and 8 stop_abstain. No test here
// expects 3. Reordering the enum changes the meaning of these lists.
std::vector<int> actions_of(const SelfHealingPlan& plan) {
  std::vector<int> actions;
  for (const SafeRepairStep& step : plan.steps) actions.push_back(static_cast<int>(step.action));
  return actions;
}

// One row of the trigger table: `change` edits a quiet assessment and a default opposition report
// in place, and `expected` holds the action numbers the plan must then contain, in order.
struct TriggerCase {
  const char* name;
  std::function<void(StabilityAssessment&, OppositionReport&)> change;
  std::vector<int> expected;
};

using A = StabilityAssessment;
using O = OppositionReport;

// Each row starts from its own quiet assessment, so a step in the plan can only come from the
// fields that row changed.
TEST(SelfHealingTest, TriggersAtTheirThresholds) {
  // Pairs at a limit and just past it pin whether the comparison is strict. pattern_lock 0.55
  // gives no step and a value above it gives step 0; path_diversity 0.25 gives none and 0.2 gives
  // step 0. The opposition score is inclusive instead: 0.5 itself gives step 2, while 0.4999 gives
  // none. The rows with 1e-12 show that no tolerance is applied around zero.
  const std::vector<TriggerCase> cases = {
      {"quiet", [](A&, O&) {}, {}},
      {"pattern lock at 0.55", [](A& a, O&) { a.pattern_lock = 0.55; }, {}},
      {"pattern lock above 0.55", [](A& a, O&) { a.pattern_lock = above(0.55); }, {0}},
      {"diversity at 0.25", [](A& a, O&) { a.path_diversity = 0.25; }, {}},
      {"diversity below 0.25", [](A& a, O&) { a.path_diversity = below(0.25); }, {0}},
      {"diversity 0.2", [](A& a, O&) { a.path_diversity = 0.2; }, {0}},
      {"lock and diversity together",
       [](A& a, O&) {
         // Both fields ask for the same action, so the plan must hold step 0 once, not once per
         // cause.
         a.pattern_lock = 0.9;
         a.path_diversity = 0.0;
       },
       {0}},
      {"missing above zero", [](A& a, O&) { a.missing_evidence = 1e-12; }, {1}},
      {"provenance at 0.75", [](A& a, O&) { a.provenance = 0.75; }, {}},
      {"provenance below 0.75", [](A& a, O&) { a.provenance = below(0.75); }, {1}},
      {"completeness at 0.75", [](A& a, O&) { a.critical_path_completeness = 0.75; }, {}},
      {"completeness below 0.75",
       [](A& a, O&) { a.critical_path_completeness = below(0.75); }, {1}},
      {"material above zero", [](A& a, O&) { a.material_contradiction = 1e-12; }, {2}},
      {"contradiction above zero", [](A& a, O&) { a.contradiction = 1e-12; }, {2}},
      {"opposition 0.5", [](A&, O& o) { o.opposition_score = 0.5; }, {2}},
      {"opposition just below 0.5", [](A&, O& o) { o.opposition_score = below(0.5); }, {}},
      {"opposition 0.4999", [](A&, O& o) { o.opposition_score = 0.4999; }, {}},
      {"temporal at 1", [](A& a, O&) { a.temporal_consistency = 1.0; }, {}},
      {"temporal below 1", [](A& a, O&) { a.temporal_consistency = below(1.0); }, {4}},
      {"falsification question",
       [](A&, O& o) { o.falsification_questions = {"what would refute it?"}; }, {5}},
      {"goal not reached", [](A& a, O&) { a.lyapunov_goal_reached = false; }, {5}},
      {"noise zero", [](A& a, O&) { a.retrieval_noise = 0.0; }, {}},
      {"noise above zero", [](A& a, O&) { a.retrieval_noise = 1e-12; }, {6}},
      {"semantic verification", [](A& a, O&) { a.semantic_verification_required = true; }, {7}},
      {"abstain", [](A& a, O&) { a.abstain = true; }, {8}},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    StabilityAssessment a = quiet();
    OppositionReport o;
    c.change(a, o);
    // The empty escape plan keeps its tasks out of the result, leaving the triggers as the only
    // source of steps.
    const SelfHealingPlan plan = RecursiveSelfHealingController().plan(a, o, EscapePlan{});
    EXPECT_EQ(actions_of(plan), c.expected);
    // This holds for the abstain row too: the repair planner does not turn abstention into a
    // request for human review by itself.
    EXPECT_FALSE(plan.human_review_required);
  }
}

// An ordered comparison with NaN is false, so a trigger written as `x < 0.75` stays silent.
// Rewriting it as `!(x >= 0.75)` looks equivalent but would fire on NaN, and this test would catch
// it.
TEST(SelfHealingTest, NaNFiresNothing) {
  const std::vector<std::pair<const char*, std::function<void(A&, O&)>>> cases = {
      {"pattern_lock", [](A& a, O&) { a.pattern_lock = kNaN; }},
      {"path_diversity", [](A& a, O&) { a.path_diversity = kNaN; }},
      {"missing_evidence", [](A& a, O&) { a.missing_evidence = kNaN; }},
      {"provenance", [](A& a, O&) { a.provenance = kNaN; }},
      {"critical_path_completeness", [](A& a, O&) { a.critical_path_completeness = kNaN; }},
      {"material_contradiction", [](A& a, O&) { a.material_contradiction = kNaN; }},
      {"contradiction", [](A& a, O&) { a.contradiction = kNaN; }},
      {"opposition_score", [](A&, O& o) { o.opposition_score = kNaN; }},
      {"temporal_consistency", [](A& a, O&) { a.temporal_consistency = kNaN; }},
      {"retrieval_noise", [](A& a, O&) { a.retrieval_noise = kNaN; }},
  };
  // Only one field is NaN at a time, so a failure names the trigger that fired.
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    StabilityAssessment a = quiet();
    OppositionReport o;
    change(a, o);
    const SelfHealingPlan plan = RecursiveSelfHealingController().plan(a, o, EscapePlan{});
    EXPECT_TRUE(plan.steps.empty());
    EXPECT_FALSE(plan.rerun_required);
  }
}

// Checks the order in which triggers place their steps, and the exact wording of each one. This
// assessment starts from the plain defaults rather than quiet(), and the opposition report stays
// at its defaults, so the contested step comes from material_contradiction.
TEST(SelfHealingTest, EveryTriggerGivesTheFullPlanInTriggerOrder) {
  StabilityAssessment a;
  a.pattern_lock = 0.9;
  a.missing_evidence = 0.4;
  a.material_contradiction = 0.3;
  a.temporal_consistency = 0.5;
  a.lyapunov_goal_reached = false;
  a.retrieval_noise = 0.2;
  a.semantic_verification_required = true;
  a.abstain = true;
  // The escape plan's quarantine and verification tasks change nothing:
  // the triggers already placed those steps with their own wording.
  EscapePlan escape;
  escape.tasks = {task(EscapeAction::quarantine_irrelevant_paths, "escape quarantine"),
                  task(EscapeAction::external_verification, "escape verification")};
  const SelfHealingPlan plan = RecursiveSelfHealingController().plan(a, OppositionReport{}, escape);

  // The order here is the numeric order 0, 1, 2, 4, 5, 6, 7, 8. The instructions are compared as
  // whole strings, so a change of wording in the planner has to be made here as well.
  const std::vector<std::pair<SafeRepairAction, std::string>> expected = {
      {SafeRepairAction::retain_minority_paths,
       "retain relevant minority paths before convergence"},
      {SafeRepairAction::request_source_evidence,
       "request source evidence for unsupported or incomplete critical edges"},
      {SafeRepairAction::preserve_contested,
       "preserve the conclusion as contested until discriminating evidence arrives"},
      {SafeRepairAction::rerun_at_validity_window,
       "rerun retrieval at the requested validity window"},
      {SafeRepairAction::independent_test,
       "execute or request an independent test that reduces the dominant epistemic error "
       "coordinate"},
      {SafeRepairAction::quarantine_irrelevant_paths,
       "quarantine irrelevant paths before any wider retrieval"},
      {SafeRepairAction::external_semantic_verification,
       "obtain external semantic verification before final resolution"},
      {SafeRepairAction::stop_abstain,
       "stop rather than converting missing evidence into a fluent answer"},
  };
  // A fatal check, because the loop indexes plan.steps by the length of `expected` and would read
  // past the end of a shorter plan.
  ASSERT_EQ(plan.steps.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan.steps[i].action, expected[i].first);
    EXPECT_EQ(plan.steps[i].instruction, expected[i].second);
  }
}

// With only abstain set, the triggers place step 8 and leave quarantine and verification free for
// the escape tasks to add.
TEST(SelfHealingTest, EscapeTasksAddStepsWithTheirOwnWording) {
  StabilityAssessment a = quiet();
  a.abstain = true;
  EscapePlan escape;
  // The quarantine text says "search" where the trigger's own text says "retrieval", and the
  // verification text differs as well, so the instruction shows which source supplied the step.
  escape.tasks = {
      task(EscapeAction::quarantine_irrelevant_paths,
           "quarantine irrelevant paths before any wider search"),
      task(EscapeAction::seek_discriminating_evidence, "ignored"),
      task(EscapeAction::external_verification,
           "obtain an external verifier result before final resolution"),
      // A repeated task adds no second step.
      task(EscapeAction::external_verification, "a second verification"),
  };
  const SelfHealingPlan plan = RecursiveSelfHealingController().plan(a, OppositionReport{}, escape);
  // Trigger steps come first and escape steps follow in task order, so the result is 8, 6, 7 and
  // is not sorted by number. Four tasks yield two steps: one has an action that adds nothing, and
  // one repeats an action already placed. The check is fatal since the next lines index steps 1
  // and 2.
  ASSERT_EQ(actions_of(plan), (std::vector<int>{8, 6, 7}));
  EXPECT_EQ(plan.steps[1].instruction, "quarantine irrelevant paths before any wider search");
  EXPECT_EQ(plan.steps[2].instruction,
            "obtain an external verifier result before final resolution");
  EXPECT_FALSE(plan.human_review_required);
}

TEST(SelfHealingTest, OtherEscapeTasksAddNoSteps) {
  EscapePlan escape;
  // Quarantine, external verification and human review are left out because they do affect the
  // plan; the neighbouring tests cover them.
  for (EscapeAction action :
       {EscapeAction::reopen_minority_explanation, EscapeAction::seek_discriminating_evidence,
        EscapeAction::find_valid_time_evidence, EscapeAction::new_evidence_family,
        EscapeAction::define_discriminating_test, EscapeAction::retrieve_missing_critical_edge,
        EscapeAction::labelled_analogy}) {
    escape.tasks.push_back(task(action, "x"));
  }
  const SelfHealingPlan plan =
      RecursiveSelfHealingController().plan(quiet(), OppositionReport{}, escape);
  EXPECT_TRUE(plan.steps.empty());
  EXPECT_FALSE(plan.human_review_required);
}

TEST(SelfHealingTest, HumanReviewComesOnlyFromTheEscapePlan) {
  EscapePlan escape;
  escape.tasks = {task(EscapeAction::human_review, "review")};
  SelfHealingPlan plan = RecursiveSelfHealingController().plan(quiet(), OppositionReport{}, escape);
  // The review task sets a flag on the plan and adds no step, so a caller that looks only at the
  // steps would miss the request.
  EXPECT_TRUE(plan.human_review_required);
  EXPECT_TRUE(plan.steps.empty());

  // The flag alone, without the task, does not count.
  EscapePlan flag_only;
  flag_only.human_review_required = true;
  // Abstaining makes this a stronger check: neither the assessment's abstention nor the escape
  // plan's flag, nor both together, may raise the review request.
  StabilityAssessment a = quiet();
  a.abstain = true;
  plan = RecursiveSelfHealingController().plan(a, OppositionReport{}, flag_only);
  EXPECT_FALSE(plan.human_review_required);
}

// The planner keeps the assessment's reasons in their order and appends one line with the energy
// and the norm, even when there were no reasons to begin with.
TEST(SelfHealingTest, ReasonsEndWithTheLyapunovLine) {
  struct Case {
    std::vector<std::string> reasons;
    double energy;
    double norm;
    std::vector<std::string> expected;
  };
  // Both numbers are printed in fixed notation with six decimals, rounded: 2/3 becomes 0.666667,
  // 0.0000004 becomes 0.000000 and 0.0000006 becomes 0.000001. Large values get no exponent, and
  // infinity prints as "inf".
  const std::vector<Case> cases = {
      {{}, 0.25, 0.5, {"Lyapunov energy=0.250000, state_norm=0.500000"}},
      {{"the bundle shows premature pattern lock", "irrelevant retrieval paths were quarantined"},
       1.0 / 3.0,
       2.0 / 3.0,
       {"the bundle shows premature pattern lock", "irrelevant retrieval paths were quarantined",
        "Lyapunov energy=0.333333, state_norm=0.666667"}},
      {{}, kInf, 12345.0, {"Lyapunov energy=inf, state_norm=12345.000000"}},
      {{}, 0.0000004, 0.0000006, {"Lyapunov energy=0.000000, state_norm=0.000001"}},
  };
  for (const Case& c : cases) {
    StabilityAssessment a = quiet();
    a.reasons = c.reasons;
    a.lyapunov_energy = c.energy;
    a.lyapunov_state_norm = c.norm;
    const SelfHealingPlan plan =
        RecursiveSelfHealingController().plan(a, OppositionReport{}, EscapePlan{});
    EXPECT_EQ(plan.reasons, c.expected);
  }
}

TEST(SelfHealingTest, CopiesTheOppositionsClaimsAndQuestions) {
  OppositionReport o;
  o.challenged_claims = {"node 4 causes node 9", "node 2 causes node 9"};
  o.falsification_questions = {"is edge 7 sourced?", "does node 2 precede node 9?"};
  // This list is filled so that a planner that mixed it into the claims or the questions would
  // fail the exact comparisons below.
  o.corroboration_requests = {"not copied"};
  const SelfHealingPlan plan = RecursiveSelfHealingController().plan(quiet(), o, EscapePlan{});
  EXPECT_EQ(plan.challenged_claims, o.challenged_claims);
  EXPECT_EQ(plan.discovery_questions, o.falsification_questions);
  // The questions have two effects: they are copied into the plan, and their presence fires the
  // independent test. Two questions still give a single step 5.
  EXPECT_EQ(actions_of(plan), (std::vector<int>{5}));
}

TEST(SelfHealingTest, RerunWhenEitherSideAsks) {
  // The full truth table of a logical OR between the assessment's own rerun flag and the
  // opposition's request for re-expansion.
  const struct {
    bool assessment_rerun;
    bool reexpansion;
    bool expected;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto& c : cases) {
    StabilityAssessment a = quiet();
    a.rerun_required = c.assessment_rerun;
    OppositionReport o;
    o.requests_reexpansion = c.reexpansion;
    EXPECT_EQ(RecursiveSelfHealingController().plan(a, o, EscapePlan{}).rerun_required, c.expected)
        << c.assessment_rerun << c.reexpansion;
  }
}

// The two planners chained as the runtime chains them: an abstaining
// assessment makes the escape plan ask for review, and the repair plan
// carries that on.
TEST(SelfHealingTest, ChainedAfterCorrectiveEscape) {
  // The same assessment goes to both planners, and the escape plan from the first is the input of
  // the second, so the order of the two calls matters.
  StabilityAssessment a = quiet();
  a.abstain = true;
  a.semantic_verification_required = true;
  a.retrieval_noise = 0.3;
  TargetFiber fiber;
  fiber.target = 3;
  FiberBundle bundle;
  bundle.targets.push_back(fiber);
  const EscapePlan escape = CorrectiveEscape().plan(bundle, a, QueryMode::balanced);
  const SelfHealingPlan plan = RecursiveSelfHealingController().plan(a, OppositionReport{}, escape);
  // Three triggers give three steps in trigger order; whatever tasks the escape plan holds for the
  // same actions add no duplicates. The two instructions checked next are the triggers' wording.
  EXPECT_EQ(actions_of(plan), (std::vector<int>{6, 7, 8}));
  EXPECT_EQ(plan.steps[0].instruction, "quarantine irrelevant paths before any wider retrieval");
  EXPECT_EQ(plan.steps[1].instruction,
            "obtain external semantic verification before final resolution");
  // Since the flag alone does not count, a true value here means that CorrectiveEscape put a
  // human_review task into its plan.
  EXPECT_TRUE(plan.human_review_required);
}

}  // namespace
}  // namespace velora
