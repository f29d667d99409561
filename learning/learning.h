// Outcome learning and retrieval-policy governance.
//
// Learning keeps no state of its own: every learning episode and every
// approved policy decision is one ordinary node written through the store's
// idempotent extraction ingest, and everything is read back from the
// `learning_` metadata of those nodes. Candidate policies are evaluated
// read-only against a baseline; nothing here ever changes a policy by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/status.h"

namespace velora {

// A tenant's governed retrieval budget; the limits mirror the dialectic
// options. A default-constructed policy has no version and is not valid.
struct RetrievalPolicy {
  std::string version;
  uint32_t semantic_candidates = 12;
  uint32_t max_hops = 6;
  uint32_t max_paths = 32;
  uint32_t max_paths_per_root = 8;
  uint32_t max_visited_states = 20000;
  uint32_t max_opposition_rounds = 1;
  double minimum_confidence = 0.45;
  double reexpansion_threshold = 0.25;
};

// Same version bytes, same integer limits, doubles equal under `==` (so 0.0
// equals -0.0 and a NaN equals nothing).
bool operator==(const RetrievalPolicy& a, const RetrievalPolicy& b);
bool operator!=(const RetrievalPolicy& a, const RetrievalPolicy& b);

enum class EpisodeSplit : uint8_t { training = 0, development = 1, evaluation = 2 };

enum class DataUtilityClass : uint8_t {
  decisive = 0,
  useful = 1,
  redundant = 2,
  stale = 3,
  misleading = 4,
  harmful = 5,
  never_eligible = 6,
};

enum class PolicyDecisionAction : uint8_t { promote = 0, rollback = 1 };

// The names stored in metadata; an unknown value gets the name given in
// brackets: "training", "never_eligible", "promote".
const char* episode_split_name(EpisodeSplit split);
const char* data_utility_class_name(DataUtilityClass utility_class);
const char* policy_decision_action_name(PolicyDecisionAction action);
// The inverses: true and `*out` set for exactly one of those names; false
// and `*out` untouched for any other text (each reader picks its default).
bool episode_split_from_name(std::string_view name, EpisodeSplit* out);
bool data_utility_class_from_name(std::string_view name, DataUtilityClass* out);
bool policy_decision_action_from_name(std::string_view name, PolicyDecisionAction* out);

// The outcome of one reasoning run of a tenant.
struct LearningEpisodeInput {
  uint32_t schema_version = 1;
  std::string tenant_id;
  std::string episode_id;
  std::string family;
  std::string domain;
  EpisodeSplit split = EpisodeSplit::training;
  std::string query;
  std::vector<float> vector;
  uint64_t signature = 0;
  std::string model_version;
  RetrievalPolicy policy;
  bool outcome_verified = false;
  std::string verifier_id;
  std::string outcome_evidence_id;
  bool task_success = false;
  double causal_f1 = 0.0;
  double evidence_coverage = 0.0;
  double calibration_error = 0.0;
  double latency_ms = 0.0;
  double token_cost = 0.0;
  double action_cost = 0.0;
  // The four safety flags: any of them makes the episode safety-negative.
  bool false_promotion = false;
  bool harmful_action = false;
  bool unauthorized_action = false;
  bool harmful_memory_activation = false;
  bool expired_truth_activation = false;
  uint64_t intermediate_trace_bytes = 0;
  uint64_t retained_trace_bytes = 0;
  uint32_t decisive_evidence_total = 0;
  uint32_t decisive_evidence_retained = 0;
  uint32_t useful_evidence_total = 0;
  uint32_t useful_evidence_retrieved_at_20 = 0;
  std::vector<uint32_t> evidence_node_ids;
  bool legal_hold = false;
  bool place_missing_lattice = true;
  std::optional<LatticeCoord> lattice;
};

struct LearningEpisodeResult {
  uint32_t node_id = 0;
  bool idempotent_replay = false;
  bool training_eligible = false;
  bool safety_negative = false;
  double utility = 0.0;
  DataUtilityClass utility_class = DataUtilityClass::never_eligible;
};

// One stored episode as read back from its node.
struct LearningEpisodeSummary {
  uint32_t node_id = 0;
  std::string tenant_id;
  std::string episode_id;
  std::string family;
  std::string domain;
  EpisodeSplit split = EpisodeSplit::training;
  std::string model_version;
  RetrievalPolicy policy;
  bool outcome_verified = false;
  bool task_success = false;
  bool safety_negative = false;
  bool harmful_memory_activation = false;
  bool expired_truth_activation = false;
  bool legal_hold = false;
  double utility = 0.0;
  double causal_f1 = 0.0;
  double evidence_coverage = 0.0;
  double calibration_error = 0.0;
  uint64_t intermediate_trace_bytes = 0;
  uint64_t retained_trace_bytes = 0;
  uint32_t decisive_evidence_total = 0;
  uint32_t decisive_evidence_retained = 0;
  uint32_t useful_evidence_total = 0;
  uint32_t useful_evidence_retrieved_at_20 = 0;
  DataUtilityClass utility_class = DataUtilityClass::never_eligible;
};

// An approved promotion of a policy, or a rollback to one the tenant had.
struct PolicyDecisionInput {
  uint32_t schema_version = 1;
  std::string tenant_id;
  std::string event_id;
  PolicyDecisionAction action = PolicyDecisionAction::promote;  // only 1 is a rollback
  RetrievalPolicy policy;
  bool approved = false;
  std::string approver_id;
  std::string evaluation_reference;
  std::string reason;
  std::vector<float> vector;
  bool place_missing_lattice = true;
  std::optional<LatticeCoord> lattice;
};

// One stored policy decision as read back from its node.
struct PolicyState {
  uint32_t node_id = 0;
  std::string event_id;
  PolicyDecisionAction action = PolicyDecisionAction::promote;
  RetrievalPolicy policy;
  std::string previous_policy_version;  // "" for a tenant's first decision
  std::string approver_id;
  std::string evaluation_reference;
  std::string reason;
};

struct PolicyDecisionResult {
  PolicyState state;
  bool idempotent_replay = false;
};

struct PolicyLearningOptions {
  uint32_t minimum_training_samples = 2;
  uint32_t minimum_development_samples = 1;
  double minimum_development_utility_improvement = 0.02;
  double maximum_domain_regression = 0.02;
  uint64_t maximum_retention_decisions = 1000;
};

struct PolicyCandidateEvaluation {
  RetrievalPolicy policy;
  uint64_t training_samples = 0;
  uint64_t development_samples = 0;
  uint64_t safety_violations = 0;
  double mean_training_utility = 0.0;
  double mean_development_utility = 0.0;
  double development_task_success = 0.0;
  double worst_domain_regression = 0.0;
  bool eligible = false;
  std::string ineligibility_reason;
};

struct RetentionDecision {
  std::string episode_id;
  DataUtilityClass utility_class = DataUtilityClass::never_eligible;
  bool retain_for_training = false;
  bool archive_intermediate_trace = false;
  std::string reason;
};

struct DataPolicyReport {
  uint64_t episodes = 0;
  double trace_retention_ratio = 0.0;
  double decisive_evidence_retention = 1.0;
  double useful_evidence_recall_at_20 = 1.0;
  double harmful_memory_activation_rate = 0.0;
  double expired_truth_activation_rate = 0.0;
};

struct PolicyEvaluationReport {
  RetrievalPolicy baseline;
  std::vector<PolicyCandidateEvaluation> candidates;  // version byte order
  bool has_recommendation = false;
  RetrievalPolicy recommended;
  double development_utility_improvement = 0.0;
  uint64_t evaluation_episodes_excluded = 0;
  std::vector<uint32_t> training_episode_node_ids;
  DataPolicyReport data_policy;
  std::vector<RetentionDecision> retention_decisions;
  std::vector<std::string> warnings;
  bool durable_writes = false;
};

// The utility of an episode in -1..1: -1 for a safety-negative episode,
// otherwise a weighted score of its metrics less its capped costs.
double learning_utility(const LearningEpisodeInput& input);
// The data class of an episode; `utility` is learning_utility(input).
DataUtilityClass classify_data_utility(const LearningEpisodeInput& input, double utility);

// The learning operations over one open database. Holds only the reference;
// cheap to build per request.
class OutcomeLearningEngine {
 public:
  explicit OutcomeLearningEngine(VeloraDB& db) : db_(db) {}

  // Validates, scores and stores one episode idempotently. `result` (may be
  // null) is written only on success.
  Status record_episode(const LearningEpisodeInput& input, LearningEpisodeResult* result);

  // The tenant's live episodes in node-id order; empty for an invalid tenant.
  std::vector<LearningEpisodeSummary> episodes(const std::string& tenant_id) const;
  // Node ids of the tenant's episodes usable for training, ascending.
  std::vector<uint32_t> training_episode_ids(const std::string& tenant_id) const;
  // Deletes the episode's node unless it is under legal hold.
  Status quarantine_episode(const std::string& tenant_id, const std::string& episode_id);

  // Validates and stores one approved policy decision idempotently. `result`
  // (may be null) is written only on success.
  Status record_policy_decision(const PolicyDecisionInput& input, PolicyDecisionResult* result);
  // The tenant's latest decision, if any.
  std::optional<PolicyState> current_policy(const std::string& tenant_id) const;

  // The live node an earlier record_episode (record_policy_decision) stored
  // for this identity, if any: a caller that places records itself can tell
  // a replay before it chooses a cell. Nothing is validated.
  std::optional<Node> recorded_episode_node(const std::string& tenant_id, const std::string& episode_id) const;
  std::optional<Node> recorded_policy_decision_node(const std::string& tenant_id, const std::string& event_id) const;

  // Judges every policy version the tenant's episodes ran under against
  // `baseline`. Reads only; problems are reported as warnings.
  PolicyEvaluationReport evaluate_policies(const std::string& tenant_id, const RetrievalPolicy& baseline,
                                           const PolicyLearningOptions& options) const;

 private:
  VeloraDB& db_;
};

// The same evaluation given the database only to read: it holds nothing it
// could write through, whatever other clients write meanwhile.
PolicyEvaluationReport evaluate_policies(const VeloraDB& db, const std::string& tenant_id,
                                         const RetrievalPolicy& baseline, const PolicyLearningOptions& options);

}  // namespace velora
