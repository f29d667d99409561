// Policy decisions: refusals in check order, promotions and rollbacks against
// the tenant's history, the previous version, replays and conflicts, and the
// current policy of each tenant.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "learning/learning.h"
#include "learning/learning_internal.h"
#include "tests/learning_helpers.h"

namespace velora {
namespace {

using test_support::Decision;
using test_support::LearningDbTest;
using test_support::PolicyNamed;

using DecisionTest = LearningDbTest;

// Decision tests that build up a history use this fixture instead of the plain DecisionTest alias.
// It adds one helper that records a decision expected to succeed and one that reads back which
// version a tenant ends up with. Refusals go straight to the engine so that their status can be
// inspected.
class DecisionHistoryTest : public LearningDbTest {
 protected:
  // Expects acceptance but does not stop the test: gtest's fatal ASSERT macros need a function
  // returning void, and this one returns a value. After an unexpected refusal the message is
  // reported and the caller goes on with whatever is in the result, so later failures in the same
  // test may just follow from the first.
  PolicyDecisionResult Decide(const PolicyDecisionInput& in) {
    PolicyDecisionResult result;
    const Status s = engine_.record_policy_decision(in, &result);
    EXPECT_TRUE(s.ok()) << s.message;
    return result;
  }
  std::string CurrentVersion(const std::string& tenant) {
    const std::optional<PolicyState> current = engine_.current_policy(tenant);
    return current ? current->policy.version : "<none>";
  }
};

// Rows start from an input that would be accepted and spoil it. Where a row breaks two rules at
// once, the expected message shows which check runs first: schema version, then the identity,
// approval and reason group, then the policy bounds, and the rollback target after those.
TEST_F(DecisionTest, RefusalsInCheckOrder) {
  const char* kRequired =
      "policy decisions require bounded identity, explicit approval, approver, evaluation reference, and reason";
  const struct {
    const char* name;
    std::function<void(PolicyDecisionInput*)> change;
    StatusCode code;
    const char* message;
  } cases[] = {
      {"schema 2 before everything",
       [](PolicyDecisionInput* in) {
         *in = PolicyDecisionInput();
         // The reset also throws away the valid fields that Decision filled in, so the schema
         // message proves that the version is tested before the required fields.
         in->schema_version = 2;
       },
       StatusCode::unsupported, "unsupported learning schema version"},
      {"empty tenant", [](PolicyDecisionInput* in) { in->tenant_id.clear(); }, StatusCode::invalid_argument,
       kRequired},
      {"event id with a space", [](PolicyDecisionInput* in) { in->event_id = "ev 1"; },
       StatusCode::invalid_argument, kRequired},
      {"not approved", [](PolicyDecisionInput* in) { in->approved = false; }, StatusCode::invalid_argument,
       kRequired},
      {"empty approver", [](PolicyDecisionInput* in) { in->approver_id.clear(); }, StatusCode::invalid_argument,
       kRequired},
      {"empty evaluation reference", [](PolicyDecisionInput* in) { in->evaluation_reference.clear(); },
       StatusCode::invalid_argument, kRequired},
      {"evaluation reference of 257 bytes",
       [](PolicyDecisionInput* in) { in->evaluation_reference = std::string(257, 'r'); },
       StatusCode::invalid_argument, kRequired},
      {"reason of 4097 bytes", [](PolicyDecisionInput* in) { in->reason = std::string(4097, 'r'); },
       StatusCode::invalid_argument, kRequired},
      {"unapproved with a bad policy",
       [](PolicyDecisionInput* in) {
         // Approval and policy are both wrong here. Getting the approval message rather than a
         // policy message pins the order of the two checks.
         in->approved = false;
         in->policy.version.clear();
       },
       StatusCode::invalid_argument, kRequired},
      {"bad policy", [](PolicyDecisionInput* in) { in->policy.max_paths = 0; }, StatusCode::invalid_argument,
       "retrieval policy exceeds dialectic safety bounds"},
      {"rollback as the first decision",
       [](PolicyDecisionInput* in) { in->action = PolicyDecisionAction::rollback; }, StatusCode::invalid_argument,
       "rollback target is not present in policy history"},
      {"reason of 4096 bytes with any bytes",
       [](PolicyDecisionInput* in) { in->reason = std::string(4095, 'r') + '\n'; }, StatusCode::ok, ""},
  };
  // The rows share one database, one tenant and the event id "ev", which makes their order matter.
  // The accepted row has to stay last: placed earlier, it would put blue into the tenant's history
  // and use up the event id, and the rollback row would no longer test a first decision.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyDecisionInput in = Decision("t", "ev", PolicyNamed("blue"));
    c.change(&in);
    // Taken anew for each row, so that a refusal is shown to write nothing and an acceptance to
    // add exactly one node.
    const uint64_t nodes = db_.node_count();
    const Status s = engine_.record_policy_decision(in, nullptr);
    EXPECT_EQ(s.code, static_cast<int32_t>(c.code));
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(db_.node_count(), nodes + (s.ok() ? 1 : 0));
  }
}

TEST_F(DecisionHistoryTest, PromoteThenRollBack) {
  // Before a first decision the engine answers with an empty optional, not with some default
  // policy.
  EXPECT_FALSE(engine_.current_policy("t").has_value());
  const RetrievalPolicy blue = PolicyNamed("blue");
  RetrievalPolicy green = PolicyNamed("green");
  green.max_hops = 8;

  const PolicyDecisionResult first = Decide(Decision("t", "ev1", blue));
  EXPECT_FALSE(first.idempotent_replay);
  EXPECT_EQ(first.state.previous_policy_version, "");
  EXPECT_EQ(first.state.event_id, "ev1");
  EXPECT_EQ(first.state.action, PolicyDecisionAction::promote);
  EXPECT_TRUE(first.state.policy == blue);
  EXPECT_EQ(first.state.approver_id, "approver");
  EXPECT_EQ(first.state.evaluation_reference, "evaluation 7");
  EXPECT_EQ(first.state.reason, "higher development utility");
  // Reads the record back from the database, since the returned state alone would not show what
  // was stored. The content line is put together from the action, the policy version and the
  // reason, and the source id ends in the tenant.
  const std::optional<Node> node = db_.get_node(first.state.node_id);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->content, "promote retrieval policy blue: higher development utility");
  EXPECT_EQ(node->metadata.at("velora_source_id"), "velora-learning-policies/t");
  EXPECT_EQ(node->metadata.at("learning_policy_approved"), "true");

  const PolicyDecisionResult second = Decide(Decision("t", "ev2", green));
  EXPECT_EQ(second.state.previous_policy_version, "blue");
  EXPECT_EQ(CurrentVersion("t"), "green");

  // Carries the version name of a recorded policy but a different hop limit. The refusal shows
  // that a rollback target is matched on its limits as well as its version, so a changed policy
  // cannot be brought in under an old name.
  PolicyDecisionInput changed_blue = Decision("t", "ev3", blue);
  changed_blue.action = PolicyDecisionAction::rollback;
  changed_blue.policy.max_hops = 7;
  EXPECT_EQ(engine_.record_policy_decision(changed_blue, nullptr).message,
            "rollback target is not present in policy history");

  // Uses event id ev3 again. This works because the refused attempt stored nothing; had it left a
  // record, this different input would be a conflict.
  PolicyDecisionInput rollback = Decision("t", "ev3", blue);
  rollback.action = PolicyDecisionAction::rollback;
  const PolicyDecisionResult third = Decide(rollback);
  EXPECT_EQ(third.state.action, PolicyDecisionAction::rollback);
  // The previous version is the one that was current just before the rollback, green, not the one
  // that preceded the target when it was first promoted.
  EXPECT_EQ(third.state.previous_policy_version, "green");
  const std::optional<PolicyState> current = engine_.current_policy("t");
  ASSERT_TRUE(current.has_value());
  // A rollback is a new event at the end of the history. The current state therefore carries ev3
  // and the rollback action, although its policy equals the one recorded by ev1.
  EXPECT_EQ(current->event_id, "ev3");
  EXPECT_EQ(current->action, PolicyDecisionAction::rollback);
  EXPECT_TRUE(current->policy == blue);
}

TEST_F(DecisionHistoryTest, ReplayKeepsItsPreviousVersionAndConflictsAreRefused) {
  const PolicyDecisionResult first = Decide(Decision("t", "ev1", PolicyNamed("blue")));
  Decide(Decision("t", "ev2", PolicyNamed("green")));
  // Baseline after two stored decisions. Neither the replay nor the conflicts below may move it.
  const uint64_t nodes = db_.node_count();

  // Repeats ev1 after green has taken over. The answer is the stored record with its empty
  // previous version, not one recomputed against green, and repeating an old event does not make
  // blue current again.
  const PolicyDecisionResult replay = Decide(Decision("t", "ev1", PolicyNamed("blue")));
  EXPECT_TRUE(replay.idempotent_replay);
  EXPECT_EQ(replay.state.node_id, first.state.node_id);
  EXPECT_EQ(replay.state.previous_policy_version, "");
  EXPECT_EQ(CurrentVersion("t"), "green");
  EXPECT_EQ(db_.node_count(), nodes);

  const struct {
    const char* name;
    std::function<void(PolicyDecisionInput*)> change;
  } conflicts[] = {
      {"reason", [](PolicyDecisionInput* in) { in->reason = "another reason"; }},
      {"approver", [](PolicyDecisionInput* in) { in->approver_id = "someone-else"; }},
      {"evaluation reference", [](PolicyDecisionInput* in) { in->evaluation_reference = "evaluation 8"; }},
      {"policy limit", [](PolicyDecisionInput* in) { in->policy.max_paths = 31; }},
      {"vector", [](PolicyDecisionInput* in) { in->vector = {1.0f, 0.0f}; }},
  };
  // Rows change one field of the recorded ev1 and leave the event id alone. The message comes from
  // the extraction ingest and names the external id, built as "decision/" plus the event id. The
  // changed path limit of 31 is itself within bounds, otherwise the policy check would have
  // answered first.
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    PolicyDecisionInput in = Decision("t", "ev1", PolicyNamed("blue"));
    c.change(&in);
    const Status s = engine_.record_policy_decision(in, nullptr);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument));
    EXPECT_EQ(s.message, "extraction node idempotency conflict for external_id 'decision/ev1'");
    EXPECT_EQ(db_.node_count(), nodes);
  }
}

TEST_F(DecisionHistoryTest, TenantsHaveTheirOwnHistories) {
  Decide(Decision("a", "ev1", PolicyNamed("blue")));
  // Reuses ev1 with another policy. That is no conflict, because event ids are separate per
  // tenant.
  Decide(Decision("b", "ev1", PolicyNamed("green")));
  const PolicyDecisionResult a2 = Decide(Decision("a", "ev2", PolicyNamed("red")));
  // Green was recorded more recently, but by b, so the previous version for a is still blue.
  EXPECT_EQ(a2.state.previous_policy_version, "blue");
  EXPECT_EQ(CurrentVersion("a"), "red");
  EXPECT_EQ(CurrentVersion("b"), "green");
  EXPECT_EQ(CurrentVersion("c"), "<none>");
  EXPECT_EQ(CurrentVersion(""), "<none>");

  // Green is in b's history only.
  PolicyDecisionInput rollback = Decision("a", "ev3", PolicyNamed("green"));
  rollback.action = PolicyDecisionAction::rollback;
  EXPECT_EQ(engine_.record_policy_decision(rollback, nullptr).message,
            "rollback target is not present in policy history");

  // Only the value 1 is a rollback; anything else is stored as a promotion.
  PolicyDecisionInput odd = Decision("a", "ev4", PolicyNamed("violet"));
  odd.action = static_cast<PolicyDecisionAction>(5);
  const PolicyDecisionResult stored = Decide(odd);
  EXPECT_EQ(stored.state.action, PolicyDecisionAction::promote);
  EXPECT_EQ(db_.get_node(stored.state.node_id)->metadata.at("learning_policy_action"), "promote");
  EXPECT_EQ(CurrentVersion("a"), "violet");
}

// The record lookups search the posting of the record kind's source for the
// tenant; they must find exactly what the search over all of the tenant's
// nodes found, on a database that mixes tenants, record kinds, deleted
// episodes and look-alike nodes of other writers.
TEST_F(DecisionHistoryTest, LookupsAnswerAsTheTenantWideSearch) {
  using learning_internal::is_learning_record;
  using learning_internal::kEpisodeRecordType;
  using learning_internal::kEpisodeSourcePrefix;
  using learning_internal::kPolicyRecordType;
  using learning_internal::kPolicySourcePrefix;
  // Reference answer for the comparison: takes every node whose metadata names the tenant, skips
  // those that can't be read at the latest snapshot, and leaves the decision to
  // is_learning_record. The order of the search is kept, and the last id is later taken as the
  // newest decision.
  const auto tenant_wide = [this](const std::string& tenant, const char* type, const char* prefix) {
    std::vector<uint32_t> ids;
    for (const uint32_t id : db_.metadata_search("learning_tenant_id", tenant, kLatestSnapshot)) {
      const std::optional<Node> node = db_.get_node(id, kLatestSnapshot);
      if (node && is_learning_record(*node, tenant, type, prefix)) ids.push_back(id);
    }
    return ids;
  };
  // Keeps the order, so comparing the id lists checks the sequence of the records as well as their
  // membership.
  const auto ids_of = [](const std::vector<Node>& nodes) {
    std::vector<uint32_t> ids;
    for (const Node& node : nodes) ids.push_back(node.id);
    return ids;
  };
  // A look-alike extraction under a source of tenant a that names tenant b,
  // and a plain node with every key of a decision of tenant a.
  const auto look_alikes = [this](int i) {
    ExtractionInput in;
    in.schema_version = 1;
    in.source_id = std::string(kPolicySourcePrefix) + "a";
    in.extraction_run_id = "other writer";
    ExtractionNode node;
    // The round number gives the extraction a new external id, so another node is added per round
    // instead of the earlier one being replayed.
    node.external_id = "look-alike/" + std::to_string(i);
    node.content = "look-alike";
    node.vector = {1.0f, 1.0f};
    node.metadata = {{"learning_record_type", kPolicyRecordType}, {"learning_tenant_id", "b"},
                     {"learning_policy_event_id", "forged"}};
    in.nodes.push_back(node);
    ExtractionResult result;
    ASSERT_TRUE(db_.put_extraction(in, &result).ok());
    PlainNode({{"learning_record_type", kPolicyRecordType},
               {"learning_tenant_id", "a"},
               {"velora_source_id", std::string(kPolicySourcePrefix) + "a"}});
  };

  int round = 0;
  // Three rounds over three tenants give 9 episodes per tenant. Tenants a and b also get one
  // decision per round, while c has episodes but no decisions.
  for (const char* version : {"blue", "green", "red"}) {
    for (const std::string tenant : {"a", "b", "c"}) {
      for (int i = 0; i < 3; ++i) {
        Record(test_support::Episode(tenant, tenant + version + std::to_string(i)));
      }
      if (tenant != "c") Decide(Decision(tenant, std::string("ev-") + version, PolicyNamed(version)));
    }
    // Runs after the real decisions of the round, so the newest nodes under tenant a's policy
    // source are look-alikes. A lookup that took the last entry without checking it would return
    // one of them.
    look_alikes(round++);
  }
  // The id is tenant, version and index joined together, as the loop above builds it.
  ASSERT_TRUE(engine_.quarantine_episode("a", "agreen1").ok());
  PolicyDecisionInput back = Decision("b", "ev-back", PolicyNamed("blue"));
  back.action = PolicyDecisionAction::rollback;
  Decide(back);

  // Tenant d has no records of either kind, so the empty case is compared too.
  for (const std::string tenant : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(tenant);
    const std::vector<uint32_t> decisions = tenant_wide(tenant, kPolicyRecordType, kPolicySourcePrefix);
    EXPECT_EQ(ids_of(learning_internal::tenant_learning_records(db_, tenant, kPolicyRecordType,
                                                                kPolicySourcePrefix)),
              decisions);
    EXPECT_EQ(ids_of(learning_internal::tenant_learning_records(db_, tenant, kEpisodeRecordType,
                                                                kEpisodeSourcePrefix)),
              tenant_wide(tenant, kEpisodeRecordType, kEpisodeSourcePrefix));
    const std::optional<PolicyState> current = engine_.current_policy(tenant);
    // Fatal, because the code below dereferences the expected decision; c and d leave the loop
    // right after it.
    ASSERT_EQ(current.has_value(), !decisions.empty());
    if (!current) continue;
    const PolicyState expected = learning_internal::policy_state_from_node(*db_.get_node(decisions.back()));
    EXPECT_EQ(current->node_id, expected.node_id);
    EXPECT_EQ(current->event_id, expected.event_id);
    EXPECT_EQ(current->policy, expected.policy);
    EXPECT_EQ(current->previous_policy_version, expected.previous_policy_version);
  }
  // Fixed answers follow, since two searches that were wrong in the same way would still agree
  // with each other.
  EXPECT_EQ(CurrentVersion("a"), "red");
  EXPECT_EQ(CurrentVersion("b"), "blue");
  // 3 rounds of 3 episodes make 9, less the quarantined one.
  EXPECT_EQ(tenant_wide("a", kEpisodeRecordType, kEpisodeSourcePrefix).size(), 8u);
  // Three promotions plus the rollback; the three forged nodes naming b are not counted.
  EXPECT_EQ(tenant_wide("b", kPolicyRecordType, kPolicySourcePrefix).size(), 4u);
}

}  // namespace
}  // namespace velora
