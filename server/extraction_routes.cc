// POST /v1/extractions: strict parse, server placement of the nodes without
// a cell, one atomic idempotent ingest, the result with its store time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/extraction_request.h"
#include "server/extraction_routes.h"
#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/learning_json.h"
#include "server/node_placement.h"
#include "storage/db.h"
#include "storage/extraction_lookup.h"

namespace velora::server {

namespace {

// Nothing of an extraction is stored when any of it fails.
std::string failed_json(std::string_view detail) {
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_string("error", "extraction_failed");
  w.member_string("detail", detail);
  w.member_boolean("atomic", true);
  w.member_unsigned("inserted_nodes", 0);
  w.member_unsigned("inserted_edges", 0);
  w.end_object();
  return body;
}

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
    answer->body = error_json("invalid_extraction", error);
    return;
  }
  // The server places the nodes itself, on free spiral cells, so an
  // extraction never lands on a cell a live node already holds.
  std::vector<PlacedNode> placed;
  if (input.place_missing_lattice && !input.nodes.empty()) {
    if (!place_nodes(input, context, &placed)) {
      answer->status = 507;
      answer->body = failed_json("physical_lattice_capacity_exhausted");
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
      answer->body = failed_json("physical_lattice_capacity_exhausted");
      return;
    }
    if (moved == Moved::none) break;  // the held cell is one the client chose
    result = ExtractionResult();
    status = context.db.put_extraction(input, &result);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!status.ok()) {
    if (answer_insufficient_storage(status, answer)) return;
    answer->status = http_status_for_write(status, {.capacity = true, .idempotency = true});
    answer->body = failed_json(status.message);
    return;
  }
  context.metrics.node_inserts.fetch_add(result.inserted_node_ids.size());
  context.metrics.edge_inserts.fetch_add(result.inserted_edge_ids.size());
  answer->status = result.inserted_node_ids.empty() && result.inserted_edge_ids.empty() ? 200 : 201;
  const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  JsonWriter w(&answer->body);
  w.begin_object();
  write_extraction_result_members(w, result, input.idempotent);
  w.member_signed("elapsed_ms", ms);
  w.end_object();
}

}  // namespace velora::server
