// Approved policy decisions: promotions and rollbacks stored idempotently as
// nodes, the tenant's decision history read back from them, and the current
// policy (the latest decision).
#include <string>
#include <utility>

#include "learning/learning.h"
#include "learning/learning_internal.h"

namespace velora {

using namespace learning_internal;

namespace {

// Both limits count bytes, not characters, and are inclusive: a reference of 256 bytes passes and
// one of 257 is refused.
constexpr size_t kMaxEvaluationReferenceBytes = 256;
constexpr size_t kMaxReasonBytes = 4096;

bool within_length(const std::string& text, size_t max_bytes) { return !text.empty() && text.size() <= max_bytes; }

// Takes the action separately because the caller has already reduced it to promote or rollback;
// in.action may hold another value. Approval is written as a constant since the caller turns away
// unapproved input before getting here.
Metadata decision_metadata(const PolicyDecisionInput& in, PolicyDecisionAction action,
                           const std::string& previous_version) {
  Metadata m;
  m[kRecordTypeKey] = kPolicyRecordType;
  m[kSchemaVersionKey] = std::to_string(in.schema_version);
  m[kTenantIdKey] = in.tenant_id;
  m[kPolicyEventIdKey] = in.event_id;
  m[kPolicyActionKey] = policy_decision_action_name(action);
  m[kPolicyApprovedKey] = "true";
  m[kPolicyApproverIdKey] = in.approver_id;
  m[kEvaluationReferenceKey] = in.evaluation_reference;
  m[kPolicyReasonKey] = in.reason;
  m[kPreviousPolicyVersionKey] = previous_version;
  write_policy_metadata(in.policy, &m);
  return m;
}

}  // namespace

namespace learning_internal {

// Serves both the history and the result of a new recording, so the caller of either sees what the
// node holds, not what was sent in.
PolicyState policy_state_from_node(const Node& node) {
  const Metadata& m = node.metadata;
  PolicyState state;
  state.node_id = node.id;
  state.event_id = metadata_value(m, kPolicyEventIdKey);
  // Anything but "rollback" reads as promote, as it always has.
  state.action = PolicyDecisionAction::promote;
  policy_decision_action_from_name(metadata_value(m, kPolicyActionKey), &state.action);
  state.policy = read_policy_metadata(m);
  state.previous_policy_version = metadata_value(m, kPreviousPolicyVersionKey);
  state.approver_id = metadata_value(m, kPolicyApproverIdKey);
  state.evaluation_reference = metadata_value(m, kEvaluationReferenceKey);
  state.reason = metadata_value(m, kPolicyReasonKey);
  return state;
}

// Keeps the order in which the records are returned. Callers take the last element as the latest
// decision, so that order must not be changed here.
std::vector<PolicyState> policy_states(const VeloraDB& db, const std::string& tenant_id) {
  std::vector<PolicyState> states;
  for (const Node& node : tenant_learning_records(db, tenant_id, kPolicyRecordType, kPolicySourcePrefix)) {
    states.push_back(policy_state_from_node(node));
  }
  return states;
}

}  // namespace learning_internal

std::optional<PolicyState> OutcomeLearningEngine::current_policy(const std::string& tenant_id) const {
  // An invalid tenant id gives the same empty answer as a tenant without decisions.
  if (!bounded_identity(tenant_id)) return std::nullopt;
  std::vector<PolicyState> history = policy_states(db_, tenant_id);
  if (history.empty()) return std::nullopt;
  return std::move(history.back());
}

// Input checks come first, then the history is read to test a rollback target and find the
// previous version, and only then is the node written and read back. Each refusal before the write
// leaves the store unchanged.
Status OutcomeLearningEngine::record_policy_decision(const PolicyDecisionInput& in, PolicyDecisionResult* result) {
  if (in.schema_version != 1) {
    return Status::Error(StatusCode::unsupported, "unsupported learning schema version");
  }
  if (!bounded_identity(in.tenant_id) || !bounded_identity(in.event_id) || !in.approved ||
      !bounded_identity(in.approver_id) || !within_length(in.evaluation_reference, kMaxEvaluationReferenceBytes) ||
      !within_length(in.reason, kMaxReasonBytes)) {
    return Status::Error(StatusCode::invalid_argument,
                         "policy decisions require bounded identity, explicit approval, approver, evaluation "
                         "reference, and reason");
  }
  Status s = validate_policy(in.policy);
  if (!s.ok()) return s;

  const std::vector<PolicyState> history = policy_states(db_, in.tenant_id);
  // Points into history, which is const and outlives each use of the pointer. If several states
  // carried the event id, the last would be used.
  const PolicyState* earlier = nullptr;
  for (const PolicyState& state : history) {
    if (state.event_id == in.event_id) earlier = &state;
  }
  // Only the value 1 is a rollback; any other action is stored as a promotion.
  const PolicyDecisionAction action =
      in.action == PolicyDecisionAction::rollback ? PolicyDecisionAction::rollback : PolicyDecisionAction::promote;
  if (action == PolicyDecisionAction::rollback) {
    bool target_known = false;
    // Compares the whole policy, not just its version: rolling back to "v1" with max_hops 8 is
    // refused if "v1" was recorded with 6.
    for (const PolicyState& state : history) target_known = target_known || state.policy == in.policy;
    if (!target_known) {
      return Status::Error(StatusCode::invalid_argument, "rollback target is not present in policy history");
    }
  }
  // A replay reuses the first recording's previous version, so it stays
  // identical even after later decisions.
  std::string previous_version;
  // Say events e1, e2 and e3 set versions A, B and C. Replaying e2 gives A again, where the last
  // entry would give C and change the metadata. A new event e4 gets C, and a tenant's first
  // decision keeps the empty string.
  if (earlier != nullptr) {
    previous_version = earlier->previous_policy_version;
  } else if (!history.empty()) {
    previous_version = history.back().policy.version;
  }

  ExtractionInput extraction;
  extraction.schema_version = 1;
  // The tenant is part of the source id, and policy_states reads with the same prefix; the two
  // must stay in step for decisions to be found again.
  extraction.source_id = kPolicySourcePrefix + in.tenant_id;
  extraction.source_uri = in.evaluation_reference;
  extraction.extraction_run_id = in.approver_id;
  extraction.layer = 0;
  extraction.incident = 0;
  extraction.signature = 0;
  extraction.place_missing_lattice = in.place_missing_lattice;
  ExtractionNode node;
  // Built from the event id alone, so a repeated event names the same node within the tenant's
  // source. That is what lets the ingest recognise a replay.
  node.external_id = kDecisionExternalIdPrefix + in.event_id;
  node.content = std::string(policy_decision_action_name(action)) + " retrieval policy " + in.policy.version +
                 ": " + in.reason;
  node.vector = in.vector;
  node.signature = 0;
  node.metadata = decision_metadata(in, action, previous_version);
  node.lattice = in.lattice;

  std::optional<uint32_t> node_id;
  bool replayed = false;
  s = put_learning_node(db_, std::move(extraction), std::move(node), &node_id, &replayed);
  if (!s.ok()) return s;

  std::optional<Node> stored;
  // A missing id and an unreadable node both end in the corruption status. By then the write has
  // already gone through, so that error does not mean nothing was stored.
  if (node_id.has_value()) stored = db_.get_node(*node_id, kLatestSnapshot);
  if (!stored) return Status::Error(StatusCode::corruption, "committed policy decision cannot be read");
  if (result != nullptr) {
    // Filled from the stored node, so a replay reports the recorded decision along with its
    // original previous version.
    result->state = policy_state_from_node(*stored);
    result->idempotent_replay = replayed;
  }
  return Status::Ok();
}

}  // namespace velora
