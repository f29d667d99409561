// Writers for policy decisions, policy evaluations and extraction results.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "learning/learning.h"
#include "server/http_text.h"
#include "server/learning_json.h"
#include "server/reasoning_json.h"
#include "storage/db.h"

namespace velora::server {

namespace {

void append_bool(std::string* out, bool value) { out->append(value ? "true" : "false"); }

void append_key(std::string* out, const char* key) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void append_u32_list(std::string* out, const std::vector<uint32_t>& ids) { append_u32_array(out, ids); }

void append_candidate(std::string* out, const PolicyCandidateEvaluation& c) {
  out->append("{\"policy\":");
  append_retrieval_policy(out, c.policy);
  out->append(",\"training_samples\":");
  out->append(std::to_string(c.training_samples));
  out->append(",\"development_samples\":");
  out->append(std::to_string(c.development_samples));
  out->append(",\"safety_violations\":");
  out->append(std::to_string(c.safety_violations));
  out->append(",\"mean_training_utility\":");
  append_json_number(out, c.mean_training_utility);
  out->append(",\"mean_development_utility\":");
  append_json_number(out, c.mean_development_utility);
  out->append(",\"development_task_success\":");
  append_json_number(out, c.development_task_success);
  out->append(",\"worst_domain_regression\":");
  append_json_number(out, c.worst_domain_regression);
  out->append(",\"eligible\":");
  append_bool(out, c.eligible);
  out->append(",\"ineligibility_reason\":");
  append_json_string(out, c.ineligibility_reason);
  out->push_back('}');
}

void append_retention(std::string* out, const RetentionDecision& r) {
  out->append("{\"episode_id\":");
  append_json_string(out, r.episode_id);
  out->append(",\"utility_class\":");
  append_json_string(out, data_utility_class_name(r.utility_class));
  out->append(",\"retain_for_training\":");
  append_bool(out, r.retain_for_training);
  out->append(",\"archive_intermediate_trace\":");
  append_bool(out, r.archive_intermediate_trace);
  out->append(",\"reason\":");
  append_json_string(out, r.reason);
  out->push_back('}');
}

}  // namespace

std::string policy_state_json(const PolicyState& state, bool idempotent_replay) {
  std::string out = "{\"node_id\":";
  out.append(std::to_string(state.node_id));
  out.append(",\"event_id\":");
  append_json_string(&out, state.event_id);
  out.append(",\"action\":");
  append_json_string(&out, policy_decision_action_name(state.action));
  out.append(",\"policy\":");
  append_retrieval_policy(&out, state.policy);
  out.append(",\"previous_policy_version\":");
  append_json_string(&out, state.previous_policy_version);
  out.append(",\"approver_id\":");
  append_json_string(&out, state.approver_id);
  out.append(",\"evaluation_reference\":");
  append_json_string(&out, state.evaluation_reference);
  out.append(",\"reason\":");
  append_json_string(&out, state.reason);
  out.append(",\"idempotent_replay\":");
  append_bool(&out, idempotent_replay);
  out.push_back('}');
  return out;
}

std::string policy_evaluation_json(const PolicyEvaluationReport& report) {
  std::string out = "{\"baseline\":";
  append_retrieval_policy(&out, report.baseline);
  out.append(",\"has_recommendation\":");
  append_bool(&out, report.has_recommendation);
  out.append(",\"recommended\":");
  if (report.has_recommendation) append_retrieval_policy(&out, report.recommended);
  else out.append("null");
  out.append(",\"development_utility_improvement\":");
  append_json_number(&out, report.development_utility_improvement);
  out.append(",\"evaluation_episodes_excluded\":");
  out.append(std::to_string(report.evaluation_episodes_excluded));
  out.append(",\"training_episode_node_ids\":");
  append_u32_list(&out, report.training_episode_node_ids);
  const DataPolicyReport& d = report.data_policy;
  out.append(",\"data_policy\":{\"episodes\":");
  out.append(std::to_string(d.episodes));
  const std::pair<const char*, double> rates[] = {
      {"trace_retention_ratio", d.trace_retention_ratio},
      {"decisive_evidence_retention", d.decisive_evidence_retention},
      {"useful_evidence_recall_at_20", d.useful_evidence_recall_at_20},
      {"harmful_memory_activation_rate", d.harmful_memory_activation_rate},
      {"expired_truth_activation_rate", d.expired_truth_activation_rate}};
  for (const auto& [key, value] : rates) {
    out.push_back(',');
    append_key(&out, key);
    append_json_number(&out, value);
  }
  out.append("},\"candidates\":[");
  for (size_t i = 0; i < report.candidates.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_candidate(&out, report.candidates[i]);
  }
  out.append("],\"retention_decisions\":[");
  for (size_t i = 0; i < report.retention_decisions.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_retention(&out, report.retention_decisions[i]);
  }
  out.append("],\"warnings\":");
  append_string_array(&out, report.warnings);
  out.append(",\"durable_writes\":");
  append_bool(&out, report.durable_writes);
  out.push_back('}');
  return out;
}

std::string extraction_result_json(const ExtractionResult& result, bool idempotent) {
  std::vector<std::pair<std::string, uint32_t>> pairs(result.external_to_node_id.begin(),
                                                      result.external_to_node_id.end());
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{\"atomic\":true,\"idempotent\":";
  append_bool(&out, idempotent);
  out.append(",\"idempotent_replay\":");
  append_bool(&out, result.inserted_node_ids.empty() && result.inserted_edge_ids.empty());
  out.append(",\"inserted_node_ids\":");
  append_u32_list(&out, result.inserted_node_ids);
  out.append(",\"existing_node_ids\":");
  append_u32_list(&out, result.existing_node_ids);
  out.append(",\"inserted_edge_ids\":");
  append_u32_list(&out, result.inserted_edge_ids);
  out.append(",\"external_to_node_id\":{");
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(&out, pairs[i].first);
    out.append(":");
    out.append(std::to_string(pairs[i].second));
  }
  out.append("}}");
  return out;
}

}  // namespace velora::server
