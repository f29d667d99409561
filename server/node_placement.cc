// Spiral cells from the placement cursor, and the writes that retry at them.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/node_placement.h"
#include "storage/lattice_placement.h"

namespace velora::server {

namespace {

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// Every cell a live node holds lies in the node table, so more taken cells
// than table slots cannot exist; past that many the cursor cannot be stuck.
uint64_t taken_cell_bound(const VeloraDB& db) { return uint64_t{db.next_node_id()} + 1; }

bool names_cell_problem(const std::string& message) {
  return message.find("coordinate") != std::string::npos || message.find("lattice") != std::string::npos ||
         message.find("duplicate") != std::string::npos;
}

}  // namespace

std::string coord_key(const LatticeCoord& cell) {
  return std::to_string(cell.q) + ":" + std::to_string(cell.r) + ":" + std::to_string(cell.layer);
}

std::optional<uint32_t> spiral_index_of(const LatticeCoord& cell) {
  const int64_t q = cell.q, r = cell.r, s = q + r;
  const int64_t k = std::max({abs64(q), abs64(r), abs64(s)});
  if (k == 0) return 0;
  // Ring 37837 already starts past 2^32; stop before 3k(k-1) could overflow.
  if (k > 40000) return std::nullopt;
  const int64_t start = 3 * k * (k - 1) + 1;
  int64_t offset = 0;
  if (q == k && r > -k) {
    offset = -r;  // (k, 0) walking along (0, -1)
  } else if (r == -k && q > 0) {
    offset = k + (k - q);  // (k, -k) walking along (-1, 0)
  } else if (s == -k && q > -k) {
    offset = 2 * k - q;  // (0, -k) walking along (-1, +1)
  } else if (q == -k && r < k) {
    offset = 3 * k + r;  // (-k, 0) walking along (0, +1)
  } else if (r == k && q < 0) {
    offset = 4 * k + (q + k);  // (-k, k) walking along (+1, 0)
  } else {
    offset = 5 * k + q;  // (0, k) walking along (+1, -1)
  }
  const int64_t index = start + offset;
  if (index > int64_t{std::numeric_limits<uint32_t>::max()}) return std::nullopt;
  return static_cast<uint32_t>(index);
}

uint32_t placement_cursor_seed(const VeloraDB& db) {
  const uint32_t slots = db.next_node_id();
  std::optional<uint32_t> highest;
  for (uint32_t id = 0; id < slots; ++id) {
    const std::optional<Node> node = db.get_node(id);
    if (!node || !node->lattice || node->lattice->layer != 0) continue;
    const std::optional<uint32_t> index = spiral_index_of(*node->lattice);
    if (index && (!highest || *index > *highest)) highest = index;
  }
  return highest ? *highest + 1 : 0;  // wraps like the cursor itself
}

LatticeCoord next_free_spiral_cell(const VeloraDB& db, std::atomic<uint32_t>& cursor) {
  const uint64_t bound = taken_cell_bound(db);
  LatticeCoord cell;
  for (uint64_t looked = 0; looked <= bound; ++looked) {
    cell = hex_spiral_coord(cursor.fetch_add(1), 0);
    if (!db.node_at_cell(cell)) break;
  }
  return cell;
}

std::vector<LatticeCoord> free_spiral_cells(const VeloraDB& db, std::atomic<uint32_t>& cursor,
                                            uint32_t count) {
  std::vector<LatticeCoord> cells;
  if (count == 0) return cells;
  cells.reserve(count);
  // One atomic step for the run, so a batch lies on consecutive spiral cells
  // wherever nothing was in the way.
  const uint32_t base = cursor.fetch_add(count);
  for (uint32_t i = 0; i < count; ++i) {
    const LatticeCoord cell = hex_spiral_coord(base + i, 0);
    cells.push_back(db.node_at_cell(cell) ? next_free_spiral_cell(db, cursor) : cell);
  }
  return cells;
}

Status put_node_with_lattice_retry(VeloraDB& db, NodeInput& input, uint32_t* id,
                                   std::atomic<uint32_t>& cursor) {
  Status status = db.put_node(input, id);
  if (status.ok()) return status;
  const std::string first_message = status.message;
  for (uint32_t retry = 0; retry < kLatticeRetryLimit; ++retry) {
    input.lattice = next_free_spiral_cell(db, cursor);
    status = db.put_node(input, id);
    if (status.ok()) return status;
    if (status.message.empty() || !names_cell_problem(status.message)) return status;
  }
  return Status::Error(StatusCode::invalid_argument,
                       "lattice placement retry exhausted after initial error: " + first_message);
}

Status put_batch_with_lattice_retry(VeloraDB& db, BatchInput& batch, BatchResult* result,
                                    std::atomic<uint32_t>& cursor) {
  Status status = db.put_batch(batch, result);
  for (uint32_t retry = 0; !status.ok() && retry < kLatticeRetryLimit; ++retry) {
    if (status.message.find("duplicate lattice coordinate") == std::string::npos) return status;
    bool moved = false;
    for (NodeInput& node : batch.nodes) {
      if (node.lattice && db.node_at_cell(*node.lattice)) {
        node.lattice = next_free_spiral_cell(db, cursor);
        moved = true;
      }
    }
    // A duplicate inside the batch itself is the caller's own doing.
    if (!moved) return status;
    status = db.put_batch(batch, result);
  }
  return status;
}

}  // namespace velora::server
