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

bool cell_is_free(const VeloraDB& db, const LatticeCoord& cell, const ChosenCells* chosen) {
  if (chosen != nullptr && chosen->count(coord_key(cell)) != 0) return false;
  return !db.node_at_cell(cell).has_value();
}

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

uint32_t take_spiral_numbers(std::atomic<uint32_t>& cursor, uint64_t capacity, uint32_t count) {
  if (capacity == 0) return cursor.fetch_add(count);
  // A compare-and-swap rather than an add, so that the restart from 0 and
  // the taking of the run are one step: no two callers get the same number.
  uint32_t current = cursor.load();
  for (;;) {
    const uint32_t first = current >= capacity ? 0 : current;
    if (cursor.compare_exchange_weak(current, first + count)) return first;
  }
}

bool on_lattice(const LatticeCoord& cell, uint64_t capacity) {
  if (capacity == 0) return true;
  if (cell.layer < 0) return false;
  // The spiral numbers ring by ring, so the cells of rings 0..R are exactly
  // the numbers below the capacity 3R(R+1)+1.
  const std::optional<uint32_t> number = spiral_index_of(cell);
  return number && *number < capacity;
}

std::optional<LatticeCoord> next_free_spiral_cell(const VeloraDB& db, std::atomic<uint32_t>& cursor,
                                                  uint64_t capacity, const ChosenCells* chosen) {
  uint64_t limit = taken_cell_bound(db) + 1 + (chosen != nullptr ? chosen->size() : 0);
  // take_spiral_numbers restarts at 0 past the capacity, so that many looks
  // see every cell of the lattice once.
  if (capacity != 0) limit = std::min(limit, capacity);
  for (uint64_t looked = 0; looked < limit; ++looked) {
    const LatticeCoord cell = hex_spiral_coord(take_spiral_numbers(cursor, capacity, 1), 0);
    if (cell_is_free(db, cell, chosen)) return cell;
  }
  return std::nullopt;
}

std::optional<LatticeCoord> spiral_cell_or_next_free(const VeloraDB& db, std::atomic<uint32_t>& cursor,
                                                     uint64_t capacity, uint32_t number, const ChosenCells* chosen) {
  if (capacity == 0 || number < capacity) {
    const LatticeCoord cell = hex_spiral_coord(number, 0);
    if (cell_is_free(db, cell, chosen)) return cell;
  }
  return next_free_spiral_cell(db, cursor, capacity, chosen);
}

std::vector<LatticeCoord> free_spiral_cells(const VeloraDB& db, std::atomic<uint32_t>& cursor, uint64_t capacity,
                                            uint32_t count) {
  std::vector<LatticeCoord> cells;
  if (count == 0) return cells;
  cells.reserve(count);
  // One atomic step for the run, so a batch lies on consecutive spiral cells
  // wherever nothing was in the way.
  const uint32_t first = take_spiral_numbers(cursor, capacity, count);
  // Only a lattice whose numbering restarts can hand a replacement cell out
  // again later in the run; an unbounded spiral never looks back.
  ChosenCells chosen;
  const ChosenCells* avoid = capacity != 0 ? &chosen : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<LatticeCoord> cell = spiral_cell_or_next_free(db, cursor, capacity, first + i, avoid);
    if (!cell) return {};
    if (capacity != 0) chosen.insert(coord_key(*cell));
    cells.push_back(*cell);
  }
  return cells;
}

Status put_node_with_lattice_retry(VeloraDB& db, NodeInput& input, uint32_t* id, std::atomic<uint32_t>& cursor,
                                   uint64_t capacity) {
  Status status = db.put_node(input, id);
  if (status.ok()) return status;
  const std::string first_message = status.message;
  for (uint32_t retry = 0; retry < kLatticeRetryLimit; ++retry) {
    const std::optional<LatticeCoord> cell = next_free_spiral_cell(db, cursor, capacity);
    if (!cell) return Status::Error(StatusCode::invalid_argument, kLatticeExhausted);
    input.lattice = *cell;
    status = db.put_node(input, id);
    if (status.ok()) return status;
    if (status.message.empty() || !names_cell_problem(status.message)) return status;
  }
  return Status::Error(StatusCode::invalid_argument,
                       "lattice placement retry exhausted after initial error: " + first_message);
}

Status put_batch_with_lattice_retry(VeloraDB& db, BatchInput& batch, BatchResult* result,
                                    std::atomic<uint32_t>& cursor, uint64_t capacity) {
  Status status = db.put_batch(batch, result);
  for (uint32_t retry = 0; !status.ok() && retry < kLatticeRetryLimit; ++retry) {
    if (status.message.find("duplicate lattice coordinate") == std::string::npos) return status;
    ChosenCells chosen;
    for (const NodeInput& node : batch.nodes) {
      if (node.lattice) chosen.insert(coord_key(*node.lattice));
    }
    bool moved = false;
    for (NodeInput& node : batch.nodes) {
      if (node.lattice && db.node_at_cell(*node.lattice)) {
        const std::optional<LatticeCoord> cell = next_free_spiral_cell(db, cursor, capacity, &chosen);
        if (!cell) return Status::Error(StatusCode::invalid_argument, kLatticeExhausted);
        node.lattice = *cell;
        chosen.insert(coord_key(*cell));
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
