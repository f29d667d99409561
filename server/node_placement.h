// Where the server puts the nodes it writes on the hexagonal lattice.
//
// The server owns one lattice-placement cursor: the spiral number of the next
// layer-0 cell it hands out. Spiral cells are taken from it by atomic
// fetch-and-add, passing over cells a live node already holds, so a write
// never fails because of an old node (deletions, restarts, extractions and
// semantic placements leave taken cells behind and ahead of the cursor).
// Semantic placement puts a node into a free cell near the nodes it is most
// related to and falls back to the spiral. A write that still meets a taken
// cell (a concurrent writer got there first) moves on along the spiral.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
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

// The cursor's start value for `db`: one past the highest spiral number of a
// live node's cell on layer 0, or 0 when there is none. Reads every node once.
uint32_t placement_cursor_seed(const VeloraDB& db);

// The next spiral cell on layer 0 that no live node holds; every number it
// looks at is taken from the cursor and never given back.
LatticeCoord next_free_spiral_cell(const VeloraDB& db, std::atomic<uint32_t>& cursor);

// `count` spiral cells on layer 0 that no live node holds, in spiral order,
// for one batch. Empty when `count` is 0.
std::vector<LatticeCoord> free_spiral_cells(const VeloraDB& db, std::atomic<uint32_t>& cursor,
                                            uint32_t count);

// A free cell near the nodes most related to the new one by vector, by the
// metadata keys account, service, incident, repo and source, and by validity
// period; the next free spiral cell when no cell scores above 0.02. `text` is
// not used. Reads the latest version only; never fails.
LatticeCoord choose_semantic_causal_temporal_cell(const VeloraDB& db, std::string_view text,
                                                  const std::vector<float>& vector,
                                                  const std::map<std::string, std::string>& metadata,
                                                  std::atomic<uint32_t>& cursor);

// put_node at input.lattice; when that fails, moves the node to the next free
// spiral cell and tries again, while the store's message names a cell problem
// ("coordinate", "lattice" or "duplicate"), at most kLatticeRetryLimit times.
// On return input.lattice holds the cell of the last attempt.
Status put_node_with_lattice_retry(VeloraDB& db, NodeInput& input, uint32_t* id,
                                   std::atomic<uint32_t>& cursor);

// put_batch of nodes whose cells came from free_spiral_cells. When a
// concurrent writer took one of those cells first, the taken cells are
// replaced by free spiral cells and the batch is tried again, at most
// kLatticeRetryLimit times; any other failure is returned unchanged.
Status put_batch_with_lattice_retry(VeloraDB& db, BatchInput& batch, BatchResult* result,
                                    std::atomic<uint32_t>& cursor);

}  // namespace velora::server
