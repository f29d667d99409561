// Edge writes.
#include <cstdint>
#include <string>

#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/json_document.h"
#include "server/node_routes.h"
#include "server/request_fields.h"
#include "server/request_fields_lenient.h"

namespace velora::server {

namespace {

// Body values copied into the edge's metadata when they are not empty.
constexpr const char* kCopiedKeys[] = {"source_id",     "span",          "observed_at",    "derived_from",
                                       "evidence_ref",  "promotion_status", "salience_boost", "reinforcement_count"};

// Both edge routes run through this one writer and differ in a single flag, which adds the parsed
// origin and role to the 201 body. The body's fields are read one at a time into an EdgeInput,
// put_edge stores it and hands back the id, and the answer is filled either from the failed status
// or from that id.
void edge_write(const RouteRequest& request, ServerContext& context, RouteAnswer* answer, bool with_names) {
  if (!lenient_body_accepted(request, answer)) return;
  EdgeInput input;
  // The fallback for an endpoint is the largest uint32_t, not 0, so leaving out "from" or "to" is
  // not mistaken for naming node 0.
  input.from = json_u32(request.body, "from", 4294967295u);
  input.to = json_u32(request.body, "to", 4294967295u);
  input.confidence = json_double(request.body, "confidence", 0.9);
  input.role = parse_role(json_value(request.body, "role"));
  input.origin = parse_origin(json_value(request.body, "origin"));
  for (const char* copied : kCopiedKeys) {
    std::string value = json_value(request.body, copied);
    // An empty value adds no key: "span":"" leaves the metadata without a span entry.
    if (!value.empty()) input.metadata[copied] = std::move(value);
  }
  uint32_t id = 0;
  const Status status = context.db.put_edge(input, &id);
  if (!status.ok()) {
    // The storage answer is tried first. When it returns true the answer is already filled, and
    // the general mapping below would overwrite it.
    if (answer_insufficient_storage(status, answer)) return;
    answer->status = http_status_for(status);
    answer->body = error_json(status.message);
    return;
  }
  // Counted after put_edge has succeeded, so refused writes leave the counter alone.
  context.metrics.edge_inserts.fetch_add(1);
  answer->status = 201;
  JsonWriter w(&answer->body);
  w.begin_object();
  w.member_unsigned("id", id);
  if (with_names) {
    // The names come from the parsed values, not from the body's text, so the client sees how its
    // origin and role were understood.
    w.member_string("origin", origin_name(input.origin));
    w.member_string("role", role_name(input.role));
  }
  w.end_object();
}

}  // namespace

void edge_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  edge_write(request, context, answer, false);
}

void provenance_edge_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  edge_write(request, context, answer, true);
}

}  // namespace velora::server
