// Node and fact writes: text, idempotency, capacity, placement and the write.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/http_text.h"
#include "server/json_document.h"
#include "server/json_writer.h"
#include "server/node_placement.h"
#include "server/node_routes.h"
#include "server/request_fields_lenient.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace {

// Turns one JSON body into one stored node, or into a temporal fact, which takes the same path
// with a flag set. A request passes the cheap refusals first, then the replay lookup if it carries
// a key, then embedding, the choice of a lattice cell and the write. Placement reads the finished
// metadata and vector, so both must be filled before a cell is chosen. The database and the
// lattice cursor are shared with other requests, so a chosen cell can be taken before the write
// reaches it.
constexpr size_t kMaxIdempotencyKeyBytes = 128;
constexpr size_t kMaxTextBytes = 1048576;

// Body values copied into the node's metadata when they are not empty.
constexpr const char* kCopiedKeys[] = {"valid_from", "documented_at", "valid_until", "confidence", "account",
                                       "fact_type",  "incident",      "service",     "placement_policy", "repo"};

// Returns void so that a handler can answer and leave in one statement, `return answer_with(...)`.
void answer_with(RouteAnswer* answer, int status, std::string body) {
  answer->status = status;
  answer->body = std::move(body);
}

// A capacity of 0 means no bound, so such a lattice is never full. This compares counts and
// reserves nothing: a request that passes can still find no free cell at placement, which has its
// own 507.
bool lattice_full(ServerContext& context) {
  return context.lattice_capacity != 0 && context.db.node_count() >= context.lattice_capacity;
}

// {"id":id} with "type":"temporal_fact" for a fact, then `more`.
template <typename Members>
std::string written_json(uint32_t id, bool fact, Members more) {
  // `more` runs before the object is closed, so its members land beside the id. A replayed fact
  // with id 7 gives {"id":7,"type":"temporal_fact","idempotent_replay":true}.
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_unsigned("id", id);
  if (fact) w.member_string("type", "temporal_fact");
  more(w);
  w.end_object();
  return body;
}

// {"error":word,<limit>:value}: a refusal that names the limit it hit.
std::string limit_json(const char* word, const char* limit, uint64_t value) {
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_string("error", word);
  w.member_unsigned(limit, value);
  w.end_object();
  return body;
}

void node_or_fact_write(const RouteRequest& request, ServerContext& context, RouteAnswer* answer, bool fact) {
  if (!lenient_body_accepted(request, answer)) return;
  const std::string& key = request.idempotency_key;
  if (key.size() > kMaxIdempotencyKeyBytes) {
    return answer_with(answer, 400, limit_json("idempotency_key_too_long", "max_length", kMaxIdempotencyKeyBytes));
  }
  // A keyed request goes on even when the lattice is full, because it may be a replay, which needs
  // no cell. The same test is repeated for it after the lookup.
  if (key.empty() && lattice_full(context)) {
    return answer_with(answer, 507, error_json("physical_lattice_capacity_exhausted"));
  }
  std::string text = json_value(request.body, "text");
  if (text.empty()) text = json_value(request.body, "content");
  if (text.empty()) return answer_with(answer, 400, error_json("text/content is required"));
  if (text.size() > kMaxTextBytes) {
    return answer_with(answer, 400, limit_json("text_too_large", "max_bytes", kMaxTextBytes));
  }
  // The target is part of the scope, so one key sent to two routes names two separate writes: key
  // "a" on target "/v1/nodes" becomes "/v1/nodes:a".
  const std::string scope = request.target + ":" + key;

  // A keyed write holds the mutex from its lookup to its answer, so two
  // requests with one scope cannot both write.
  std::unique_lock<std::mutex> keyed;
  // Unkeyed writes leave the lock empty and do not wait. One mutex serves all keys, so keyed
  // writes run one after another, embedding included, even when their keys differ.
  if (!key.empty()) {
    keyed = std::unique_lock<std::mutex>(context.idempotency_mutex);
    const std::vector<uint32_t> earlier = context.db.metadata_search("_idempotency_key", scope);
    if (!earlier.empty()) {
      const std::optional<Node> node = context.db.get_node(earlier.front());
      // Only the text decides between replay and conflict. The same key and text with another
      // source or account still answers with the earlier id, and the new values are not stored.
      if (node && node->content == text) {
        return answer_with(answer, 200, written_json(node->id, fact, [](JsonWriter& w) {
                             w.member_boolean("idempotent_replay", true);
                           }));
      }
      return answer_with(answer, 409, error_json("idempotency_conflict"));
    }
  }
  if (lattice_full(context)) {
    return answer_with(answer, 507, error_json("physical_lattice_capacity_exhausted"));
  }

  NodeInput input;
  input.content = text;
  input.vector = embed_text(text, context.dimension);
  const std::string source = json_value(request.body, "source");
  // The default counts in semantic placement too, since "source" is one of the keys it searches. A
  // node that shares only source "server" has agreement 1, which adds 0.25 to its anchor score,
  // against a threshold of 0.05.
  input.metadata["source"] = source.empty() ? "server" : source;
  if (fact) input.metadata["velora_type"] = "temporal_fact";
  // The lookup above searches for this entry. Without it a repeated request would find nothing and
  // write a second node.
  if (!key.empty()) input.metadata["_idempotency_key"] = scope;
  for (const char* copied : kCopiedKeys) {
    std::string value = json_value(request.body, copied);
    if (!value.empty()) input.metadata[copied] = std::move(value);
  }

  const std::string placement = json_value(request.body, "placement_policy");
  // Any other policy, or none, takes the spiral, yet a non-empty value has already been copied
  // into the metadata as sent.
  if (placement == "semantic_causal_temporal" || placement == "semantic") {
    input.lattice = choose_semantic_causal_temporal_cell(context.db, text, input.vector, input.metadata,
                                                         context.lattice_cursor, context.lattice_capacity);
  } else {
    input.lattice = next_free_spiral_cell(context.db, context.lattice_cursor, context.lattice_capacity);
  }
  if (!input.lattice) return answer_with(answer, 507, error_json("physical_lattice_capacity_exhausted"));
  uint32_t id = 0;
  const Status status =
      put_node_with_lattice_retry(context.db, input, &id, context.lattice_cursor, context.lattice_capacity);
  // answer_insufficient_storage gets the first look at a failure. When it returns true the answer
  // is already filled in and must not be overwritten.
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
    return answer_with(answer, http_status_for_write(status, {.capacity = true}),
                       error_json(status.message));
  }
  context.metrics.node_inserts.fetch_add(1);
  // Read after the write because a retry may have moved the node: input.lattice then holds the
  // cell of the last attempt, not the one chosen first.
  const LatticeCoord cell = *input.lattice;
  answer_with(answer, 201, written_json(id, fact, [&](JsonWriter& w) {
                w.member_signed("q", cell.q);
                w.member_signed("r", cell.r);
                w.member_signed("layer", cell.layer);
              }));
}

}  // namespace

void node_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  node_or_fact_write(request, context, answer, false);
}

// The flag adds velora_type to the metadata and "type" to the answer. Placement, limits and
// idempotency are those of a node write.
void fact_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  node_or_fact_write(request, context, answer, true);
}

}  // namespace velora::server
