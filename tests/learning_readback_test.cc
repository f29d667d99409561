// Reading episodes back: per-tenant lists in recording order, damaged
// metadata, the training set, quarantine, and records forged by writers other
// than the learning engine, which are never read back.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "learning/learning.h"
#include "tests/learning_helpers.h"

namespace velora {
namespace {

using test_support::Decision;
using test_support::Episode;
using test_support::LearningDbTest;
using test_support::PolicyNamed;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the summaries, so the checks on it also cover recording order.
std::vector<std::string> EpisodeIds(const std::vector<LearningEpisodeSummary>& summaries) {
  std::vector<std::string> ids;
  for (const LearningEpisodeSummary& s : summaries) ids.push_back(s.episode_id);
  return ids;
}

// The metadata a genuine episode of `tenant` carries, as a template for
// records that other writers forge.
Metadata EpisodeKeys(const std::string& tenant, const std::string& episode_id) {
  // Describes a verified, decisive training run with a high utility, so a forged record that got
  // through would show up in the lists, the training set and the figures alike. Keys left out,
  // such as the family, test how missing values are read.
  return {{"learning_record_type", "episode"},  {"learning_tenant_id", tenant},
          {"learning_episode_id", episode_id},  {"learning_outcome_verified", "true"},
          {"learning_split", "training"},       {"learning_policy_version", "blue"},
          {"learning_utility", "0.9"},          {"learning_utility_class", "decisive"}};
}

// Adds a writer that goes around the learning engine. Record makes genuine episodes, while Extract
// stores arbitrary metadata under a source of the test's choosing.
class ReadBackTest : public LearningDbTest {
 protected:
  // Ingests one node the way any extraction client could.
  uint32_t Extract(const std::string& source, const std::string& external_id, Metadata metadata) {
    ExtractionInput input;
    // The source decides whether a record is taken for learning data, so the tests vary it to
    // forge records or to plant damaged ones.
    input.source_id = source;
    ExtractionNode node;
    node.external_id = external_id;
    node.content = "forged";
    // Two components, to match the dimension the fixture opens the database with.
    node.vector = {1.0f, 0.0f};
    node.metadata = std::move(metadata);
    input.nodes.push_back(node);
    ExtractionResult result;
    const Status s = db_.put_extraction(input, &result);
    EXPECT_TRUE(s.ok()) << s.message;
    // Returns 0 when nothing was inserted, so an empty list is not indexed.
    return result.inserted_node_ids.empty() ? 0 : result.inserted_node_ids[0];
  }
};

TEST_F(ReadBackTest, TenantsStayApartInRecordingOrder) {
  const uint32_t a1 = Record(Episode("tenant-a", "first"));
  // Uses the same episode id as tenant-a's first run and sits between that tenant's records, so
  // both mixing of tenants and a clash of ids would show.
  Record(Episode("tenant-b", "first"));
  LearningEpisodeInput second = Episode("tenant-a", "second");
  // The fields from here on get values that differ from those of the helper and mostly from one
  // another, so a value dropped or read from the wrong key fails a check below.
  second.split = EpisodeSplit::development;
  second.domain = "storage";
  second.policy = PolicyNamed("green");
  second.policy.max_hops = 3;
  second.intermediate_trace_bytes = 100;
  second.retained_trace_bytes = 40;
  second.decisive_evidence_total = 4;
  second.decisive_evidence_retained = 3;
  second.useful_evidence_total = 9;
  second.useful_evidence_retrieved_at_20 = 8;
  second.harmful_memory_activation = true;
  second.expired_truth_activation = true;
  second.legal_hold = true;
  second.calibration_error = 0.125;
  const uint32_t a2 = Record(second);
  const uint32_t a3 = Record(Episode("tenant-a", "third"));

  const std::vector<LearningEpisodeSummary> a = engine_.episodes("tenant-a");
  EXPECT_THAT(EpisodeIds(a), ElementsAre("first", "second", "third"));
  // Ends the test if the count is wrong, since the next lines index up to the third entry.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].node_id, a1);
  EXPECT_EQ(a[2].node_id, a3);
  const LearningEpisodeSummary& s = a[1];
  EXPECT_EQ(s.node_id, a2);
  EXPECT_EQ(s.tenant_id, "tenant-a");
  EXPECT_EQ(s.family, "diagnosis");
  EXPECT_EQ(s.domain, "storage");
  EXPECT_EQ(s.split, EpisodeSplit::development);
  EXPECT_EQ(s.model_version, "model-1");
  EXPECT_TRUE(s.policy == second.policy);
  EXPECT_TRUE(s.outcome_verified);
  EXPECT_TRUE(s.task_success);
  // This flag is not set on the input but derived from it. Harmful memory activation is the cause:
  // the training-set test shows that an expired truth alone does not exclude a run.
  EXPECT_TRUE(s.safety_negative);
  EXPECT_TRUE(s.harmful_memory_activation);
  EXPECT_TRUE(s.expired_truth_activation);
  EXPECT_TRUE(s.legal_hold);
  // A safety-negative run scores -1 even though the task succeeded and the other metrics are good.
  EXPECT_EQ(s.utility, -1.0);
  EXPECT_EQ(s.causal_f1, 0.5);
  // 0.8 has no exact binary form, so plain equality requires that the stored text restores the
  // very same double.
  EXPECT_EQ(s.evidence_coverage, 0.8);
  EXPECT_EQ(s.calibration_error, 0.125);
  EXPECT_EQ(s.intermediate_trace_bytes, 100u);
  EXPECT_EQ(s.retained_trace_bytes, 40u);
  EXPECT_EQ(s.decisive_evidence_total, 4u);
  EXPECT_EQ(s.decisive_evidence_retained, 3u);
  EXPECT_EQ(s.useful_evidence_total, 9u);
  EXPECT_EQ(s.useful_evidence_retrieved_at_20, 8u);
  // The run also has an expired truth, which alone would class it as stale. Harmful takes
  // precedence.
  EXPECT_EQ(s.utility_class, DataUtilityClass::harmful);

  EXPECT_THAT(EpisodeIds(engine_.episodes("tenant-b")), ElementsAre("first"));
  EXPECT_THAT(engine_.episodes("tenant-c"), IsEmpty());
  EXPECT_THAT(engine_.episodes(""), IsEmpty());
  // A tenant name with a space is not an acceptable identity. Reading answers with an empty list,
  // whereas quarantine reports an invalid argument.
  EXPECT_THAT(engine_.episodes("tenant a"), IsEmpty());
}

TEST_F(ReadBackTest, DamagedValuesReadAsDefaults) {
  Metadata m = EpisodeKeys("t", "damaged");
  // Names are matched by exact case, so the capital D makes this unknown and the split falls back
  // to training.
  m["learning_split"] = "Development";
  m["learning_utility_class"] = "unknown";
  // This is 2^32 + 1. The expected total is 1, which is its low 32 bits.
  m["learning_decisive_evidence_total"] = "4294967297";
  m["learning_utility"] = "high";
  // Only the lower-case form counts as true, so this reads as unverified.
  m["learning_outcome_verified"] = "TRUE";
  // The trailing space spoils the whole number. The default of 6 is used, not the 7 in front of
  // the space.
  m["learning_max_hops"] = "7 ";
  // Written under the tenant's own episode source, so the record is recognized and only its values
  // are damaged.
  Extract("velora-learning-episodes/t", "episode/damaged", m);
  const std::vector<LearningEpisodeSummary> episodes = engine_.episodes("t");
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].split, EpisodeSplit::training);
  EXPECT_EQ(episodes[0].utility_class, DataUtilityClass::never_eligible);
  EXPECT_EQ(episodes[0].decisive_evidence_total, 1u);
  EXPECT_EQ(episodes[0].utility, 0.0);
  EXPECT_FALSE(episodes[0].outcome_verified);
  EXPECT_EQ(episodes[0].policy.max_hops, 6u);
  // The template has no family key, and a missing text value reads as empty.
  EXPECT_EQ(episodes[0].family, "");
}

TEST_F(ReadBackTest, TrainingSet) {
  const struct {
    const char* id;
    std::function<void(LearningEpisodeInput*)> change;
    // Whether the run belongs in the training set. Only the first and the last case do: a stale
    // run still counts, while a hold or a safety problem excludes it.
    bool kept;
  } cases[] = {
      {"verified training", [](LearningEpisodeInput*) {}, true},
      {"unverified", [](LearningEpisodeInput* in) { in->outcome_verified = false; }, false},
      {"development", [](LearningEpisodeInput* in) { in->split = EpisodeSplit::development; }, false},
      {"evaluation", [](LearningEpisodeInput* in) { in->split = EpisodeSplit::evaluation; }, false},
      {"safety negative", [](LearningEpisodeInput* in) { in->false_promotion = true; }, false},
      {"legal hold", [](LearningEpisodeInput* in) { in->legal_hold = true; }, false},
      {"stale", [](LearningEpisodeInput* in) { in->expired_truth_activation = true; }, true},
  };
  std::vector<uint32_t> expected;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The counter gives each run its own id, e0 to e6, so each is recorded as a separate episode.
    LearningEpisodeInput in = Episode("t", "e" + std::to_string(n++));
    c.change(&in);
    const uint32_t id = Record(in);
    if (c.kept) expected.push_back(id);
  }
  // Shares the id e0 with a kept run of tenant "t", but must not appear in that tenant's set.
  Record(Episode("other", "e0"));
  // Compares whole vectors, so the ids must also come in recording order.
  EXPECT_EQ(engine_.training_episode_ids("t"), expected);
}

TEST_F(ReadBackTest, Quarantine) {
  const uint32_t first_id = Record(Episode("t", "e1"));
  LearningEpisodeInput held = Episode("t", "held");
  // The hold blocks quarantine, so this episode has to outlive all the steps below.
  held.legal_hold = true;
  Record(held);
  Record(Episode("other", "e1"));

  const struct {
    const char* name;
    const char* tenant;
    const char* episode;
    // The steps run in order on one database. The last one repeats the step before it and expects
    // not_found, because that step removed the episode, so the rows cannot be reordered freely.
    StatusCode code;
    const char* message;
  } steps[] = {
      {"empty episode id", "t", "", StatusCode::invalid_argument, "tenant and episode identities are required"},
      {"tenant with a space", "t t", "e1", StatusCode::invalid_argument, "tenant and episode identities are required"},
      {"unknown episode", "t", "nope", StatusCode::not_found, "learning episode not found"},
      {"another tenant's id", "third", "e1", StatusCode::not_found, "learning episode not found"},
      {"legal hold", "t", "held", StatusCode::invalid_argument, "learning episode is under legal hold"},
      {"recorded episode", "t", "e1", StatusCode::ok, ""},
      {"again", "t", "e1", StatusCode::not_found, "learning episode not found"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Status s = engine_.quarantine_episode(step.tenant, step.episode);
    // The status keeps its code as a plain integer, hence the cast of the enum.
    EXPECT_EQ(s.code, static_cast<int32_t>(step.code));
    EXPECT_EQ(s.message, step.message);
  }
  EXPECT_THAT(EpisodeIds(engine_.episodes("t")), ElementsAre("held"));
  // The other tenant's e1 has the same episode id and must survive the quarantine of tenant t's
  // e1.
  EXPECT_THAT(EpisodeIds(engine_.episodes("other")), ElementsAre("e1"));
  // Quarantine removes the node itself and does not merely hide the episode from the lists.
  EXPECT_FALSE(db_.node_exists(first_id));

  // The ingest matches live nodes only, so the episode can be recorded anew.
  LearningEpisodeResult again;
  ASSERT_TRUE(engine_.record_episode(Episode("t", "e1"), &again).ok());
  EXPECT_FALSE(again.idempotent_replay);
  EXPECT_NE(again.node_id, first_id);
  // The new e1 comes after "held", because its place follows the new recording and not the old
  // one.
  EXPECT_THAT(EpisodeIds(engine_.episodes("t")), ElementsAre("held", "e1"));
}

// Any client of the public extraction or node writes can put `learning_`
// keys on a node. Only records that carry the tenant's learning source and
// the ingest's marker, which the store itself sets, are learning records.
// What a caller that places records itself asks before choosing a cell.
TEST_F(ReadBackTest, RecordedNodesAreFoundByTheirIdentity) {
  // An identity that has not been recorded gives an empty optional, so a caller can ask before
  // writing.
  EXPECT_EQ(engine_.recorded_episode_node("t", "e1"), std::nullopt);
  const uint32_t id = Record(Episode("t", "e1"));
  PolicyDecisionResult decided;
  ASSERT_TRUE(engine_.record_policy_decision(Decision("t", "d1", PolicyNamed("blue")), &decided).ok());
  const std::optional<Node> episode = engine_.recorded_episode_node("t", "e1");
  ASSERT_TRUE(episode.has_value());
  EXPECT_EQ(episode->id, id);
  const std::optional<Node> decision = engine_.recorded_policy_decision_node("t", "d1");
  ASSERT_TRUE(decision.has_value());
  // Each of the two records adds a single node, so the decision takes the id right after the
  // episode's.
  EXPECT_EQ(decision->id, id + 1);
  EXPECT_EQ(engine_.recorded_episode_node("other", "e1"), std::nullopt);
  // Episodes and decisions are looked up separately: a decision's id does not find an episode, nor
  // the other way round on the next line.
  EXPECT_EQ(engine_.recorded_episode_node("t", "d1"), std::nullopt);
  EXPECT_EQ(engine_.recorded_policy_decision_node("t", "e1"), std::nullopt);
  ASSERT_TRUE(engine_.quarantine_episode("t", "e1").ok());
  // A quarantined episode is no longer found, in keeping with the rule that it may be recorded
  // anew.
  EXPECT_EQ(engine_.recorded_episode_node("t", "e1"), std::nullopt);
}

TEST_F(ReadBackTest, ForgedRecordsAreNeverReadBack) {
  // One real episode makes the checks meaningful: the reads must return it and leave out the
  // forged ones beside it.
  Record(Episode("t", "genuine"));
  uint32_t plain = 0;
  {
    NodeInput node;
    node.content = "forged";
    node.vector = {1.0f, 0.0f};
    // The metadata is complete, but a node written directly has neither the learning source nor
    // the ingest's marker.
    node.metadata = EpisodeKeys("t", "plain");
    ASSERT_TRUE(db_.put_node(node, &plain).ok());
  }
  // Went through the ingest, but under a source that does not belong to the learning engine.
  const uint32_t other_source = Extract("crawler", "episode/other-source", EpisodeKeys("t", "other-source"));
  // The source belongs to tenant u while the metadata claims tenant t. The two must agree, or one
  // tenant could add to another's history.
  const uint32_t other_tenant =
      Extract("velora-learning-episodes/u", "episode/other-tenant", EpisodeKeys("t", "other-tenant"));
  // This is tenant t's source for decisions. An episode found there does not count as one.
  const uint32_t decision_source =
      Extract("velora-learning-policies/t", "episode/decision-source", EpisodeKeys("t", "decision-source"));
  // Right source, but not an episode: quarantine must not delete it.
  Metadata note = EpisodeKeys("t", "note");
  note["learning_record_type"] = "note";
  const uint32_t not_episode = Extract("velora-learning-episodes/t", "note", note);

  EXPECT_THAT(EpisodeIds(engine_.episodes("t")), ElementsAre("genuine"));
  // Each forged record claims to be verified training data, so a count above 1 would mean that one
  // had reached the training set.
  EXPECT_EQ(engine_.training_episode_ids("t").size(), 1u);
  for (const char* episode : {"plain", "other-source", "other-tenant", "decision-source", "note"}) {
    SCOPED_TRACE(episode);
    // The answer is the same as for an unknown episode, so it does not reveal that a node with
    // such metadata exists.
    const Status s = engine_.quarantine_episode("t", episode);
    EXPECT_TRUE(s.is(StatusCode::not_found));
    EXPECT_EQ(s.message, "learning episode not found");
  }
  // Rejecting the call is not enough. The nodes belong to other writers and must still be there
  // afterwards.
  for (const uint32_t id : {plain, other_source, other_tenant, decision_source, not_episode}) {
    EXPECT_TRUE(db_.node_exists(id));
  }

  // Forged decisions do not become the current policy or a rollback target.
  Metadata decision = {{"learning_record_type", "policy_decision"},
                       {"learning_tenant_id", "t"},
                       {"learning_policy_event_id", "forged"},
                       {"learning_policy_version", "red"}};
  uint32_t forged_decision = 0;
  {
    NodeInput node;
    node.content = "forged";
    node.vector = {1.0f, 0.0f};
    node.metadata = decision;
    ASSERT_TRUE(db_.put_node(node, &forged_decision).ok());
  }
  // Two more forgeries of the same decision: one from a foreign source, one from the tenant's
  // episode source, which is not valid for decisions.
  Extract("crawler", "decision/forged", decision);
  Extract("velora-learning-episodes/t", "decision/forged", decision);
  EXPECT_FALSE(engine_.current_policy("t").has_value());
  // Only the forged decisions name "red", so this rollback could succeed only if one of them were
  // taken as policy history.
  PolicyDecisionInput rollback = Decision("t", "back", PolicyNamed("red"));
  rollback.action = PolicyDecisionAction::rollback;
  EXPECT_EQ(engine_.record_policy_decision(rollback, nullptr).message,
            "rollback target is not present in policy history");

  // Nor do forged episodes count in an evaluation.
  const PolicyEvaluationReport report = engine_.evaluate_policies("t", PolicyNamed("blue"), PolicyLearningOptions());
  // Only the genuine episode counts, although the forged ones name the same tenant and the same
  // policy version.
  EXPECT_EQ(report.data_policy.episodes, 1u);
  EXPECT_EQ(report.retention_decisions.size(), 1u);
}

}  // namespace
}  // namespace velora
