// The routes that write nodes, temporal facts, generated node batches and
// edges, and read one node back. Node and fact writes embed their text and
// take their lattice cell from the server's placement; keyed writes (an
// Idempotency-Key header) are made idempotent under the server's
// idempotency mutex, scoped by the request target.
#pragma once

#include "server/request_pipeline.h"

namespace velora::server {

// POST /v1/nodes
void node_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/facts: a node write that stores velora_type "temporal_fact".
void fact_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/nodes/bulk: "count" generated nodes in one atomic batch.
void bulk_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// GET /v1/nodes/<id>
void node_read_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/edges
void edge_write_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/edges/provenance: an edge write that answers with the stored names.
void provenance_edge_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);

}  // namespace velora::server
