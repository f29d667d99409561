// POST /v1/extractions: strict parse, server placement of the nodes without
// a cell, one atomic idempotent ingest, the result with its store time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/extraction_request.h"
#include "server/extraction_routes.h"
#include "server/http_text.h"
#include "server/learning_json.h"
#include "server/node_placement.h"
#include "storage/db.h"
#include "storage/extraction_lookup.h"

namespace velora::server {

namespace {

const char* const kExhaustedBody =
    "{\"error\":\"extraction_failed\",\"detail\":\"physical_lattice_capacity_exhausted\",\"atomic\":true,"
    "\"inserted_nodes\":0,\"inserted_edges\":0}";

// A node whose cell the server chose; `earlier` is the node an earlier ingest
// stored for it, whose own cell it was given.
struct PlacedNode {
  size_t index = 0;
  std::optional<uint32_t> earlier;
};

ChosenCells request_cells(const ExtractionInput& input) {
  ChosenCells cells;
  for (const ExtractionNode& node : input.nodes) {
    if (node.lattice) cells.insert(coord_key(*node.lattice));
  }
  return cells;
}

// Gives every node without a cell one, as the numbering asks: the nodes an
// earlier ingest of this source already holds are reused by the store and
// take no number (they are given the cell they are stored in); the others
// take one run of numbers together, node k of them number base + k, and a
// node that brings its own cell leaves its number unused. A number whose cell
// is held, or brought by a node of the request, gives way to the next free
// cell. False when no cell is free.
bool place_nodes(ExtractionInput& input, ServerContext& context, std::vector<PlacedNode>* placed) {
  std::vector<size_t> fresh;
  for (size_t i = 0; i < input.nodes.size(); ++i) {
    ExtractionNode& node = input.nodes[i];
    const std::optional<Node> earlier = ingested_extraction_node(context.db, input.source_id, node.external_id);
    if (!earlier || !earlier->lattice) {
      fresh.push_back(i);
    } else if (!node.lattice) {
      node.lattice = earlier->lattice;
      placed->push_back({i, earlier->id});
    }
  }
  if (fresh.empty()) return true;
  ChosenCells chosen = request_cells(input);
  const uint32_t base =
      take_spiral_numbers(context.lattice_cursor, context.lattice_capacity, static_cast<uint32_t>(fresh.size()));
  for (size_t k = 0; k < fresh.size(); ++k) {
    ExtractionNode& node = input.nodes[fresh[k]];
    if (node.lattice) continue;
    const std::optional<LatticeCoord> cell = spiral_cell_or_next_free(
        context.db, context.lattice_cursor, context.lattice_capacity, base + static_cast<uint32_t>(k), &chosen);
    if (!cell) return false;
    node.lattice = *cell;
    chosen.insert(coord_key(*cell));
    placed->push_back({fresh[k], std::nullopt});
  }
  return true;
}

enum class Moved { some, none, no_free_cell };

// After a concurrent writer took a chosen cell first: the next free cell for
// every placed node whose cell another node now holds.
Moved move_taken_cells(ExtractionInput& input, const std::vector<PlacedNode>& placed, ServerContext& context) {
  ChosenCells chosen = request_cells(input);
  Moved moved = Moved::none;
  for (const PlacedNode& p : placed) {
    LatticeCoord& cell = *input.nodes[p.index].lattice;
    const std::optional<uint32_t> holder = context.db.node_at_cell(cell);
    if (!holder || holder == p.earlier) continue;
    const std::optional<LatticeCoord> free =
        next_free_spiral_cell(context.db, context.lattice_cursor, context.lattice_capacity, &chosen);
    if (!free) return Moved::no_free_cell;
    cell = *free;
    chosen.insert(coord_key(cell));
    moved = Moved::some;
  }
  return moved;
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
  // The server places the nodes itself, on free spiral cells, so an
  // extraction never lands on a cell a live node already holds.
  std::vector<PlacedNode> placed;
  if (input.place_missing_lattice && !input.nodes.empty()) {
    if (!place_nodes(input, context, &placed)) {
      answer->status = 507;
      answer->body = kExhaustedBody;
      return;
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
    const Moved moved = move_taken_cells(input, placed, context);
    if (moved == Moved::no_free_cell) {
      answer->status = 507;
      answer->body = kExhaustedBody;
      return;
    }
    if (moved == Moved::none) break;  // the held cell is one the client chose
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
