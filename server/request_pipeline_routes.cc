// The route table and the store-status mapping. Route families add their
// rows to the table below; a method and path with no row answer 404.
#include <string_view>

#include "server/request_pipeline.h"
#include "server/extraction_routes.h"
#include "server/learning_routes.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/node_routes.h"
#include "server/reasoning_routes.h"
#include "server/search_routes.h"
#include "server/service_routes.h"
#include "storage/platform_posix.h"

namespace velora::server {

// Picks the handler for a request and turns store outcomes into HTTP statuses. The table is a
// function-local static, built on the first call and constant afterwards, which is why find_route
// can hand out pointers into it. A read outcome maps by its code through http_status_for, while
// http_status_for_write looks at the message text first and falls back to that same mapping.
// answer_insufficient_storage stands apart: it fills a whole answer when the disk is full and
// otherwise leaves the caller to choose.
const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      {"GET", "/v1/health", RouteMatch::exact, false, health_route},
      {"GET", "/v1/version", RouteMatch::exact, false, version_route},
      {"GET", "/v1/ready", RouteMatch::exact, false, ready_route},
      {"GET", "/v1/metrics", RouteMatch::exact, false, metrics_route},
      {"GET", "/v1/metrics/prometheus", RouteMatch::exact, false, prometheus_route},
      {"GET", "/v1/admin/capacity", RouteMatch::exact, false, capacity_route},
      {"GET", "/v1/admin/inspect", RouteMatch::exact, false, inspect_route},
      {"POST", "/v1/admin/validate", RouteMatch::exact, false, validate_route},
      {"POST", "/v1/admin/compact", RouteMatch::exact, false, checkpoint_route},
      {"POST", "/v1/admin/checkpoint", RouteMatch::exact, false, checkpoint_route},
      {"POST", "/v1/admin/backup", RouteMatch::exact, true, backup_route},
      {"POST", "/v1/admin/validate/provenance", RouteMatch::exact, false, provenance_route},
      {"POST", "/v1/admin/lattice/quality", RouteMatch::exact, false, lattice_quality_route},
      {"GET", "/v1/nodes/", RouteMatch::prefix, false, node_read_route},
      {"GET", "/v1/search/lattice", RouteMatch::prefix, false, lattice_search_route},
      {"POST", "/v1/nodes/bulk", RouteMatch::exact, true, bulk_write_route},
      {"POST", "/v1/facts", RouteMatch::exact, true, fact_write_route},
      {"POST", "/v1/nodes", RouteMatch::exact, true, node_write_route},
      {"POST", "/v1/edges", RouteMatch::exact, true, edge_write_route},
      {"POST", "/v1/edges/provenance", RouteMatch::exact, true, provenance_edge_route},
      {"POST", "/v1/retrieve/bundle", RouteMatch::exact, true, bundle_retrieval_route},
      {"POST", "/v1/retrieve/explain", RouteMatch::exact, true, bundle_retrieval_route},
      {"POST", "/v1/retrieve/temporal", RouteMatch::exact, true, temporal_retrieval_route},
      {"POST", "/v1/search/hybrid", RouteMatch::exact, true, hybrid_search_route},
      {"POST", "/v1/reason/dialectic", RouteMatch::exact, true, dialectic_route},
      {"POST", "/v1/reason/runtime", RouteMatch::exact, true, runtime_route},
      {"POST", "/v1/reason/tamsel", RouteMatch::exact, true, tamsel_route},
      {"POST", "/v1/extractions", RouteMatch::exact, true, extraction_route},
      {"POST", "/v1/learning/episodes", RouteMatch::exact, true, learning_episode_route},
      {"POST", "/v1/learning/episodes/quarantine", RouteMatch::exact, true, quarantine_route},
      {"POST", "/v1/learning/policies/decisions", RouteMatch::exact, true, policy_decision_route},
      {"POST", "/v1/learning/policies/evaluate", RouteMatch::exact, true, policy_evaluation_route},
      {"GET", "/v1/learning/policies/current", RouteMatch::exact_or_query, false, current_policy_route},
  };
  return table;
}

// Looks through the table twice, so an exact row wins over a prefix row wherever the two stand;
// new rows need no particular order between those kinds. Within one pass the first matching row
// wins. An exact row compares the whole target, query included, so "/v1/health?x=1" finds nothing.
// The null result is the caller's cue that there is no such route.
const Route* find_route(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "POST") return nullptr;
  const std::vector<Route>& table = route_table();
  for (const Route& route : table) {
    if (method != route.method || route.match == RouteMatch::prefix) continue;
    const std::string_view path = route.path;
    if (target == path) return &route;
    // The strict size test keeps the index at path.size() inside the target.
    // "/v1/learning/policies/current?x=1" matches, while "/v1/learning/policies/currently" does
    // not, because the byte after the path is 'l'.
    if (route.match == RouteMatch::exact_or_query && target.size() > path.size() &&
        target.substr(0, path.size()) == path && target[path.size()] == '?') {
      return &route;
    }
  }
  for (const Route& route : table) {
    // substr cuts its count to what the target holds, so a target shorter than the path compares
    // unequal instead of throwing.
    if (method == route.method && route.match == RouteMatch::prefix &&
        target.substr(0, std::string_view(route.path).size()) == route.path) {
      return &route;
    }
  }
  return nullptr;
}

int http_status_for(const Status& status) {
  // Indexed directly by status.code, so the order of the entries is the contract: code 0 gives
  // 200, code 8 gives 404, code 11 gives 409. A new code needs an entry here and a higher bound in
  // the next line, or it answers 500.
  static const int kTable[] = {200, 503, 400, 500, 500, 500, 500, 400, 404, 400, 400, 409, 501};
  if (status.code < 0 || status.code > 12) return 500;
  return kTable[status.code];
}

// The message is searched before the code is consulted, so the wording of store messages is part
// of the HTTP behaviour: rewording "idempotency conflict" would change the status. The caller's
// checks switch each search on; with both off this equals http_status_for. Capacity comes first,
// so a message with both texts gives 507.
int http_status_for_write(const Status& status, WriteStatusChecks checks) {
  const std::string& message = status.message;
  if (checks.capacity && (message.find("capacity") != std::string::npos ||
                        message.find("physical lattice") != std::string::npos)) {
    return 507;
  }
  if (checks.idempotency && message.find("idempotency conflict") != std::string::npos) return 409;
  return http_status_for(status);
}

// True means the answer is complete and the caller can return; false means it was not touched and
// the caller still has to map the status.
bool answer_insufficient_storage(const Status& status, RouteAnswer* answer) {
  if (!platform::is_out_of_space(status)) return false;
  answer->status = 507;
  answer->body = error_json("insufficient_storage", status.message);
  return true;
}

}  // namespace velora::server
