// Shared fixtures of the learning tests: a small open database and episode
// and decision inputs that are valid unless a test changes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>

#include "learning/learning.h"
#include "storage/db.h"
#include "tests/temp_dir.h"

namespace velora::test_support {

inline RetrievalPolicy PolicyNamed(const std::string& version) {
  RetrievalPolicy policy;
  policy.version = version;
  return policy;
}

// A verified, successful training episode under policy blue.
inline LearningEpisodeInput Episode(const std::string& tenant, const std::string& episode_id) {
  LearningEpisodeInput in;
  in.tenant_id = tenant;
  in.episode_id = episode_id;
  in.family = "diagnosis";
  in.domain = "network";
  in.query = "why did the link drop";
  in.vector = {1.0f, 0.0f};
  in.model_version = "model-1";
  in.policy = PolicyNamed("blue");
  in.outcome_verified = true;
  in.verifier_id = "verifier";
  in.outcome_evidence_id = "ticket 42";
  in.task_success = true;
  in.causal_f1 = 0.5;
  in.evidence_coverage = 0.8;
  return in;
}

inline PolicyDecisionInput Decision(const std::string& tenant, const std::string& event_id,
                                    const RetrievalPolicy& policy) {
  PolicyDecisionInput in;
  in.tenant_id = tenant;
  in.event_id = event_id;
  in.policy = policy;
  in.approved = true;
  in.approver_id = "approver";
  in.evaluation_reference = "evaluation 7";
  in.reason = "higher development utility";
  in.vector = {0.0f, 1.0f};
  return in;
}

class LearningDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    const Status s = db_.open(dir_.path(), options);
    ASSERT_TRUE(s.ok()) << s.message;
  }

  // Records the episode and returns its node id; fails the test otherwise.
  uint32_t Record(const LearningEpisodeInput& in) {
    LearningEpisodeResult result;
    const Status s = engine_.record_episode(in, &result);
    EXPECT_TRUE(s.ok()) << s.message;
    return result.node_id;
  }

  uint32_t PlainNode(Metadata metadata = {}) {
    NodeInput node;
    node.content = "evidence";
    node.vector = {0.0f, 1.0f};
    node.metadata = std::move(metadata);
    uint32_t id = 0;
    const Status s = db_.put_node(node, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }

  TempDir dir_;
  VeloraDB db_;
  OutcomeLearningEngine engine_{db_};
};

}  // namespace velora::test_support
