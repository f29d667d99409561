// Where the server puts the nodes it writes on the hexagonal lattice.
//
// The server owns one lattice-placement cursor: the spiral number of the next
// layer-0 cell it hands out. Spiral cells are taken from it atomically,
// passing over cells a live node already holds, so a write never fails
// because of an old node (deletions, restarts, extractions and semantic
// placements leave taken cells behind and ahead of the cursor). On a primary
// lattice of `capacity` cells the cursor restarts from spiral number 0 once
// it has passed the last cell, so the cells below it that were left free are
// found again: a write is refused only when no cell is free. Semantic
// placement puts a node into a free cell near the nodes it is most related
// to and falls back to the spiral. A write that still meets a taken cell (a
// concurrent writer got there first) moves on along the spiral.
//
// `capacity` is the number of spiral cells of a primary lattice, 0 when the
// lattice has no bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/status.h"

namespace velora::server {

// Retries of put_node_with_lattice_retry after the first attempt.
inline constexpr uint32_t kLatticeRetryLimit = 1024;

// "q:r:layer" in decimal, e.g. "-2:5:0".
std::string coord_key(const LatticeCoord& cell);

// The spiral number of (cell.q, cell.r), whatever the layer: the inverse of
// hex_spiral_coord. Empty for cells beyond the 32-bit numbering.
std::optional<uint32_t> spiral_index_of(const LatticeCoord& cell);

// The error word of a write that finds no free cell on a primary lattice.
inline constexpr const char* kLatticeExhausted = "physical_lattice_capacity_exhausted";

// Cells a request has already chosen for its own nodes, by coord_key.
using ChosenCells = std::set<std::string>;

// The cursor's start value for `db`: one past the highest spiral number of a
// live node's cell on layer 0, or 0 when there is none. Reads every node once.
uint32_t placement_cursor_seed(const VeloraDB& db);

// Takes `count` consecutive spiral numbers from the cursor in one atomic
// step and returns the first. When the cursor has passed `capacity` (not 0),
// the run starts again from 0.
uint32_t take_spiral_numbers(std::atomic<uint32_t>& cursor, uint64_t capacity, uint32_t count);

// Whether `cell` lies on the lattice: always when `capacity` is 0, else on a
// layer of 0 or more and within the ring the capacity ends with.
bool on_lattice(const LatticeCoord& cell, uint64_t capacity);

// The next spiral cell on layer 0 that no live node holds and that is not in
// `chosen`; every number it looks at is taken from the cursor and never given
// back. Empty when none is free: it looks at most at every cell of a primary
// lattice once, and never at more numbers than there can be taken cells.
std::optional<LatticeCoord> next_free_spiral_cell(const VeloraDB& db, std::atomic<uint32_t>& cursor,
                                                  uint64_t capacity, const ChosenCells* chosen = nullptr);

// Spiral cell `number` of a run taken with take_spiral_numbers when it lies
// on the lattice and is free (held by no live node, not in `chosen`), else
// the next free spiral cell. Empty when no cell is free.
std::optional<LatticeCoord> spiral_cell_or_next_free(const VeloraDB& db, std::atomic<uint32_t>& cursor,
                                                     uint64_t capacity, uint32_t number,
                                                     const ChosenCells* chosen = nullptr);

// `count` free spiral cells on layer 0 for one batch: one run of numbers,
// cell i at number first + i, each taken cell replaced by the next free one.
// Empty when `count` is 0 or fewer than `count` cells are free.
std::vector<LatticeCoord> free_spiral_cells(const VeloraDB& db, std::atomic<uint32_t>& cursor, uint64_t capacity,
                                            uint32_t count);

// A free cell on the lattice near the nodes most related to the new one by
// vector, by the metadata keys account, service, incident, repo and source,
// and by validity period; the next free spiral cell when no cell scores
// above 0.02. `text` is not used. Reads the latest version only. Empty only
// when no cell is free.
std::optional<LatticeCoord> choose_semantic_causal_temporal_cell(const VeloraDB& db, std::string_view text,
                                                                 const std::vector<float>& vector,
                                                                 const std::map<std::string, std::string>& metadata,
                                                                 std::atomic<uint32_t>& cursor, uint64_t capacity);

// put_node at input.lattice; when that fails, moves the node to the next free
// spiral cell and tries again, while the store's message names a cell problem
// ("coordinate", "lattice" or "duplicate"), at most kLatticeRetryLimit times.
// On return input.lattice holds the cell of the last attempt. When no cell is
// free the result is invalid_argument with the message kLatticeExhausted.
Status put_node_with_lattice_retry(VeloraDB& db, NodeInput& input, uint32_t* id, std::atomic<uint32_t>& cursor,
                                   uint64_t capacity);

// put_batch of nodes whose cells came from free_spiral_cells. When a
// concurrent writer took one of those cells first, the taken cells are
// replaced by free spiral cells and the batch is tried again, at most
// kLatticeRetryLimit times; kLatticeExhausted when no cell is free; any
// other failure is returned unchanged.
Status put_batch_with_lattice_retry(VeloraDB& db, BatchInput& batch, BatchResult* result,
                                    std::atomic<uint32_t>& cursor, uint64_t capacity);

}  // namespace velora::server
