// The reasoning routes: dialectic reasoning, the governed runtime and
// hypothesis proposals over the open database. Each builds its engine per
// request, reasons at the latest committed version and never writes.
#pragma once

#include "server/request_pipeline.h"

namespace velora::server {

// POST /v1/reason/dialectic (lenient body)
void dialectic_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/reason/runtime (lenient body)
void runtime_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/reason/tamsel (strict body; optionally under the tenant's active
// retrieval policy)
void tamsel_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);

}  // namespace velora::server
