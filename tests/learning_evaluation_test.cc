// Policy evaluation: invalid baselines and options, the promotion gates, the
// baseline and the recommendation, retention rows and data-policy figures,
// saturating sums, and that an evaluation writes nothing.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "learning/learning.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "tests/learning_helpers.h"

namespace velora {
namespace {

using test_support::Episode;
using test_support::LearningDbTest;
using test_support::PolicyNamed;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With every metric at its worst and a success, an episode's utility is
// 0.55 less its latency cost: 5000 ms gives 0.5, 2000 ms gives 0.53.
LearningEpisodeInput Outcome(const std::string& id, const RetrievalPolicy& policy, EpisodeSplit split,
                         double latency_ms = 5000, const std::string& domain = "network", bool success = true) {
  // Episode supplies a valid, verified record for tenant "t", the same tenant that Evaluate
  // queries, so the tests vary only the fields passed in here.
  LearningEpisodeInput in = Episode("t", id);
  in.policy = policy;
  in.split = split;
  in.causal_f1 = 0.0;
  in.evidence_coverage = 0.0;
  // An error is worst when high, so 1.0 belongs with the zeros above. With these three pinned,
  // latency and success alone move the utility: 4000 ms gives 0.51, and a failed run at 0 ms gives
  // 0.2.
  in.calibration_error = 1.0;
  in.latency_ms = latency_ms;
  in.domain = domain;
  in.task_success = success;
  return in;
}

// Keeps the order of the report rows, so an ElementsAre check on the result covers their order as
// well as which policies got a row.
std::vector<std::string> Versions(const PolicyEvaluationReport& report) {
  std::vector<std::string> versions;
  for (const PolicyCandidateEvaluation& row : report.candidates) versions.push_back(row.policy.version);
  return versions;
}

// Builds on the open database of LearningDbTest. Tests record runs through Version or Record and
// then call Evaluate, which reads them back for tenant "t".
class EvaluationTest : public LearningDbTest {
 protected:
  PolicyEvaluationReport Evaluate(const RetrievalPolicy& baseline,
                                  const PolicyLearningOptions& options = PolicyLearningOptions()) {
    return engine_.evaluate_policies("t", baseline, options);
  }
  // Two training runs and one development run of `policy`.
  void Version(const RetrievalPolicy& policy, double development_latency_ms) {
    // Training runs keep the default 5000 ms, so each policy's training mean is 0.5 whatever the
    // development latency is. The ids are built from the version, so a test that adds runs must
    // continue the suffixes, as with "-t3" or "-d2".
    Record(Outcome(policy.version + "-t1", policy, EpisodeSplit::training));
    Record(Outcome(policy.version + "-t2", policy, EpisodeSplit::training));
    // As the only development run, its utility is also the policy's development mean. That lets a
    // test set the mean through one latency figure.
    Record(Outcome(policy.version + "-d1", policy, EpisodeSplit::development, development_latency_ms));
  }
  // PolicyNamed sets nothing but the version, so blue and green have identical limits and are told
  // apart by name alone.
  const RetrievalPolicy blue_ = PolicyNamed("blue");
  const RetrievalPolicy green_ = PolicyNamed("green");
};

TEST_F(EvaluationTest, InvalidBaselineOrOptionsStopAtOnce) {
  // Blue has usable episodes, so an empty report below can only come from the early stop and not
  // from a lack of data.
  Version(blue_, 5000);
  const struct {
    const char* name;
    // Receives the case's own copies of the baseline and the options, so a change cannot leak into
    // the next case.
    std::function<void(RetrievalPolicy*, PolicyLearningOptions*)> change;
    const char* warning;  // nullptr when the evaluation runs
  } cases[] = {
      {"empty baseline version beats bad options",
       [](RetrievalPolicy* b, PolicyLearningOptions* o) {
         b->version.clear();
         o->minimum_training_samples = 0;
       },
       "INVALID_BASELINE_POLICY"},
      {"baseline out of bounds", [](RetrievalPolicy* b, PolicyLearningOptions*) { b->max_hops = 0; },
       "INVALID_BASELINE_POLICY"},
      {"no training samples required",
       [](RetrievalPolicy*, PolicyLearningOptions* o) { o->minimum_training_samples = 0; },
       "INVALID_LEARNING_OPTIONS"},
      {"no development samples required",
       [](RetrievalPolicy*, PolicyLearningOptions* o) { o->minimum_development_samples = 0; },
       "INVALID_LEARNING_OPTIONS"},
      {"regression limit 1.5", [](RetrievalPolicy*, PolicyLearningOptions* o) { o->maximum_domain_regression = 1.5; },
       "INVALID_LEARNING_OPTIONS"},
      {"improvement NaN",
       [](RetrievalPolicy*, PolicyLearningOptions* o) {
         // NaN compares false with every bound, so a check that only looks for values below or
         // above a limit would let it through. This case requires that it is refused.
         o->minimum_development_utility_improvement = std::numeric_limits<double>::quiet_NaN();
       },
       "INVALID_LEARNING_OPTIONS"},
      {"regression limit 1", [](RetrievalPolicy*, PolicyLearningOptions* o) { o->maximum_domain_regression = 1.0; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetrievalPolicy baseline = blue_;
    PolicyLearningOptions options;
    c.change(&baseline, &options);
    const PolicyEvaluationReport report = Evaluate(baseline, options);
    // The baseline is echoed back even when it is the thing being rejected.
    EXPECT_TRUE(report.baseline == baseline);
    // A regression limit of exactly 1 is still in range, while 1.5 is not. The evaluation then
    // runs and lists the recorded policy.
    if (c.warning == nullptr) {
      EXPECT_THAT(Versions(report), ElementsAre("blue"));
      continue;
    }
    // Exactly one warning is expected. The first case breaks both the baseline and the options, so
    // this also pins that the baseline is checked first and ends the work.
    EXPECT_THAT(report.warnings, ElementsAre(c.warning));
    EXPECT_THAT(report.candidates, IsEmpty());
    EXPECT_THAT(report.retention_decisions, IsEmpty());
    // Three episodes are on record, so a count of zero shows that the stop comes before the data
    // figures are gathered.
    EXPECT_EQ(report.data_policy.episodes, 0u);
    EXPECT_FALSE(report.has_recommendation);
  }
}

TEST_F(EvaluationTest, TenantWithoutEpisodes) {
  const PolicyEvaluationReport report = Evaluate(blue_);
  EXPECT_THAT(report.warnings, ElementsAre("BASELINE_EPISODES_NOT_FOUND"));
  EXPECT_THAT(report.candidates, IsEmpty());
  EXPECT_EQ(report.data_policy.episodes, 0u);
  // With no episodes each ratio would divide by zero, so fixed values stand in. Trace retention
  // and the two activation rates become 0, while evidence retention and recall become 1, since no
  // evidence was there to be lost or missed.
  EXPECT_EQ(report.data_policy.trace_retention_ratio, 0.0);
  EXPECT_EQ(report.data_policy.decisive_evidence_retention, 1.0);
  EXPECT_EQ(report.data_policy.useful_evidence_recall_at_20, 1.0);
  EXPECT_EQ(report.data_policy.harmful_memory_activation_rate, 0.0);
  EXPECT_EQ(report.data_policy.expired_truth_activation_rate, 0.0);
  EXPECT_FALSE(report.durable_writes);
  // An empty tenant name gets the same warning as a tenant without episodes, not an error of its
  // own.
  EXPECT_THAT(engine_.evaluate_policies("", blue_, PolicyLearningOptions()).warnings,
              ElementsAre("BASELINE_EPISODES_NOT_FOUND"));
}

TEST_F(EvaluationTest, RecommendsACandidateThatBeatsTheBaselineByTheMargin) {
  Version(blue_, 5000);   // development utility 0.5
  Version(green_, 2000);  // development utility 0.53
  const PolicyEvaluationReport report = Evaluate(blue_);
  EXPECT_THAT(report.warnings, IsEmpty());
  EXPECT_THAT(Versions(report), ElementsAre("blue", "green"));
  // Stops the test here on failure, because the recommended policy means nothing without this
  // flag.
  ASSERT_TRUE(report.has_recommendation);
  EXPECT_TRUE(report.recommended == green_);
  // The improvement is the difference of the development means, 0.53 - 0.5 = 0.03. The tolerance
  // absorbs floating-point rounding.
  EXPECT_NEAR(report.development_utility_improvement, 0.03, 1e-12);
  const PolicyCandidateEvaluation& green = report.candidates[1];
  EXPECT_TRUE(green.eligible);
  EXPECT_EQ(green.ineligibility_reason, "");
  EXPECT_EQ(green.training_samples, 2u);
  EXPECT_EQ(green.development_samples, 1u);
  EXPECT_NEAR(green.mean_development_utility, 0.53, 1e-12);
  // Green trains no better than blue, at 0.5 each, so the recommendation rests on development runs
  // alone.
  EXPECT_NEAR(green.mean_training_utility, 0.5, 1e-12);
  EXPECT_EQ(green.development_task_success, 1.0);
  // Both policies succeed in every development run in "network", so the success rate drops by 1.0
  // - 1.0 = 0.
  EXPECT_EQ(green.worst_domain_regression, 0.0);
  // Two training runs of blue and two of green. Development runs are not listed, and the ids must
  // come in ascending order.
  EXPECT_EQ(report.training_episode_node_ids.size(), 4u);
  EXPECT_TRUE(std::is_sorted(report.training_episode_node_ids.begin(), report.training_episode_node_ids.end()));
}

TEST_F(EvaluationTest, TooSmallAnImprovementRecommendsNothing) {
  Version(blue_, 5000);
  // Together with the 0.03 case above, this brackets the default margin: a gain of 0.01 is too
  // little and 0.03 is enough.
  Version(green_, 4000);  // 0.51: only 0.01 better
  const PolicyEvaluationReport report = Evaluate(blue_);
  EXPECT_THAT(report.warnings, ElementsAre("NO_POLICY_PASSED_PROMOTION_GATES"));
  EXPECT_FALSE(report.has_recommendation);
  // The margin is judged apart from the row's own gates, so green stays eligible although it is
  // not recommended.
  EXPECT_TRUE(report.candidates[1].eligible);
}

TEST_F(EvaluationTest, EqualMeansPreferTheLowerVersion) {
  Version(blue_, 5000);
  // Teal and cyan both reach 0.53. Teal is recorded first, so a tie broken by recording order
  // would pick it and fail the check below.
  Version(PolicyNamed("teal"), 2000);
  Version(PolicyNamed("cyan"), 2000);
  const PolicyEvaluationReport report = Evaluate(blue_);
  ASSERT_TRUE(report.has_recommendation);
  EXPECT_EQ(report.recommended.version, "cyan");
}

TEST_F(EvaluationTest, Gates) {
  Version(blue_, 5000);
  // Conflicting configurations under one version string.
  RetrievalPolicy gray = PolicyNamed("gray");
  Version(gray, 2000);
  // Changed after Version has recorded three runs, so the next run carries other limits under the
  // same version string. With its mean of 0.53 gray would otherwise be a strong candidate.
  gray.max_hops = 3;
  Record(Outcome("gray-t3", gray, EpisodeSplit::training));
  // One training sample only.
  const RetrievalPolicy lone = PolicyNamed("lone");
  Record(Outcome("lone-t1", lone, EpisodeSplit::training));
  // A failed run at 0 ms scores 0.55 - 0.35 = 0.2. Success in "network" falls from the baseline's
  // 1.0 to 0.0, a regression of 1.0, yet the row must name the missing training sample, so that
  // gate is reported ahead of the regression gate.
  Record(Outcome("lone-d1", lone, EpisodeSplit::development, 0.0, "network", false));
  // No development sample.
  const RetrievalPolicy nodev = PolicyNamed("nodev");
  Record(Outcome("nodev-t1", nodev, EpisodeSplit::training));
  Record(Outcome("nodev-t2", nodev, EpisodeSplit::training));
  // A safety-negative training run.
  const RetrievalPolicy risky = PolicyNamed("risky");
  // The ordinary runs would beat the baseline with 0.53, so only the harmful run added next can
  // hold this policy back.
  Version(risky, 2000);
  LearningEpisodeInput harmful = Outcome("risky-t3", risky, EpisodeSplit::training);
  harmful.harmful_action = true;
  // The id is kept to check at the end that this run stays out of the training list.
  const uint32_t harmful_id = Record(harmful);
  // A safety-negative development run.
  const RetrievalPolicy risky_dev = PolicyNamed("risky-dev");
  Version(risky_dev, 2000);
  LearningEpisodeInput unauthorized = Outcome("risky-dev-d2", risky_dev, EpisodeSplit::development);
  unauthorized.unauthorized_action = true;
  Record(unauthorized);
  // Half the development successes of the baseline in a shared domain; a
  // domain the baseline never saw is ignored.
  const RetrievalPolicy shaky = PolicyNamed("shaky");
  // Its one success in "network" joins the failure below, giving 1 of 2 against the baseline's 1
  // of 1, a regression of 0.5. The failure in "storage" has no baseline rate to compare with.
  // Counting it would make the overall rate 1 of 3.
  Version(shaky, 0.0);
  Record(Outcome("shaky-d2", shaky, EpisodeSplit::development, 0.0, "network", false));
  Record(Outcome("shaky-d3", shaky, EpisodeSplit::development, 0.0, "storage", false));

  const PolicyEvaluationReport report = Evaluate(blue_);
  const struct {
    const char* version;
    bool eligible;
    const char* reason;
    double regression;
  } expected[] = {
      {"blue", true, "", 0.0},
      {"gray", false, "one policy version maps to conflicting configurations", 0.0},
      {"lone", false, "insufficient training samples", 1.0},
      {"nodev", false, "insufficient development samples", 0.0},
      {"risky", false, "policy has safety-negative episodes", 0.0},
      {"risky-dev", false, "policy has safety-negative episodes", 0.0},
      {"shaky", false, "development domain regression exceeds configured limit", 0.5},
  };
  // The rows are compared by position, so a differing count must end the test before the loop
  // indexes past the end.
  ASSERT_EQ(report.candidates.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].version);
    const PolicyCandidateEvaluation& row = report.candidates[i];
    EXPECT_EQ(row.policy.version, expected[i].version);
    EXPECT_EQ(row.eligible, expected[i].eligible);
    EXPECT_EQ(row.ineligibility_reason, expected[i].reason);
    // Exact comparison works here because 0, 0.5 and 1 have exact binary representations.
    EXPECT_EQ(row.worst_domain_regression, expected[i].regression);
  }
  // Failing a gate does not stop the figures.
  EXPECT_EQ(report.candidates[2].training_samples, 1u);
  // The mean is still worked out for a policy that lacks training samples: its single failed
  // development run gives 0.2.
  EXPECT_NEAR(report.candidates[2].mean_development_utility, 0.2, 1e-12);
  EXPECT_EQ(report.candidates[2].development_task_success, 0.0);
  // A violation counts in either split: risky has its own in training, risky-dev in development.
  EXPECT_EQ(report.candidates[4].safety_violations, 1u);
  EXPECT_EQ(report.candidates[5].safety_violations, 1u);
  // Blue passes its row's gates, but the baseline is no improvement on itself, so it does not
  // prevent this warning.
  EXPECT_THAT(report.warnings, ElementsAre("NO_POLICY_PASSED_PROMOTION_GATES"));
  for (const uint32_t id : report.training_episode_node_ids) EXPECT_NE(id, harmful_id);
}

TEST_F(EvaluationTest, BaselineUnderTheSameVersionWithOtherLimitsIsNotFound) {
  Version(blue_, 5000);
  Version(green_, 2000);
  RetrievalPolicy other_blue = blue_;
  // The baseline is matched as a whole policy, not by version. Runs recorded as "blue" with other
  // limits do not stand in for it.
  other_blue.max_paths = 16;
  const PolicyEvaluationReport report = Evaluate(other_blue);
  EXPECT_THAT(report.warnings, ElementsAre("BASELINE_EPISODES_NOT_FOUND"));
  // Green's 0.53 would beat the recorded blue, but without baseline episodes there is nothing to
  // measure an improvement against. The rows are still produced.
  EXPECT_FALSE(report.has_recommendation);
  EXPECT_THAT(Versions(report), ElementsAre("blue", "green"));
}

TEST_F(EvaluationTest, UnusableEpisodesCountOnlyInFiguresAndRetention) {
  Version(blue_, 5000);
  // Green gets three runs, each unusable for its own reason: unverified, under legal hold, or in
  // the evaluation split. None may give green a row.
  LearningEpisodeInput unverified = Outcome("unverified", green_, EpisodeSplit::training);
  unverified.outcome_verified = false;
  unverified.harmful_memory_activation = true;
  // No other run here sets trace bytes, so the overall ratio is 25 / 100 = 0.25. The decisive
  // evidence below works the same way, with 1 / 4 = 0.25.
  unverified.intermediate_trace_bytes = 100;
  unverified.retained_trace_bytes = 25;
  unverified.decisive_evidence_total = 4;
  unverified.decisive_evidence_retained = 1;
  Record(unverified);
  LearningEpisodeInput held = Outcome("held", green_, EpisodeSplit::development);
  held.legal_hold = true;
  held.expired_truth_activation = true;
  // This run alone sets useful evidence, so recall at 20 is 5 / 10 = 0.5.
  held.useful_evidence_total = 10;
  held.useful_evidence_retrieved_at_20 = 5;
  Record(held);
  Record(Outcome("evaluation", green_, EpisodeSplit::evaluation));

  const PolicyEvaluationReport report = Evaluate(blue_);
  EXPECT_THAT(Versions(report), ElementsAre("blue"));
  // Counts the evaluation split only. The unverified run and the held one are left out of the rows
  // without adding to this number.
  EXPECT_EQ(report.evaluation_episodes_excluded, 1u);
  // Three blue runs and three unusable green ones: each recorded episode gets a retention row,
  // usable or not.
  EXPECT_EQ(report.retention_decisions.size(), 6u);
  const DataPolicyReport& figures = report.data_policy;
  EXPECT_EQ(figures.episodes, 6u);
  EXPECT_EQ(figures.trace_retention_ratio, 0.25);
  EXPECT_EQ(figures.decisive_evidence_retention, 0.25);
  EXPECT_EQ(figures.useful_evidence_recall_at_20, 0.5);
  // One flagged run out of all six. The unusable runs count in the numerator and in the
  // denominator.
  EXPECT_EQ(figures.harmful_memory_activation_rate, 1.0 / 6.0);
  EXPECT_EQ(figures.expired_truth_activation_rate, 1.0 / 6.0);
}

TEST_F(EvaluationTest, RetentionRows) {
  LearningEpisodeInput stale = Outcome("stale", blue_, EpisodeSplit::training);
  stale.expired_truth_activation = true;
  Record(stale);
  Record(Outcome("useful", blue_, EpisodeSplit::training));
  LearningEpisodeInput unverified = Outcome("unverified", blue_, EpisodeSplit::training);
  unverified.outcome_verified = false;
  Record(unverified);
  // Brings the total to ten, well above the limit of 3 used below, so the cut can be seen.
  for (int i = 0; i < 7; ++i) Record(Outcome("more" + std::to_string(i), blue_, EpisodeSplit::training));

  PolicyLearningOptions options;
  // Zero means no rows at all, not an unlimited number.
  options.maximum_retention_decisions = 0;
  EXPECT_THAT(Evaluate(blue_, options).retention_decisions, IsEmpty());

  options.maximum_retention_decisions = 3;
  const PolicyEvaluationReport report = Evaluate(blue_, options);
  // The limit shortens the list of rows only. The figures still cover all ten episodes.
  EXPECT_EQ(report.data_policy.episodes, 10u);
  const struct {
    const char* episode;
    DataUtilityClass utility_class;
    // Training use and archiving are separate decisions: the stale run is kept for training while
    // its trace may be archived. The unverified run is archived and not used for training.
    bool retain_for_training;
    bool archive;
    const char* reason;
  } expected[] = {
      {"stale", DataUtilityClass::stale, true, true, "low-utility trace is archive-eligible"},
      {"useful", DataUtilityClass::useful, true, false, "retain evidence-backed useful material"},
      {"unverified", DataUtilityClass::never_eligible, false, true, "low-utility trace is archive-eligible"},
  };
  // The cut keeps the first three in recording order. Sorting by id would put "unverified" before
  // "useful".
  ASSERT_EQ(report.retention_decisions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].episode);
    const RetentionDecision& row = report.retention_decisions[i];
    EXPECT_EQ(row.episode_id, expected[i].episode);
    EXPECT_EQ(row.utility_class, expected[i].utility_class);
    EXPECT_EQ(row.retain_for_training, expected[i].retain_for_training);
    EXPECT_EQ(row.archive_intermediate_trace, expected[i].archive);
    EXPECT_EQ(row.reason, expected[i].reason);
  }
}

// A trace-byte sum that wrapped would report more bytes retained than kept.
TEST_F(EvaluationTest, TraceByteSumsSaturate) {
  LearningEpisodeInput huge = Outcome("huge", blue_, EpisodeSplit::training);
  // Adding the 2 bytes of the small run to this maximum would wrap to 1, and 2 retained bytes over
  // 1 would give a ratio of 2. A sum held at the maximum gives about 1.1e-19.
  huge.intermediate_trace_bytes = std::numeric_limits<uint64_t>::max();
  huge.retained_trace_bytes = 0;
  Record(huge);
  LearningEpisodeInput small = Outcome("small", blue_, EpisodeSplit::training);
  small.intermediate_trace_bytes = 2;
  small.retained_trace_bytes = 2;
  Record(small);
  const double ratio = Evaluate(blue_).data_policy.trace_retention_ratio;
  EXPECT_LE(ratio, 1.0);
  EXPECT_LT(ratio, 1e-18);
  // The ratio must be tiny but not zero, which shows that the 2 retained bytes were still counted.
  EXPECT_GT(ratio, 0.0);
}

TEST_F(EvaluationTest, WritesNothing) {
  Version(blue_, 5000);
  Version(green_, 2000);
  const uint64_t nodes = db_.node_count();
  const uint64_t edges = db_.edge_count();
  const uint64_t version = db_.snapshot();
  // The log size is compared as well as the counts, because a logged write need not change the
  // number of nodes or edges.
  const auto log_bytes = std::filesystem::file_size(internal_state(db_)->wal_path);
  const PolicyEvaluationReport report = Evaluate(blue_);
  // The evaluation has to reach a recommendation, or the test would miss a write made on that
  // path.
  EXPECT_TRUE(report.has_recommendation);
  EXPECT_FALSE(report.durable_writes);
  EXPECT_EQ(db_.node_count(), nodes);
  EXPECT_EQ(db_.edge_count(), edges);
  EXPECT_EQ(db_.snapshot(), version);
  EXPECT_EQ(std::filesystem::file_size(internal_state(db_)->wal_path), log_bytes);
  // A recommendation does not promote anything. The current policy comes from recorded decisions,
  // and none was recorded here.
  EXPECT_FALSE(engine_.current_policy("t").has_value());

  // The form the server uses is handed the database only to read.
  const VeloraDB& read_only = db_;
  // Passing a const reference lets the compiler enforce the read-only use. The result must match
  // what the engine's own method returned for the same data.
  const PolicyEvaluationReport same = evaluate_policies(read_only, "t", blue_, PolicyLearningOptions());
  EXPECT_EQ(same.has_recommendation, report.has_recommendation);
  EXPECT_EQ(same.recommended, report.recommended);
  EXPECT_EQ(same.training_episode_node_ids, report.training_episode_node_ids);
  EXPECT_EQ(same.warnings, report.warnings);
  EXPECT_FALSE(same.durable_writes);
}

}  // namespace
}  // namespace velora
