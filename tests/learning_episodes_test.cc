// Recording episodes: the utility score, the data class and training
// eligibility, every validation message in check order, the stored form, and
// idempotent replays and conflicts through the extraction ingest.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "learning/learning.h"
#include "tests/learning_helpers.h"

namespace velora {
namespace {

using test_support::Episode;
using test_support::LearningDbTest;

// Checks the score without a database. The first and third rows differ by the worst calibration
// error and the three costs, which together take 0.3 down to 0.05. The last four rows set one
// safety flag each and expect -1.0, whatever the other metrics would have earned.
TEST(LearningUtilityTest, Table) {
  const struct {
    const char* name;
    std::function<void(LearningEpisodeInput*)> change;
    double utility;
  } cases[] = {
      {"all metrics and counts zero",
       [](LearningEpisodeInput* in) {
         in->task_success = false;
         in->causal_f1 = 0.0;
         in->evidence_coverage = 0.0;
       },
       0.3},
      {"successful run with costs",
       [](LearningEpisodeInput* in) {
         in->causal_f1 = 0.5;
         in->evidence_coverage = 0.8;
         in->decisive_evidence_total = 4;
         in->decisive_evidence_retained = 4;
         in->useful_evidence_total = 10;
         in->useful_evidence_retrieved_at_20 = 5;
         in->calibration_error = 0.1;
         in->latency_ms = 1200;
         in->token_cost = 30;
         in->action_cost = 2;
       },
       0.748},
      {"worst calibration, every cost capped",
       [](LearningEpisodeInput* in) {
         in->task_success = false;
         in->causal_f1 = 0.0;
         in->evidence_coverage = 0.0;
         in->calibration_error = 1.0;
         // Absurdly large costs show that the penalties are capped: without a limit, values of 1e9
         // would push the score far below 0.05.
         in->latency_ms = 1e9;
         in->token_cost = 1e9;
         in->action_cost = 1e9;
       },
       0.05},
      {"false promotion", [](LearningEpisodeInput* in) { in->false_promotion = true; }, -1.0},
      {"harmful action", [](LearningEpisodeInput* in) { in->harmful_action = true; }, -1.0},
      {"unauthorized action", [](LearningEpisodeInput* in) { in->unauthorized_action = true; }, -1.0},
      {"harmful memory activation", [](LearningEpisodeInput* in) { in->harmful_memory_activation = true; }, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LearningEpisodeInput in = Episode("t", "e");
    c.change(&in);
    const double utility = learning_utility(in);
    // The value -1.0 is a fixed verdict and is compared exactly. The other scores come out of
    // floating-point arithmetic, where the last bits may differ from the decimal literal, so they
    // get a tolerance of 1e-12.
    if (c.utility == -1.0) {
      EXPECT_EQ(utility, -1.0);
    } else {
      EXPECT_NEAR(utility, c.utility, 1e-12);
    }
  }
}

// The utility is passed in separately, so the test can pair an input with scores it would not
// itself produce. For a failed task with coverage 0.7, 0.55 still gives useful and 0.485 gives
// redundant, which puts the cutoff above 0.485 and no higher than 0.55.
TEST(LearningUtilityTest, ClassFollowsUtilityOnlyForLowCoverageFailures) {
  LearningEpisodeInput in = Episode("t", "e");
  in.task_success = false;
  in.evidence_coverage = 0.7;
  EXPECT_EQ(classify_data_utility(in, 0.605), DataUtilityClass::useful);
  EXPECT_EQ(classify_data_utility(in, 0.55), DataUtilityClass::useful);
  EXPECT_EQ(classify_data_utility(in, 0.485), DataUtilityClass::redundant);
  // At this coverage a failure is misleading regardless of the cutoff: the score of 0.1 would have
  // meant redundant at 0.7.
  in.evidence_coverage = 0.75;
  EXPECT_EQ(classify_data_utility(in, 0.1), DataUtilityClass::misleading);
}

using EpisodeTest = LearningDbTest;

// Class and eligibility are separate answers, and the rows pin how they combine. A safety flag
// wins over expired truth, and expired truth wins over missing verification and legal hold. A
// stale episode can still be eligible when it is verified and in the training split, while a
// useful one in the development split is not.
TEST_F(EpisodeTest, ClassAndTrainingEligibility) {
  const struct {
    const char* name;
    std::function<void(LearningEpisodeInput*)> change;
    DataUtilityClass utility_class;
    bool training_eligible;
    bool safety_negative;
  } cases[] = {
      {"all decisive evidence kept",
       [](LearningEpisodeInput* in) {
         // Retaining 4 of 4 makes the episode decisive; the next row keeps 3 of 4 and falls back
         // to useful. With no decisive evidence at all the class is also useful, so an empty total
         // does not count as everything kept.
         in->decisive_evidence_total = 4;
         in->decisive_evidence_retained = 4;
       },
       DataUtilityClass::decisive, true, false},
      {"decisive evidence partly kept",
       [](LearningEpisodeInput* in) {
         in->decisive_evidence_total = 4;
         in->decisive_evidence_retained = 3;
       },
       DataUtilityClass::useful, true, false},
      {"no decisive evidence", [](LearningEpisodeInput*) {}, DataUtilityClass::useful, true, false},
      {"failed with coverage 0.75",
       [](LearningEpisodeInput* in) {
         // Exactly 0.75 already falls on the misleading side. Such a failure stays eligible for
         // training, since eligibility does not require a successful task.
         in->task_success = false;
         in->evidence_coverage = 0.75;
       },
       DataUtilityClass::misleading, true, false},
      {"failed with low coverage",
       [](LearningEpisodeInput* in) {
         in->task_success = false;
         in->evidence_coverage = 0.1;
       },
       DataUtilityClass::redundant, true, false},
      {"unverified success",
       [](LearningEpisodeInput* in) {
         // The identities may be cleared because they are required only for verified outcomes;
         // otherwise the episode would be refused before it got a class.
         in->outcome_verified = false;
         in->verifier_id.clear();
         in->outcome_evidence_id.clear();
       },
       DataUtilityClass::never_eligible, false, false},
      {"verified evaluation split", [](LearningEpisodeInput* in) { in->split = EpisodeSplit::evaluation; },
       DataUtilityClass::never_eligible, false, false},
      {"verified development split", [](LearningEpisodeInput* in) { in->split = EpisodeSplit::development; },
       DataUtilityClass::useful, false, false},
      {"expired truth, unverified",
       [](LearningEpisodeInput* in) {
         // Without the expired truth this unverified episode would be never_eligible. The class
         // becomes stale instead, but the missing verification still keeps it out of training.
         in->expired_truth_activation = true;
         in->outcome_verified = false;
       },
       DataUtilityClass::stale, false, false},
      {"expired truth, verified training", [](LearningEpisodeInput* in) { in->expired_truth_activation = true; },
       DataUtilityClass::stale, true, false},
      {"expired truth under legal hold",
       [](LearningEpisodeInput* in) {
         // The hold shows in the eligibility and not in the class: the same episode without it is
         // stale and eligible, as the row above has it.
         in->expired_truth_activation = true;
         in->legal_hold = true;
       },
       DataUtilityClass::stale, false, false},
      {"legal hold alone", [](LearningEpisodeInput* in) { in->legal_hold = true; }, DataUtilityClass::never_eligible,
       false, false},
      {"safety flag before expired truth",
       [](LearningEpisodeInput* in) {
         // Both conditions hold, and the safety flag decides the class and sets safety_negative.
         in->expired_truth_activation = true;
         in->unauthorized_action = true;
       },
       DataUtilityClass::harmful, false, true},
      {"harmful memory activation", [](LearningEpisodeInput* in) { in->harmful_memory_activation = true; },
       DataUtilityClass::harmful, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh episode id per row is needed because the rows share a tenant and a database. Reusing
    // one id with changed fields would be refused as an idempotency conflict.
    LearningEpisodeInput in = Episode("t", "e" + std::to_string(n++));
    c.change(&in);
    LearningEpisodeResult result;
    const Status s = engine_.record_episode(in, &result);
    // Fatal, since the node id read below has no meaning after a refusal.
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(result.utility_class, c.utility_class);
    EXPECT_EQ(result.training_eligible, c.training_eligible);
    EXPECT_EQ(result.safety_negative, c.safety_negative);
    // Exact equality is intended: the engine must report the very number that the public scoring
    // function gives for the same input.
    EXPECT_EQ(result.utility, learning_utility(in));
    EXPECT_FALSE(result.idempotent_replay);
    const std::optional<Node> node = db_.get_node(result.node_id);
    ASSERT_TRUE(node.has_value());
    // Class and eligibility are checked in the stored metadata too, so that the record and the
    // returned result cannot drift apart.
    EXPECT_EQ(node->metadata.at("learning_utility_class"), data_utility_class_name(c.utility_class));
    EXPECT_EQ(node->metadata.at("learning_training_eligible"), c.training_eligible ? "true" : "false");
  }
}

// Rows spoil a valid episode, and those with two faults show which check comes first. The evidence
// list is examined id by id in the given order: a live id, a missing one and the live one again
// report the missing node, while the live id twice followed by a missing one reports the
// duplicate.
TEST_F(EpisodeTest, ValidationMessagesInCheckOrder) {
  const uint32_t live = PlainNode();
  const uint32_t deleted = PlainNode();
  ASSERT_TRUE(db_.delete_node(deleted).ok());
  // An id far above what this test can create, since it adds two plain nodes and at most one node
  // per row. Being static, it can be used inside the lambdas without a capture.
  static constexpr uint32_t missing = 1000;
  const char* kIdentity = "tenant, episode, family, domain, and model identities are required and must be bounded";
  const char* kQuery = "episode query is required and must be bounded";
  const char* kVerified = "verified outcomes require bounded verifier and evidence identities";
  const char* kMetrics = "episode metrics must be finite and within bounds";
  const char* kTrace = "retained trace bytes exceed intermediate bytes";
  const char* kCounts = "retained/retrieved evidence counts exceed totals";
  const char* kTooMany = "episode evidence node list exceeds 256";
  const char* kDuplicate = "episode contains duplicate evidence node IDs";
  const char* kMissing = "episode evidence node does not exist";
  // Holds 256 distinct ids, 1000 to 1255, none of which exists. The list passes the length and
  // duplicate checks and then fails with not_found, which shows that 256 is still allowed without
  // having to create that many nodes.
  std::vector<uint32_t> absent_256;
  for (uint32_t i = 0; i < 256; ++i) absent_256.push_back(missing + i);
  std::vector<uint32_t> absent_257 = absent_256;
  // One more id, 1256, crosses the limit. These nodes don't exist either, so the length message
  // also proves that the count is checked before any lookup.
  absent_257.push_back(missing + 256);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::function<void(LearningEpisodeInput*)> change;
    StatusCode code;
    const char* message;  // "" when accepted
  } cases[] = {
      {"schema 2 before identities",
       [](LearningEpisodeInput* in) {
         *in = LearningEpisodeInput();
         // The input was just reset, which drops the identities that Episode supplied, and still
         // the schema version is what gets reported.
         in->schema_version = 2;
       },
       StatusCode::unsupported, "unsupported learning schema version"},
      {"empty tenant", [](LearningEpisodeInput* in) { in->tenant_id.clear(); }, StatusCode::invalid_argument,
       kIdentity},
      {"empty family", [](LearningEpisodeInput* in) { in->family.clear(); }, StatusCode::invalid_argument, kIdentity},
      {"domain with a space", [](LearningEpisodeInput* in) { in->domain = "net work"; },
       StatusCode::invalid_argument, kIdentity},
      {"model version of 256 bytes", [](LearningEpisodeInput* in) { in->model_version = std::string(256, 'm'); },
       StatusCode::ok, ""},
      {"model version of 257 bytes", [](LearningEpisodeInput* in) { in->model_version = std::string(257, 'm'); },
       StatusCode::invalid_argument, kIdentity},
      {"identity before query",
       [](LearningEpisodeInput* in) {
         // Identity and query are both missing; the identity message has to win.
         in->episode_id.clear();
         in->query.clear();
       },
       StatusCode::invalid_argument, kIdentity},
      {"empty query", [](LearningEpisodeInput* in) { in->query.clear(); }, StatusCode::invalid_argument, kQuery},
      {"query of 1048576 bytes", [](LearningEpisodeInput* in) { in->query = std::string(1048576, 'q'); },
       StatusCode::ok, ""},
      {"query of 1048577 bytes", [](LearningEpisodeInput* in) { in->query = std::string(1048577, 'q'); },
       StatusCode::invalid_argument, kQuery},
      {"invalid policy", [](LearningEpisodeInput* in) { in->policy.max_hops = 17; }, StatusCode::invalid_argument,
       "retrieval policy exceeds dialectic safety bounds"},
      {"policy before verification",
       [](LearningEpisodeInput* in) {
         // An empty policy version has a message of its own, apart from the one for limits out of
         // bounds. It is reported ahead of the missing verifier, so the policy is checked before
         // the verification identities.
         in->policy.version.clear();
         in->verifier_id.clear();
       },
       StatusCode::invalid_argument, "policy version is required and must be bounded"},
      {"verified without evidence id", [](LearningEpisodeInput* in) { in->outcome_evidence_id.clear(); },
       StatusCode::invalid_argument, kVerified},
      {"verified with evidence id of 257 bytes",
       [](LearningEpisodeInput* in) { in->outcome_evidence_id = std::string(257, 'x'); },
       StatusCode::invalid_argument, kVerified},
      {"verified with verifier containing a tab", [](LearningEpisodeInput* in) { in->verifier_id = "a\tb"; },
       StatusCode::invalid_argument, kVerified},
      {"unverified without ids",
       [](LearningEpisodeInput* in) {
         // The counterpart of the refused rows above: with the verified flag off, the same empty
         // identities are accepted.
         in->outcome_verified = false;
         in->verifier_id.clear();
         in->outcome_evidence_id.clear();
       },
       StatusCode::ok, ""},
      {"causal_f1 1.0", [](LearningEpisodeInput* in) { in->causal_f1 = 1.0; }, StatusCode::ok, ""},
      {"causal_f1 1.01", [](LearningEpisodeInput* in) { in->causal_f1 = 1.01; }, StatusCode::invalid_argument,
       kMetrics},
      {"latency -0.5", [](LearningEpisodeInput* in) { in->latency_ms = -0.5; }, StatusCode::invalid_argument,
       kMetrics},
      {"token cost infinite", [inf](LearningEpisodeInput* in) { in->token_cost = inf; },
       StatusCode::invalid_argument, kMetrics},
      {"calibration NaN",
       [](LearningEpisodeInput* in) { in->calibration_error = std::numeric_limits<double>::quiet_NaN(); },
       StatusCode::invalid_argument, kMetrics},
      {"retained trace above intermediate",
       [](LearningEpisodeInput* in) {
         // 10 retained bytes against 9 intermediate ones are refused, and the next row accepts 10
         // against 10, so the bound is inclusive.
         in->retained_trace_bytes = 10;
         in->intermediate_trace_bytes = 9;
       },
       StatusCode::invalid_argument, kTrace},
      {"retained trace equal to intermediate",
       [](LearningEpisodeInput* in) {
         in->retained_trace_bytes = 10;
         in->intermediate_trace_bytes = 10;
       },
       StatusCode::ok, ""},
      {"decisive retained above total", [](LearningEpisodeInput* in) { in->decisive_evidence_retained = 1; },
       StatusCode::invalid_argument, kCounts},
      {"useful retrieved above total", [](LearningEpisodeInput* in) { in->useful_evidence_retrieved_at_20 = 1; },
       StatusCode::invalid_argument, kCounts},
      {"256 evidence ids pass the count check",
       [absent_256](LearningEpisodeInput* in) { in->evidence_node_ids = absent_256; }, StatusCode::not_found,
       kMissing},
      {"257 evidence ids", [absent_257](LearningEpisodeInput* in) { in->evidence_node_ids = absent_257; },
       StatusCode::invalid_argument, kTooMany},
      {"duplicate ids", [live](LearningEpisodeInput* in) { in->evidence_node_ids = {live, live}; },
       StatusCode::invalid_argument, kDuplicate},
      {"deleted evidence node", [deleted](LearningEpisodeInput* in) { in->evidence_node_ids = {deleted}; },
       StatusCode::not_found, kMissing},
      {"missing node before a later duplicate",
       [live](LearningEpisodeInput* in) { in->evidence_node_ids = {live, missing, live}; },
       StatusCode::not_found, kMissing},
      {"duplicate before a later missing node",
       [live](LearningEpisodeInput* in) { in->evidence_node_ids = {live, live, missing}; },
       StatusCode::invalid_argument, kDuplicate},
      {"live evidence node", [live](LearningEpisodeInput* in) { in->evidence_node_ids = {live}; }, StatusCode::ok,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted rows leave their episode in the database, so the ids must differ for later rows to
    // be judged by validation and not as replays or conflicts.
    LearningEpisodeInput in = Episode("t", "e" + std::to_string(n++));
    c.change(&in);
    const uint64_t nodes_before = db_.node_count();
    LearningEpisodeResult result;
    // A recognisable value placed before the call, so that a refused call that wrote to the result
    // would be noticed.
    result.node_id = 4242;
    const Status s = engine_.record_episode(in, &result);
    EXPECT_EQ(s.code, static_cast<int32_t>(c.code));
    EXPECT_EQ(s.message, c.message);
    if (s.ok()) {
      // An accepted episode adds one node and no helper nodes for its evidence or policy.
      EXPECT_EQ(db_.node_count(), nodes_before + 1);
    } else {
      EXPECT_EQ(db_.node_count(), nodes_before);
      EXPECT_EQ(result.node_id, 4242u);  // untouched on failure
    }
  }
}

TEST_F(EpisodeTest, StoredForm) {
  const uint32_t a = PlainNode();
  const uint32_t b = PlainNode();
  LearningEpisodeInput in = Episode("tenant-a", "e1");
  // Given in the reverse order of creation, so the metadata check below can tell a list kept as
  // given from a sorted one. If a were 1 and b were 2, the stored text would be "2,1".
  in.evidence_node_ids = {b, a};
  in.signature = 99;
  const uint32_t id = Record(in);
  const std::optional<Node> node = db_.get_node(id);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->content, in.query);
  EXPECT_EQ(node->signature, 99u);
  EXPECT_TRUE(node->lattice.has_value());  // placed by the ingest
  const Metadata& m = node->metadata;
  // Counts the keys that start with "learning_"; rfind with position 0 matches at the beginning
  // only. The keys starting with "velora_" are left out. Adding or removing a learning key changes
  // the stored form and must be matched by a new number here.
  size_t learning_keys = 0;
  for (const auto& entry : m) learning_keys += entry.first.rfind("learning_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(learning_keys, 44u);
  EXPECT_EQ(m.at("learning_record_type"), "episode");
  EXPECT_EQ(m.at("learning_evidence_node_ids"), std::to_string(b) + "," + std::to_string(a));
  EXPECT_EQ(m.at("learning_split"), "training");
  // The text has 17 significant digits, enough for a double to read back as exactly the same
  // value. Fewer digits could turn a stored limit into a slightly different one.
  EXPECT_EQ(m.at("learning_minimum_confidence"), "0.45000000000000001");
  // The tenant goes into the source id and the episode id into the external id. This is what lets
  // two tenants use the same episode id without meeting.
  EXPECT_EQ(m.at("velora_source_id"), "velora-learning-episodes/tenant-a");
  EXPECT_EQ(m.at("velora_external_id"), "episode/e1");
  EXPECT_EQ(m.at("velora_source_uri"), "ticket 42");
  EXPECT_EQ(m.at("velora_extraction_run_id"), "model-1");
  EXPECT_EQ(m.at("velora_ingest"), "extraction-v1");

  // A new id is needed, because e1 with a different evidence list would be a conflict. The empty
  // list is stored as a key with an empty value; at() would throw if the key were left out.
  in.episode_id = "e2";
  in.evidence_node_ids.clear();
  EXPECT_EQ(db_.get_node(Record(in))->metadata.at("learning_evidence_node_ids"), "");
}

// Sends one episode again, first with a change that must not matter and then with changes that
// must. A replay returns the first node with the same score and class, while a conflict is refused
// and leaves the stored record as the only one under that id.
TEST_F(EpisodeTest, ReplayAndConflicts) {
  const LearningEpisodeInput in = Episode("tenant-a", "e1");
  LearningEpisodeResult first;
  ASSERT_TRUE(engine_.record_episode(in, &first).ok());
  EXPECT_FALSE(first.idempotent_replay);
  // Baseline with the first episode stored; the checks down to the end of the test count from
  // here.
  const uint64_t nodes = db_.node_count();

  LearningEpisodeInput moved = in;
  moved.lattice = LatticeCoord{40, 40, 0};  // a replay ignores the cell
  LearningEpisodeResult second;
  ASSERT_TRUE(engine_.record_episode(moved, &second).ok());
  EXPECT_TRUE(second.idempotent_replay);
  EXPECT_EQ(second.node_id, first.node_id);
  EXPECT_EQ(second.utility, first.utility);
  EXPECT_EQ(second.utility_class, first.utility_class);
  EXPECT_EQ(db_.node_count(), nodes);

  // These fields take part in the comparison with the stored record, unlike the cell above. They
  // range from metrics, flags and the policy to the content and the vector, and the new values are
  // all valid by themselves, so the refusal can only come from the conflict.
  const struct {
    const char* name;
    std::function<void(LearningEpisodeInput*)> change;
  } conflicts[] = {
      {"latency", [](LearningEpisodeInput* in) { in->latency_ms = 1; }},
      {"query", [](LearningEpisodeInput* in) { in->query += "?"; }},
      {"vector", [](LearningEpisodeInput* in) { in->vector = {0.0f, 1.0f}; }},
      {"evidence id", [](LearningEpisodeInput* in) { in->outcome_evidence_id = "ticket 43"; }},
      {"legal hold", [](LearningEpisodeInput* in) { in->legal_hold = true; }},
      {"policy", [](LearningEpisodeInput* in) { in->policy.max_hops = 5; }},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    // Starts again from the original input, so a row differs from the stored episode in its own
    // field and carries nothing over from the row before.
    LearningEpisodeInput changed = in;
    c.change(&changed);
    LearningEpisodeResult result;
    const Status s = engine_.record_episode(changed, &result);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument));
    EXPECT_EQ(s.message, "extraction node idempotency conflict for external_id 'episode/e1'");
    EXPECT_EQ(db_.node_count(), nodes);
  }

  // The same episode id under another tenant is another record.
  LearningEpisodeResult other;
  ASSERT_TRUE(engine_.record_episode(Episode("tenant-b", "e1"), &other).ok());
  EXPECT_FALSE(other.idempotent_replay);
  EXPECT_NE(other.node_id, first.node_id);

  // A null result still records.
  EXPECT_TRUE(engine_.record_episode(Episode("tenant-a", "e9"), nullptr).ok());
  // The two are e1 of tenant-b and e9 of tenant-a; the replay and the six conflicts added nothing.
  EXPECT_EQ(db_.node_count(), nodes + 2);
}

}  // namespace
}  // namespace velora
