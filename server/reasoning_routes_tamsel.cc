// The hypothesis-proposal route: a strict body, and on request the limits
// of the tenant's active retrieval policy in place of the body's.
#include <optional>
#include <string>

#include "learning/learning.h"
#include "runtime/tamsel.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/reasoning_json.h"
#include "server/reasoning_routes.h"
#include "server/tamsel_request.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace {

// The policy's limits; the request keeps its mode and as_of.
DialecticOptions options_from_policy(const RetrievalPolicy& policy, const DialecticOptions& requested) {
  // Starts from a default object and copies field by field, so a limit added to DialecticOptions
  // keeps its default under a policy until it is copied here too.
  DialecticOptions o;
  o.mode = requested.mode;
  o.as_of = requested.as_of;
  o.semantic_candidates = policy.semantic_candidates;
  o.max_hops = policy.max_hops;
  o.max_paths = policy.max_paths;
  o.max_paths_per_root = policy.max_paths_per_root;
  o.max_visited_states = policy.max_visited_states;
  o.max_opposition_rounds = policy.max_opposition_rounds;
  o.minimum_confidence = policy.minimum_confidence;
  o.reexpansion_threshold = policy.reexpansion_threshold;
  // This limit is taken from neither the policy nor the request: a run under a policy has it fixed
  // at 4.
  o.max_selected_paths = 4;
  return o;
}

}  // namespace

// Parses strictly, swaps in the tenant's policy if asked, then proposes. Both refusals come before
// the query is embedded, so a bad request costs no engine work.
void tamsel_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  TamselRequest parsed;
  std::string error;
  if (!parse_tamsel_request(request.body, &parsed, &error)) {
    answer->status = 400;
    answer->body = error_json("invalid_tamsel_request", error);
    return;
  }
  std::optional<PolicyState> active;
  if (parsed.use_active_policy) {
    active = OutcomeLearningEngine(context.db).current_policy(parsed.tenant_id);
    // A request for the active policy is not quietly run with its own limits when the tenant has
    // none; it ends in a 404.
    if (!active) {
      answer->status = 404;
      answer->body = error_json("active_policy_not_found");
      return;
    }
    // The old options are read for mode and as_of before the returned copy replaces them.
    parsed.options = options_from_policy(active->policy, parsed.options);
  }
  const TamselEngine engine(context.db);
  const HypothesisSet set = engine.propose(embed_text(parsed.query, context.dimension), parsed.signature,
                                           parsed.options, parsed.max_hypotheses, kLatestSnapshot);
  answer->status = 200;
  // The pointer refers into the local optional, which lives until the body is built. Without a
  // policy it is null and the body shows "active_policy": null.
  answer->body = tamsel_json(set, active ? &*active : nullptr);
}

}  // namespace velora::server
