// A batch of new nodes given as rows, for bulk loaders.
//
// Internal header of the storage engine and its own tools. A loader that
// reads a million nodes would otherwise hold every NodeInput (a string, a
// vector and a map per node) until the batch is committed, beside the rows
// the table builds from them. Packing each node into its row as it is read
// and handing the rows over keeps one compact copy: the committed rows move
// into the node table.
#pragma once

#include <vector>

#include "storage/db.h"
#include "storage/lattice_placement.h"
#include "storage/node_row.h"
#include "storage/status.h"

namespace velora {

struct RowBatch {
  // The new nodes in order; put_row_batch gives them their ids and versions.
  std::vector<NodeRow> nodes;
  // Edges among the new nodes and the stored ones, as put_batch takes them.
  std::vector<EdgeInput> edges;
};

// Commits `batch` exactly as put_batch commits a BatchInput with the same
// nodes and edges and no deletions: the same checks and messages, the same
// log bytes, the same result. On success the batch is left empty (its rows
// are in the table). On failure nothing was stored; a batch the checks
// refused keeps its rows, but one whose log write or flush failed may have
// lost them to the undone commit, so a caller that tries again builds them
// anew.
Status put_row_batch(VeloraDB& db, RowBatch* batch, BatchResult* result);

// Orders, places and chains the rows as assign_lattice_batch does the same
// nodes given as inputs, filling `batch->edges` with the chain.
void assign_lattice_rows(RowBatch* batch, const LatticePlacementOptions& options);

}  // namespace velora
