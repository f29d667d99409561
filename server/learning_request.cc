// The learning bodies: episodes, policy decisions and policy evaluations.
// Only shape, type and size are checked here; the learning engine judges
// the values themselves.
#include "server/learning_request.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "learning/learning.h"
#include "server/extraction_request.h"
#include "server/request_fields.h"

namespace velora::server {

namespace {

// Turns request bodies into typed inputs for the learning engine. A body is parsed as one object,
// its member names are checked against a fixed list, and its fields are read into local values
// that reach the caller's episode, decision, tenant or baseline only after the last check. The
// first failure ends the work, so the error describes the first problem in reading order.
// parse_retrieval_policy serves all three body parsers, under the name "policy" or "baseline". In
// the field helpers, the number after a string's name is a size limit, while for integers, doubles
// and booleans that position holds the fallback for an absent member.
bool string_field(const JsonDocumentValue& o, const char* key, uint64_t max, bool required, std::string* out,
                  std::string* error) {
  return extraction_string_field(o, key, max, required, out, error);
}

// Digits only and within 32 bits; the literal is the number as written.
bool read_evidence_ids(const JsonDocumentValue& object, std::vector<uint32_t>* out, std::string* error) {
  const JsonDocumentValue* ids = object_member(object, "evidence_node_ids");
  // The list is optional: when it is absent, *out stays as it was.
  if (ids == nullptr) return true;
  // The count is checked before any element is read. 256 elements pass and 257 are refused, while
  // an empty array passes and adds nothing.
  if (ids->kind != JsonKind::json_array || ids->elements().size() > 256) {
    return refuse(error, "evidence_node_ids must be an array of at most 256 integers");
  }
  for (const JsonDocumentValue& element : ids->elements()) {
    const std::string_view text = element.text_value();
    // This looks at how the number is written, not at its value, so 2.0 and 1e3 are refused
    // although both are whole. A negative such as -5 passes here and is stopped by the digit loop
    // below, with the range message.
    if (element.kind != JsonKind::json_number || text.find_first_of(".eE") != std::string_view::npos) {
      return refuse(error, "evidence_node_ids values must be integers");
    }
    uint64_t value = 0;
    // Starting from the emptiness test matters because the loop would not run on empty text, and
    // the value would pass as 0.
    bool fits = !text.empty();
    for (char c : text) {
      if (c < '0' || c > '9') {
        fits = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Checking after each digit keeps the 64-bit sum from wrapping, however long the literal is:
      // the value before a step is at most 4294967295, so the step gives at most 42949672959.
      // 4294967295 is accepted and 4294967296 is refused.
      if (value > UINT32_MAX) {
        fits = false;
        break;
      }
    }
    if (!fits) return refuse(error, "evidence_node_ids value is outside uint32 range");
    // Order and duplicates are kept. Ids read before a refusal remain in *out, so callers pass a
    // vector they drop on failure.
    out->push_back(static_cast<uint32_t>(value));
  }
  return true;
}

}  // namespace

bool parse_retrieval_policy(const JsonDocumentValue& parent, const std::string& key, RetrievalPolicy* out,
                            std::string* error) {
  // Kept as a named local because object below refers to an entry reached through it.
  const JsonMembers members = parent.members();
  const auto it = members.find(key);
  if (it == members.end()) return refuse(error, key + " is required");
  const JsonDocumentValue& object = it->second;
  if (object.kind != JsonKind::json_object) return refuse(error, key + " must be an object");
  // Must stay in step with the reads below: a field that is read there but not listed here would
  // be refused as unknown before its read is reached.
  static const std::vector<std::string> kAllowed = {
      "version",           "semantic_candidates",  "max_hops",           "max_paths",
      "max_paths_per_root", "max_visited_states", "max_opposition_rounds", "minimum_confidence",
      "reexpansion_threshold"};
  if (!reject_unknown_json_fields(object, kAllowed, key, error)) return false;
  RetrievalPolicy p;
  // Collects the field's own error apart from *error, so that the final message can be prefixed
  // with the key. A bad max_hops under "baseline" is then reported as "baseline: ...", which tells
  // the client which object is meant.
  std::string message;
  // Only version is required. An absent number takes the fallback given here, so a policy holding
  // just a version gets 12 semantic candidates, 6 hops and a minimum confidence of 0.45. These
  // numbers are not upper limits.
  const bool read =
      string_field(object, "version", 256, true, &p.version, &message) &&
      extraction_integer_field<uint32_t>(object, "semantic_candidates", 12, &p.semantic_candidates, &message) &&
      extraction_integer_field<uint32_t>(object, "max_hops", 6, &p.max_hops, &message) &&
      extraction_integer_field<uint32_t>(object, "max_paths", 32, &p.max_paths, &message) &&
      extraction_integer_field<uint32_t>(object, "max_paths_per_root", 8, &p.max_paths_per_root, &message) &&
      extraction_integer_field<uint32_t>(object, "max_visited_states", 20000, &p.max_visited_states, &message) &&
      extraction_integer_field<uint32_t>(object, "max_opposition_rounds", 1, &p.max_opposition_rounds, &message) &&
      extraction_double_field(object, "minimum_confidence", 0.45, &p.minimum_confidence, &message) &&
      extraction_double_field(object, "reexpansion_threshold", 0.25, &p.reexpansion_threshold, &message);
  if (!read) return refuse(error, key + ": " + message);
  *out = std::move(p);
  return true;
}

bool parse_learning_episode_request(const std::string& body, LearningEpisodeInput* out, std::string* error) {
  JsonDocument o;
  if (!parse_json_object(body, &o, error)) return false;
  // The names accepted at the top level. Members of the nested policy are checked separately by
  // parse_retrieval_policy, so they do not belong in this list.
  static const std::vector<std::string> kAllowed = {
      "schema_version",   "tenant_id",         "episode_id",          "family",
      "domain",           "split",             "query",               "signature",
      "model_version",    "policy",            "outcome_verified",    "verifier_id",
      "outcome_evidence_id", "task_success",   "causal_f1",           "evidence_coverage",
      "calibration_error", "latency_ms",       "token_cost",          "action_cost",
      "false_promotion",  "harmful_action",    "unauthorized_action", "harmful_memory_activation",
      "expired_truth_activation", "intermediate_trace_bytes", "retained_trace_bytes", "decisive_evidence_total",
      "decisive_evidence_retained", "useful_evidence_total", "useful_evidence_retrieved_at_20", "legal_hold",
      "evidence_node_ids"};
  if (!reject_unknown_json_fields(o, kAllowed, "request", error)) return false;
  LearningEpisodeInput in;
  std::string split;
  // Absent flags read as false and absent measures as 0, so a client that leaves out
  // outcome_verified submits an unverified episode. The verifier and evidence ids may be left out
  // too; whether that fits the flags is not decided here.
  const bool read =
      extraction_integer_field<uint32_t>(o, "schema_version", 1, &in.schema_version, error) &&
      string_field(o, "tenant_id", 256, true, &in.tenant_id, error) &&
      string_field(o, "episode_id", 256, true, &in.episode_id, error) &&
      string_field(o, "family", 256, true, &in.family, error) &&
      string_field(o, "domain", 256, true, &in.domain, error) && string_field(o, "split", 32, true, &split, error) &&
      string_field(o, "query", 1048576, true, &in.query, error) &&
      extraction_integer_field<uint64_t>(o, "signature", 0, &in.signature, error) &&
      string_field(o, "model_version", 256, true, &in.model_version, error) &&
      parse_retrieval_policy(o, "policy", &in.policy, error) &&
      extraction_bool_field(o, "outcome_verified", false, &in.outcome_verified, error) &&
      string_field(o, "verifier_id", 256, false, &in.verifier_id, error) &&
      string_field(o, "outcome_evidence_id", 256, false, &in.outcome_evidence_id, error) &&
      extraction_bool_field(o, "task_success", false, &in.task_success, error) &&
      extraction_double_field(o, "causal_f1", 0.0, &in.causal_f1, error) &&
      extraction_double_field(o, "evidence_coverage", 0.0, &in.evidence_coverage, error) &&
      extraction_double_field(o, "calibration_error", 0.0, &in.calibration_error, error) &&
      extraction_double_field(o, "latency_ms", 0.0, &in.latency_ms, error) &&
      extraction_double_field(o, "token_cost", 0.0, &in.token_cost, error) &&
      extraction_double_field(o, "action_cost", 0.0, &in.action_cost, error) &&
      extraction_bool_field(o, "false_promotion", false, &in.false_promotion, error) &&
      extraction_bool_field(o, "harmful_action", false, &in.harmful_action, error) &&
      extraction_bool_field(o, "unauthorized_action", false, &in.unauthorized_action, error) &&
      extraction_bool_field(o, "harmful_memory_activation", false, &in.harmful_memory_activation, error) &&
      extraction_bool_field(o, "expired_truth_activation", false, &in.expired_truth_activation, error) &&
      extraction_integer_field<uint64_t>(o, "intermediate_trace_bytes", 0, &in.intermediate_trace_bytes, error) &&
      extraction_integer_field<uint64_t>(o, "retained_trace_bytes", 0, &in.retained_trace_bytes, error) &&
      extraction_integer_field<uint32_t>(o, "decisive_evidence_total", 0, &in.decisive_evidence_total, error) &&
      extraction_integer_field<uint32_t>(o, "decisive_evidence_retained", 0, &in.decisive_evidence_retained,
                                         error) &&
      extraction_integer_field<uint32_t>(o, "useful_evidence_total", 0, &in.useful_evidence_total, error) &&
      extraction_integer_field<uint32_t>(o, "useful_evidence_retrieved_at_20", 0,
                                         &in.useful_evidence_retrieved_at_20, error) &&
      extraction_bool_field(o, "legal_hold", false, &in.legal_hold, error);
  if (!read) return false;
  // Mapped after the chain, once split is known to have been read. An unknown name is refused
  // instead of falling back to some split.
  if (!episode_split_from_name(split, &in.split)) return refuse(error, "split must be training, development, or evaluation");
  if (!read_evidence_ids(o, &in.evidence_node_ids, error)) return false;
  // Neither a vector nor a lattice position can come from the body, since their names are not in
  // kAllowed. Setting all three members here keeps the result independent of the struct's own
  // defaults.
  in.vector.clear();
  in.place_missing_lattice = true;
  in.lattice.reset();
  *out = std::move(in);
  return true;
}

bool parse_policy_decision_request(const std::string& body, PolicyDecisionInput* out, std::string* error) {
  JsonDocument o;
  if (!parse_json_object(body, &o, error)) return false;
  static const std::vector<std::string> kAllowed = {"schema_version", "tenant_id",   "event_id",
                                                    "action",         "policy",      "approved",
                                                    "approver_id",    "evaluation_reference", "reason"};
  if (!reject_unknown_json_fields(o, kAllowed, "request", error)) return false;
  PolicyDecisionInput in;
  std::string action;
  // The approver, evaluation reference and reason are required even when approved is false or
  // absent. The approval is only carried over here, not enforced.
  const bool read = extraction_integer_field<uint32_t>(o, "schema_version", 1, &in.schema_version, error) &&
                    string_field(o, "tenant_id", 256, true, &in.tenant_id, error) &&
                    string_field(o, "event_id", 256, true, &in.event_id, error) &&
                    string_field(o, "action", 32, true, &action, error) &&
                    parse_retrieval_policy(o, "policy", &in.policy, error) &&
                    extraction_bool_field(o, "approved", false, &in.approved, error) &&
                    string_field(o, "approver_id", 256, true, &in.approver_id, error) &&
                    string_field(o, "evaluation_reference", 256, true, &in.evaluation_reference, error) &&
                    string_field(o, "reason", 4096, true, &in.reason, error);
  if (!read) return false;
  // The action is read as text with a 32 limit and converted here, so *out never receives a
  // decision whose action was not recognised.
  if (!policy_decision_action_from_name(action, &in.action)) return refuse(error, "action must be promote or rollback");
  in.vector.clear();
  in.place_missing_lattice = true;
  in.lattice.reset();
  *out = std::move(in);
  return true;
}

bool parse_policy_evaluation_request(const std::string& body, std::string* tenant_id, RetrievalPolicy* baseline,
                                     PolicyLearningOptions* options, std::string* error) {
  JsonDocument o;
  if (!parse_json_object(body, &o, error)) return false;
  if (!reject_unknown_json_fields(o, {"tenant_id", "baseline", "options"}, "request", error)) return false;
  std::string tenant;
  if (!string_field(o, "tenant_id", 256, true, &tenant, error)) return false;
  RetrievalPolicy policy;
  if (!parse_retrieval_policy(o, "baseline", &policy, error)) return false;
  // The tenant and the baseline are handed out only once the options, read
  // last, have been accepted too.
  auto accept = [&] {
    *tenant_id = std::move(tenant);
    *baseline = std::move(policy);
    return true;
  };
  const JsonDocumentValue* opts = object_member(o, "options");
  // Without options the request is already complete, and the caller's *options keeps the values it
  // came with.
  if (opts == nullptr) return accept();
  if (opts->kind != JsonKind::json_object) return refuse(error, "options must be an object");
  static const std::vector<std::string> kAllowed = {
      "minimum_training_samples", "minimum_development_samples", "minimum_development_utility_improvement",
      "maximum_domain_regression", "maximum_retention_decisions"};
  if (!reject_unknown_json_fields(*opts, kAllowed, "options", error)) return false;
  // An alias for the caller's object, not a copy: its present values act as the fallbacks below,
  // so a body naming one option leaves the others as the caller set them. Fields are stored as
  // they are read, before the later ones have been checked.
  PolicyLearningOptions& p = *options;
  if (!extraction_integer_field<uint32_t>(*opts, "minimum_training_samples", p.minimum_training_samples,
                                          &p.minimum_training_samples, error) ||
      !extraction_integer_field<uint32_t>(*opts, "minimum_development_samples", p.minimum_development_samples,
                                          &p.minimum_development_samples, error) ||
      !extraction_double_field(*opts, "minimum_development_utility_improvement",
                               p.minimum_development_utility_improvement, &p.minimum_development_utility_improvement,
                               error) ||
      !extraction_double_field(*opts, "maximum_domain_regression", p.maximum_domain_regression,
                               &p.maximum_domain_regression, error)) {
    return false;
  }
  // Read into a 64-bit local so the cap is tested before the value is stored. 10000 is accepted
  // and 10001 refused. When options is present but omits this member, the caller's own value goes
  // through the same test.
  uint64_t retention = p.maximum_retention_decisions;
  if (!extraction_integer_field<uint64_t>(*opts, "maximum_retention_decisions", retention, &retention, error)) {
    return false;
  }
  if (retention > 10000) return refuse(error, "maximum_retention_decisions exceeds 10000");
  p.maximum_retention_decisions = retention;
  return accept();
}

}  // namespace velora::server
