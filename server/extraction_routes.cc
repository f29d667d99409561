// POST /v1/extractions: strict parse, server placement of the nodes without
// a cell, one atomic idempotent ingest, the result with its store time.
#include <chrono>
#include <cstdint>
#include <string>

#include "server/extraction_request.h"
#include "server/extraction_routes.h"
#include "server/http_text.h"
#include "server/learning_json.h"
#include "server/node_placement.h"
#include "storage/db.h"

namespace velora::server {

void extraction_route(const RouteRequest& request, ServerContext& context, RouteAnswer* answer) {
  ExtractionInput input;
  input.schema_version = 1;
  input.place_missing_lattice = true;
  input.idempotent = true;
  std::string error;
  if (!parse_extraction_request(request.body, context.dimension, context.settings.max_bulk_nodes, &input, &error)) {
    answer->status = 400;
    answer->body = "{\"error\":\"invalid_extraction\",\"detail\":\"" + json_escape(error) + "\"}";
    return;
  }
  // The server places the nodes itself, on free spiral cells in input order,
  // so an extraction never lands on a cell a live node already holds.
  if (input.place_missing_lattice && !input.nodes.empty()) {
    uint32_t missing = 0;
    for (const ExtractionNode& node : input.nodes) {
      if (!node.lattice) ++missing;
    }
    const std::vector<LatticeCoord> cells = free_spiral_cells(context.db, context.lattice_cursor, missing);
    size_t next = 0;
    for (ExtractionNode& node : input.nodes) {
      if (!node.lattice) node.lattice = cells[next++];
    }
    input.place_missing_lattice = false;
  }

  ExtractionResult result;
  const auto started = std::chrono::steady_clock::now();
  const Status status = context.db.put_extraction(input, &result);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!status.ok()) {
    answer->status = http_status_for_write(status, true, true);
    answer->body = "{\"error\":\"extraction_failed\",\"detail\":\"" + json_escape(status.message) +
                   "\",\"atomic\":true,\"inserted_nodes\":0,\"inserted_edges\":0}";
    return;
  }
  context.metrics.node_inserts.fetch_add(result.inserted_node_ids.size());
  context.metrics.edge_inserts.fetch_add(result.inserted_edge_ids.size());
  answer->status = result.inserted_node_ids.empty() && result.inserted_edge_ids.empty() ? 200 : 201;
  std::string body = extraction_result_json(result, input.idempotent);
  body.pop_back();
  const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  body += ",\"elapsed_ms\":" + std::to_string(ms) + "}";
  answer->body = std::move(body);
}

}  // namespace velora::server
