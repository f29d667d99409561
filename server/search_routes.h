// The routes that find nodes without reasoning over them: lattice
// neighbourhood, text similarity, the forward bundle from an anchor node, and
// nodes valid at a time (optionally with one metadata value), paged. They
// never write; every read is at the latest committed version.
#pragma once

#include "server/request_pipeline.h"

namespace velora::server {

// GET /v1/search/lattice?node_id=N&hops=H
void lattice_search_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/search/hybrid
void hybrid_search_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/retrieve/bundle and POST /v1/retrieve/explain
void bundle_retrieval_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/retrieve/temporal
void temporal_retrieval_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);

}  // namespace velora::server
