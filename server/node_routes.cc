// Node and fact writes: text, idempotency, capacity, placement and the write.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/http_text.h"
#include "server/json_document.h"
#include "server/node_placement.h"
#include "server/node_routes.h"
#include "server/request_fields_lenient.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace {

constexpr size_t kMaxIdempotencyKeyBytes = 128;
constexpr size_t kMaxTextBytes = 1048576;

// Body values copied into the node's metadata when they are not empty.
constexpr const char* kCopiedKeys[] = {"valid_from", "documented_at", "valid_until", "confidence", "account",
                                       "fact_type",  "incident",      "service",     "placement_policy", "repo"};

void answer_with(RouteAnswer* answer, int status, std::string body) {
  answer->status = status;
  answer->body = std::move(body);
}

bool lattice_full(ServerContext& context) {
  return context.lattice_capacity != 0 && context.db.node_count() >= context.lattice_capacity;
}

std::string cell_json(const LatticeCoord& cell) {
  return "\"q\":" + std::to_string(cell.q) + ",\"r\":" + std::to_string(cell.r) +
         ",\"layer\":" + std::to_string(cell.layer) + "}";
}

void node_or_fact_write(const RouteRequest& request, ServerContext& context, RouteAnswer* answer, bool fact) {
  if (!lenient_body_accepted(request, answer)) return;
  const std::string& key = request.idempotency_key;
  if (key.size() > kMaxIdempotencyKeyBytes) {
    return answer_with(answer, 400, "{\"error\":\"idempotency_key_too_long\",\"max_length\":128}");
  }
  if (key.empty() && lattice_full(context)) {
    return answer_with(answer, 507, "{\"error\":\"physical_lattice_capacity_exhausted\"}");
  }
  std::string text = json_value(request.body, "text");
  if (text.empty()) text = json_value(request.body, "content");
  if (text.empty()) return answer_with(answer, 400, "{\"error\":\"text/content is required\"}");
  if (text.size() > kMaxTextBytes) {
    return answer_with(answer, 400, "{\"error\":\"text_too_large\",\"max_bytes\":1048576}");
  }
  const std::string scope = request.target + ":" + key;
  const std::string type_json = fact ? ",\"type\":\"temporal_fact\"" : "";

  // A keyed write holds the mutex from its lookup to its answer, so two
  // requests with one scope cannot both write.
  std::unique_lock<std::mutex> keyed;
  if (!key.empty()) {
    keyed = std::unique_lock<std::mutex>(context.idempotency_mutex);
    const std::vector<uint32_t> earlier = context.db.metadata_search("_idempotency_key", scope);
    if (!earlier.empty()) {
      const std::optional<Node> node = context.db.get_node(earlier.front());
      if (node && node->content == text) {
        return answer_with(answer, 200,
                           "{\"id\":" + std::to_string(node->id) + type_json + ",\"idempotent_replay\":true}");
      }
      return answer_with(answer, 409, "{\"error\":\"idempotency_conflict\"}");
    }
  }
  if (lattice_full(context)) {
    return answer_with(answer, 507, "{\"error\":\"physical_lattice_capacity_exhausted\"}");
  }

  NodeInput input;
  input.content = text;
  input.vector = embed_text(text, context.dimension);
  const std::string source = json_value(request.body, "source");
  input.metadata["source"] = source.empty() ? "server" : source;
  if (fact) input.metadata["velora_type"] = "temporal_fact";
  if (!key.empty()) input.metadata["_idempotency_key"] = scope;
  for (const char* copied : kCopiedKeys) {
    std::string value = json_value(request.body, copied);
    if (!value.empty()) input.metadata[copied] = std::move(value);
  }

  const std::string placement = json_value(request.body, "placement_policy");
  if (placement == "semantic_causal_temporal" || placement == "semantic") {
    input.lattice = choose_semantic_causal_temporal_cell(context.db, text, input.vector, input.metadata,
                                                         context.lattice_cursor, context.lattice_capacity);
  } else {
    input.lattice = next_free_spiral_cell(context.db, context.lattice_cursor, context.lattice_capacity);
  }
  if (!input.lattice) return answer_with(answer, 507, "{\"error\":\"physical_lattice_capacity_exhausted\"}");
  uint32_t id = 0;
  const Status status =
      put_node_with_lattice_retry(context.db, input, &id, context.lattice_cursor, context.lattice_capacity);
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
    return answer_with(answer, http_status_for_write(status, true, false),
                       "{\"error\":\"" + json_escape(status.message) + "\"}");
  }
  context.metrics.node_inserts.fetch_add(1);
  answer_with(answer, 201, "{\"id\":" + std::to_string(id) + type_json + "," + cell_json(*input.lattice));
}

}  // namespace

void node_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  node_or_fact_write(request, context, answer, false);
}

void fact_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  node_or_fact_write(request, context, answer, true);
}

}  // namespace velora::server
