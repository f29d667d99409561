// The learning routes. An OutcomeLearningEngine is built per request; the
// episode and decision nodes get a free spiral cell from the server before
// the engine stores them.
#include "server/learning_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "learning/learning.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/learning_json.h"
#include "server/learning_request.h"
#include "server/node_placement.h"
#include "server/request_fields.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace {

void answer_with(RouteAnswer* answer, int status, std::string body) {
  answer->status = status;
  answer->body = std::move(body);
}

bool lattice_full(ServerContext& context) {
  return context.lattice_capacity != 0 && context.db.node_count() >= context.lattice_capacity;
}

// Stores one learning record the server places itself. A record stored
// before keeps its cell: the engine answers it as a replay, so it takes no
// cell from the cursor. A new one gets the next free spiral cell and, when a
// concurrent writer took that cell first, moves on along the spiral a bounded
// number of times. kLatticeExhausted when no cell is free.
template <typename Input, typename Store>
Status store_at_free_cell(ServerContext& context, Input& input, const std::optional<Node>& earlier, Store store) {
  input.place_missing_lattice = false;
  input.lattice = earlier ? earlier->lattice : std::nullopt;
  Status status;
  for (uint32_t attempt = 0; attempt <= kLatticeRetryLimit; ++attempt) {
    if (!input.lattice) {
      input.lattice = next_free_spiral_cell(context.db, context.lattice_cursor, context.lattice_capacity);
      if (!input.lattice) return Status::Error(StatusCode::invalid_argument, kLatticeExhausted);
    }
    status = store();
    if (status.ok() || status.message.find("duplicate lattice coordinate") == std::string::npos) return status;
    const std::optional<uint32_t> holder = context.db.node_at_cell(*input.lattice);
    if (!holder || (earlier && *holder == earlier->id)) return status;
    input.lattice.reset();
  }
  return status;
}

std::string exhausted_body() { return error_json("physical_lattice_capacity_exhausted"); }

}  // namespace

void learning_episode_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  LearningEpisodeInput input;
  std::string error;
  if (!parse_learning_episode_request(request.body, &input, &error)) {
    return answer_with(answer, 400, error_json("invalid_learning_episode", error));
  }
  OutcomeLearningEngine engine(context.db);
  // A client retrying after a time-out learns that its episode was stored,
  // also on a full lattice: the replay is looked up before the capacity.
  const std::optional<Node> earlier = engine.recorded_episode_node(input.tenant_id, input.episode_id);
  if (!earlier && lattice_full(context)) return answer_with(answer, 507, exhausted_body());
  input.vector = embed_text(input.query, context.dimension);
  LearningEpisodeResult result;
  const Status status =
      store_at_free_cell(context, input, earlier, [&] { return engine.record_episode(input, &result); });
  if (status.message == kLatticeExhausted) return answer_with(answer, 507, exhausted_body());
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
    return answer_with(answer, http_status_for_write(status, {.idempotency = true}),
                       error_json("learning_episode_failed", status.message));
  }
  if (!result.idempotent_replay) context.metrics.node_inserts.fetch_add(1);
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_unsigned("node_id", result.node_id);
  w.member_boolean("idempotent_replay", result.idempotent_replay);
  w.member_boolean("training_eligible", result.training_eligible);
  w.member_boolean("safety_negative", result.safety_negative);
  w.member_number("utility", result.utility);
  w.member_string("utility_class", data_utility_class_name(result.utility_class));
  w.end_object();
  answer_with(answer, result.idempotent_replay ? 200 : 201, std::move(body));
}

void quarantine_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  JsonDocument object;
  std::string tenant;
  std::string episode;
  std::string error;
  if (!parse_json_object(request.body, &object, &error) ||
      !reject_unknown_json_fields(object, {"tenant_id", "episode_id"}, "request", &error) ||
      !extraction_string_field(object, "tenant_id", 256, true, &tenant, &error) ||
      !extraction_string_field(object, "episode_id", 256, true, &episode, &error)) {
    return answer_with(answer, 400, error_json("invalid_quarantine_request", error));
  }
  OutcomeLearningEngine engine(context.db);
  const Status status = engine.quarantine_episode(tenant, episode);
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
    return answer_with(answer, http_status_for(status), error_json("quarantine_failed", status.message));
  }
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_boolean("quarantined", true);
  w.member_string("episode_id", episode);
  w.end_object();
  answer_with(answer, 200, std::move(body));
}

void policy_decision_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  PolicyDecisionInput input;
  std::string error;
  if (!parse_policy_decision_request(request.body, &input, &error)) {
    return answer_with(answer, 400, error_json("invalid_policy_decision", error));
  }
  OutcomeLearningEngine engine(context.db);
  const std::optional<Node> earlier = engine.recorded_policy_decision_node(input.tenant_id, input.event_id);
  if (!earlier && lattice_full(context)) return answer_with(answer, 507, exhausted_body());
  input.vector = embed_text(input.reason, context.dimension);
  PolicyDecisionResult result;
  const Status status =
      store_at_free_cell(context, input, earlier, [&] { return engine.record_policy_decision(input, &result); });
  if (status.message == kLatticeExhausted) return answer_with(answer, 507, exhausted_body());
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
    return answer_with(answer, http_status_for_write(status, {.idempotency = true}),
                       error_json("policy_decision_failed", status.message));
  }
  if (!result.idempotent_replay) context.metrics.node_inserts.fetch_add(1);
  answer_with(answer, result.idempotent_replay ? 200 : 201, policy_state_json(result.state, result.idempotent_replay));
}

void policy_evaluation_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  std::string tenant;
  RetrievalPolicy baseline;
  PolicyLearningOptions options;
  options.minimum_training_samples = 2;
  options.minimum_development_samples = 1;
  options.minimum_development_utility_improvement = 0.02;
  options.maximum_domain_regression = 0.02;
  options.maximum_retention_decisions = 1000;
  std::string error;
  if (!parse_policy_evaluation_request(request.body, &tenant, &baseline, &options, &error)) {
    return answer_with(answer, 400, error_json("invalid_policy_evaluation", error));
  }
  // The evaluation is handed the database only to read, so it cannot write;
  // counts of the whole store would also move with other clients' writes,
  // so the check below judges only what the evaluation itself reports.
  const PolicyEvaluationReport report = evaluate_policies(std::as_const(context.db), tenant, baseline, options);
  bool invalid = false;
  for (const std::string& warning : report.warnings) {
    if (warning == "INVALID_BASELINE_POLICY" || warning == "INVALID_LEARNING_OPTIONS") invalid = true;
  }
  answer_with(answer, invalid ? 400 : 200, policy_evaluation_json(report));
  if (report.durable_writes) answer_with(answer, 500, error_json("read_only_evaluation_wrote_data"));
}

void current_policy_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  const std::string tenant = query_string(request.target, "tenant_id");
  if (tenant.empty() || tenant.size() > 256) {
    return answer_with(answer, 400, error_json("tenant_id query parameter is required"));
  }
  OutcomeLearningEngine engine(context.db);
  const std::optional<PolicyState> state = engine.current_policy(tenant);
  if (!state) return answer_with(answer, 404, error_json("active_policy_not_found"));
  answer_with(answer, 200, policy_state_json(*state, false));
}

}  // namespace velora::server
