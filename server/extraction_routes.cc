// POST /v1/extractions: strict parse, server placement of the nodes without
// a cell, one atomic idempotent ingest, the result with its store time.
#include <chrono>
#include <cstdint>
#include <set>
#include <vector>
#include <string>

#include "server/extraction_request.h"
#include "server/extraction_routes.h"
#include "server/http_text.h"
#include "server/learning_json.h"
#include "server/node_placement.h"
#include "storage/db.h"

namespace velora::server {

namespace {

// The cells the request's own nodes bring, which a placed node must avoid.
std::set<std::string> own_cells(const ExtractionInput& input) {
  std::set<std::string> cells;
  for (const ExtractionNode& node : input.nodes) {
    if (node.lattice) cells.insert(coord_key(*node.lattice));
  }
  return cells;
}

LatticeCoord avoiding(LatticeCoord cell, const std::set<std::string>& own, ServerContext& context) {
  while (own.count(coord_key(cell)) != 0) cell = next_free_spiral_cell(context.db, context.lattice_cursor);
  return cell;
}

}  // namespace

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
  std::vector<size_t> placed;  // nodes whose cell the server chose
  const std::set<std::string> own = own_cells(input);
  if (input.place_missing_lattice && !input.nodes.empty()) {
    for (size_t i = 0; i < input.nodes.size(); ++i) {
      if (!input.nodes[i].lattice) placed.push_back(i);
    }
    const std::vector<LatticeCoord> cells =
        free_spiral_cells(context.db, context.lattice_cursor, static_cast<uint32_t>(placed.size()));
    for (size_t k = 0; k < placed.size(); ++k) {
      input.nodes[placed[k]].lattice = avoiding(cells[k], own, context);
    }
    input.place_missing_lattice = false;
  }
  ExtractionResult result;
  const auto started = std::chrono::steady_clock::now();
  Status status = context.db.put_extraction(input, &result);
  // A concurrent writer may take a chosen cell first: choose again for the
  // nodes whose cell is now held, a bounded number of times.
  for (uint32_t retry = 0; retry < kLatticeRetryLimit && !placed.empty() && !status.ok() &&
                           status.message == "duplicate lattice coordinate";
       ++retry) {
    bool moved = false;
    for (size_t index : placed) {
      LatticeCoord& cell = *input.nodes[index].lattice;
      if (context.db.node_at_cell(cell)) {
        cell = avoiding(next_free_spiral_cell(context.db, context.lattice_cursor), own, context);
        moved = true;
      }
    }
    if (!moved) break;  // the held cell is one the client chose
    result = ExtractionResult();
    status = context.db.put_extraction(input, &result);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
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
