// Body reading shared by the lenient reasoning routes.
#pragma once

#include <string>

#include "reasoning/dialectic.h"
#include "server/request_pipeline.h"

namespace velora::server {

// The body's query and mode; false after writing the 400 answer.
bool read_reasoning_query(const RouteRequest& request, std::string* query, QueryMode* mode, RouteAnswer* answer);
// The clamped limits and as_of shared by dialectic and runtime; the caller
// reads what only one of them takes.
void read_lenient_options(const std::string& body, DialecticOptions* options);

}  // namespace velora::server
