// The routes that give HTTP access to outcome learning: episodes,
// quarantine, policy decisions, the current policy and read-only
// evaluation. Every body is read strictly; the episode and decision nodes
// get free spiral cells from the server's placement cursor.
#pragma once

#include "server/request_pipeline.h"

namespace velora::server {

// POST /v1/learning/episodes
void learning_episode_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/learning/episodes/quarantine
void quarantine_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/learning/policies/decisions
void policy_decision_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// POST /v1/learning/policies/evaluate
void policy_evaluation_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);
// GET /v1/learning/policies/current?tenant_id=...
void current_policy_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer);

}  // namespace velora::server
