// The tables of a database handle: node and edge rows by id, the counters
// that number rows and versions, and the indexes derived from the rows (by
// signature, metadata, relation key, lattice cell, bond, vector, and the
// dense lattice index). Replay fills the rows; the write paths apply each
// commit here; rebuild_indexes derives everything else from the rows.
//
// Internal header of the storage engine. Guarded by the handle's lock, like
// every member of VeloraDB::Impl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/coordinate_map.h"
#include "storage/db.h"
#include "storage/id_postings.h"
#include "storage/node_row.h"
#include "storage/vector_index.h"

namespace velora {

// The edge visibility rule: the edge's own interval holds `snapshot`, and both
// endpoints are node positions that are visible at `snapshot` too.
bool visible_edge(const Edge& edge, const std::vector<NodeRow>& nodes, uint64_t snapshot);

// Bond types 1..5 (sigma, pi, van_der_waals, defect, synthetic) are lattice bonds.
inline bool is_lattice_bond(BondType bond) {
  const auto b = static_cast<uint8_t>(bond);
  return b >= 1 && b <= 5;
}

inline constexpr uint32_t kNoNeighbor = 0xFFFFFFFFu;

struct Tables {
  // fnv1a64 over q, r, layer as little-endian two's complement bytes.
  struct LatticeCoordHash {
    size_t operator()(const LatticeCoord& c) const;
  };

  // One placed, visible node of the dense lattice index.
  struct DenseLatticeCell {
    int32_t q = 0;
    int32_t r = 0;
    int32_t layer = 0;
    uint32_t node_id = 0;
    uint32_t neighbors[6] = {kNoNeighbor, kNoNeighbor, kNoNeighbor,
                             kNoNeighbor, kNoNeighbor, kNoNeighbor};
    std::vector<uint32_t> bonds;  // visible lattice-bond edge ids, ascending, distinct
  };

  // --- counters: the next version, transaction and ids to hand out, and
  // the rows visible now ---
  uint64_t next_version = 1;
  uint64_t next_txid = 1;
  uint32_t next_node_id = 0;
  uint32_t next_edge_id = 0;
  uint64_t live_node_count = 0;
  uint64_t live_edge_count = 0;

  // --- rows and the indexes derived from them ---
  std::unique_ptr<VectorIndex> index;
  // Rows by id; reads build a Node from a row (NodeRow::to_node).
  std::vector<NodeRow> nodes;
  std::vector<Edge> edges;
  // Edge ids by their `to` and `from` node, in commit order.
  IdPostings incoming;
  IdPostings outgoing;
  std::unordered_map<uint64_t, std::vector<uint32_t>> signature_index;
  std::unordered_map<std::string, std::vector<uint32_t>> metadata_index;
  std::unordered_map<std::string, std::vector<uint32_t>> relation_key_index;
  CoordinateMap coordinate_map;
  // Per layer, a q such that every cell (0..q-1, 0, layer) is in
  // coordinate_map: where the extraction ingest's search for a free cell on
  // row 0 may start instead of at 0. Advanced only by that search; lowered
  // when a row-0 cell is freed, dropped when coordinate_map is rebuilt.
  std::unordered_map<int32_t, int64_t> row0_occupied_prefix;
  IdPostings bond_adjacency;

  // --- dense lattice index ---
  std::vector<DenseLatticeCell> dense_lattice_cells;
  std::unordered_map<uint32_t, uint32_t> dense_cell_by_node;

  // The current snapshot: next_version - 1, or 0 when next_version is 0.
  uint64_t current_snapshot() const { return next_version == 0 ? 0 : next_version - 1; }
  // Replaces kLatestSnapshot by the current snapshot.
  uint64_t resolve_snapshot(uint64_t snapshot) const {
    return snapshot == kLatestSnapshot ? current_snapshot() : snapshot;
  }
  // A node slot exists and is visible at `snapshot` (a concrete version).
  bool node_visible(uint32_t id, uint64_t snapshot) const {
    return id < nodes.size() && visible_at(nodes[id].created_version, nodes[id].deleted_version, snapshot);
  }


  // --- operations on the tables alone (tables.cc) ---
  void ensure_node_slot(uint32_t id);
  void ensure_edge_slot(uint32_t id);
  void apply_committed_edge(const Edge& edge);
  void apply_committed_edge(Edge&& edge);
  // The indexes and counters of a row already stored in its table.
  void index_committed_edge(const Edge& edge);
  void apply_committed_delete(uint32_t node_id, uint64_t version);
  void index_node_metadata(const NodeRow& node);
  // The ids in the metadata posting of key=value whose stored node really
  // carries exactly that entry. The joined posting key is not escaped, so a
  // raw posting list may hold nodes of another pair that joins to the same key.
  std::vector<uint32_t> metadata_postings_verified(const std::string& key,
                                                   const std::string& value) const;
};

}  // namespace velora
