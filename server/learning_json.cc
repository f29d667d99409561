// Writers for policy decisions, policy evaluations and extraction results.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "learning/learning.h"
#include "server/json_writer.h"
#include "server/learning_json.h"
#include "server/reasoning_json.h"
#include "storage/db.h"

namespace velora::server {

namespace {

// Turns policy and extraction records into JSON text without changing them. The functions that
// return a string start with an empty one, open a single object over it, write the members in a
// fixed sequence and close it. Nested records are written by helpers that take the same
// JsonWriter, so its comma state carries through them, and a helper called after key() must write
// exactly one value. Doubles go through member_number, which gives null for infinity or NaN.
void write_candidate(JsonWriter& w, const PolicyCandidateEvaluation& c) {
  w.begin_object();
  w.key("policy");
  write_retrieval_policy(w, c.policy);
  w.member_unsigned("training_samples", c.training_samples);
  w.member_unsigned("development_samples", c.development_samples);
  w.member_unsigned("safety_violations", c.safety_violations);
  w.member_number("mean_training_utility", c.mean_training_utility);
  w.member_number("mean_development_utility", c.mean_development_utility);
  w.member_number("development_task_success", c.development_task_success);
  w.member_number("worst_domain_regression", c.worst_domain_regression);
  w.member_boolean("eligible", c.eligible);
  w.member_string("ineligibility_reason", c.ineligibility_reason);
  w.end_object();
}

void write_retention(JsonWriter& w, const RetentionDecision& r) {
  w.begin_object();
  w.member_string("episode_id", r.episode_id);
  w.member_string("utility_class", data_utility_class_name(r.utility_class));
  w.member_boolean("retain_for_training", r.retain_for_training);
  w.member_boolean("archive_intermediate_trace", r.archive_intermediate_trace);
  w.member_string("reason", r.reason);
  w.end_object();
}

}  // namespace

// The replay flag comes from the caller, since the state alone does not tell whether this request
// stored it or found it already stored.
std::string policy_state_json(const PolicyState& state, bool idempotent_replay) {
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.member_unsigned("node_id", state.node_id);
  w.member_string("event_id", state.event_id);
  w.member_string("action", policy_decision_action_name(state.action));
  w.key("policy");
  write_retrieval_policy(w, state.policy);
  w.member_string("previous_policy_version", state.previous_policy_version);
  w.member_string("approver_id", state.approver_id);
  w.member_string("evaluation_reference", state.evaluation_reference);
  w.member_string("reason", state.reason);
  w.member_boolean("idempotent_replay", idempotent_replay);
  w.end_object();
  return out;
}

std::string policy_evaluation_json(const PolicyEvaluationReport& report) {
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.key("baseline");
  write_retrieval_policy(w, report.baseline);
  w.member_boolean("has_recommendation", report.has_recommendation);
  w.key("recommended");
  // The key is written in both cases, so a reader finds "recommended" present whether or not there
  // is one. The null branch keeps the key from being left without a value, and the contents of
  // report.recommended are ignored when the flag is false.
  if (report.has_recommendation) {
    write_retrieval_policy(w, report.recommended);
  } else {
    w.null();
  }
  w.member_number("development_utility_improvement", report.development_utility_improvement);
  w.member_unsigned("evaluation_episodes_excluded", report.evaluation_episodes_excluded);
  w.member_ids("training_episode_node_ids", report.training_episode_node_ids);
  const DataPolicyReport& d = report.data_policy;
  w.key("data_policy");
  w.begin_object();
  w.member_unsigned("episodes", d.episodes);
  w.member_number("trace_retention_ratio", d.trace_retention_ratio);
  w.member_number("decisive_evidence_retention", d.decisive_evidence_retention);
  w.member_number("useful_evidence_recall_at_20", d.useful_evidence_recall_at_20);
  w.member_number("harmful_memory_activation_rate", d.harmful_memory_activation_rate);
  w.member_number("expired_truth_activation_rate", d.expired_truth_activation_rate);
  w.end_object();
  w.key("candidates");
  w.begin_array();
  // Candidates keep the order of the report, and an empty list comes out as [] because the
  // brackets are written outside the loop.
  for (const PolicyCandidateEvaluation& c : report.candidates) write_candidate(w, c);
  w.end_array();
  w.key("retention_decisions");
  w.begin_array();
  for (const RetentionDecision& r : report.retention_decisions) write_retention(w, r);
  w.end_array();
  w.member_strings("warnings", report.warnings);
  w.member_boolean("durable_writes", report.durable_writes);
  w.end_object();
  return out;
}

std::string extraction_result_json(const ExtractionResult& result, bool idempotent) {
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  write_extraction_result_members(w, result, idempotent);
  w.end_object();
  return out;
}

// Starts with a key, so the writer must already be inside an open object. It ends after a complete
// member, so a further key from the caller gets its comma and a closing brace can follow directly.
void write_extraction_result_members(JsonWriter& w, const ExtractionResult& result, bool idempotent) {
  std::vector<std::pair<std::string, uint32_t>> pairs(result.external_to_node_id.begin(),
                                                      result.external_to_node_id.end());
  // Sorting a copy makes the output repeatable for equal results. The order is that of the
  // characters, not of numbers inside the ids: "n10" comes before "n2", and "B" before "a".
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A constant, not read from the result.
  w.member_boolean("atomic", true);
  w.member_boolean("idempotent", idempotent);
  // Derived from the result and independent of the idempotent argument. Three existing nodes with
  // nothing inserted give true; the same three with one new edge give false. A result with no
  // nodes or edges at all also gives true.
  w.member_boolean("idempotent_replay", result.inserted_node_ids.empty() && result.inserted_edge_ids.empty());
  w.member_ids("inserted_node_ids", result.inserted_node_ids);
  w.member_ids("existing_node_ids", result.existing_node_ids);
  w.member_ids("inserted_edge_ids", result.inserted_edge_ids);
  w.key("external_to_node_id");
  w.begin_object();
  // The external ids become member names, and key() escapes them like other strings, so quotes or
  // backslashes in an id cannot break the object.
  for (const auto& [external_id, node_id] : pairs) w.member_unsigned(external_id, node_id);
  w.end_object();
}

}  // namespace velora::server
