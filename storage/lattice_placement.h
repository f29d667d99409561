// Batch lattice placement: turns a list of node inputs into a batch that is
// ready for VeloraDB::put_batch. Nodes can be ordered so that related ones sit
// next to each other; nodes without a coordinate get a cell on a hexagonal
// spiral around the origin of one layer; missing signatures and incidents get
// defaults; and each node is chained to the one before it by a lattice bond.
//
// Nothing here touches a database. The chain edges name the ids the nodes will
// receive when the batch is committed as the database's next write, counted
// from `base_id`.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/db.h"
#include "storage/status.h"

namespace velora {

struct LatticePlacementOptions {
  // Id the first node of the batch will receive; node i is base_id + i.
  uint32_t base_id = 0;
  // Layer of the spiral cells given to nodes without a coordinate.
  int32_t layer = 0;
  // Given to nodes whose incident is 0.
  uint32_t default_incident = 0;
  // Given to nodes whose signature is 0.
  uint64_t default_signature = 0;
  // Stable-sort the nodes (incident, signature, root, symptom, impact,
  // content) before placing them.
  bool sort_batch = true;
  // Bond of a chain edge between two neighbouring nodes of one group.
  BondType bond_type = BondType::sigma;
  // Confidence and bond strength of a chain edge inside one group; an edge
  // that crosses from one group to the next gets half of it.
  double weight = 0.85;
};

struct LatticePlacementResult {
  // nodes: the completed nodes in final order; edges: the chain edges;
  // deletions: always empty.
  BatchInput batch;
};

// The cell with spiral number `index` on `layer`. Index 0 is (0, 0); ring k
// (k >= 1) holds indices 3k(k-1)+1 .. 3k(k+1), starting at (k, 0) and walking
// k steps each along (0,-1), (-1,0), (-1,+1), (0,+1), (+1,0), (+1,-1).
// Consecutive indices inside a ring are hex neighbours; the last cell of a
// ring and the first of the next are not. Defined for every uint32 index.
LatticeCoord hex_spiral_coord(uint32_t index, int32_t layer);

// Places `nodes` and fills `result` with the batch. Returns invalid_argument
// when `result` is null; otherwise ok.
//
// A chain edge keeps `options.bond_type` only when its two nodes belong to the
// same group (equal incident and signature after defaults) and sit on
// same-layer hex neighbours; any other chain edge is a synthetic bond with
// defect boundary, which put_batch accepts between any two placed nodes.
Status assign_lattice_batch(std::vector<NodeInput> nodes, const LatticePlacementOptions& options,
                            LatticePlacementResult* result);

}  // namespace velora
