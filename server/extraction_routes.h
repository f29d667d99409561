// The route that ingests whole extractions. Its body is read strictly; the
// nodes it writes get free spiral cells from the server's placement cursor.
#pragma once

#include "server/request_pipeline.h"

namespace velora::server {

// POST /v1/extractions
void extraction_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);

}  // namespace velora::server
