// Batch lattice placement (see lattice_placement.h): the hexagonal spiral
// numbering and the placement of an import batch along it.
#include "storage/lattice_placement.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "storage/lattice_geometry.h"
#include "storage/node_row.h"
#include "storage/row_batch.h"

namespace velora {

namespace {

struct AxialStep {
  int64_t dq;
  int64_t dr;
};

// The spiral walks each ring in this order, starting from (k, 0).
constexpr AxialStep kSpiralSteps[6] = {{0, -1}, {-1, 0}, {-1, +1}, {0, +1}, {+1, 0}, {+1, -1}};

// 3k(k+1): the last spiral index of ring k. Exact in 64 bits for every ring a
// uint32 index can reach (k <= 37837).
uint64_t last_index_of_ring(uint64_t k) { return 3 * k * (k + 1); }

// The smallest ring k >= 1 whose last index is at least `index` (index >= 1).
uint64_t ring_of_index(uint32_t index) {
  uint64_t lo = 1;
  uint64_t hi = 37837;  // last_index_of_ring(37837) > UINT32_MAX
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (index <= last_index_of_ring(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Import order: by incident, then signature, then root, symptom and impact
// nodes first, then content bytewise. Every key is compared exactly, so this
// is a strict weak order and equal nodes keep their input order under
// std::stable_sort.
std::string_view content_of(const NodeInput& node) { return node.content; }
std::string_view content_of(const NodeRow& node) { return node.content(); }

template <typename Node>
bool placement_order_less(const Node& a, const Node& b) {
  if (a.incident != b.incident) return a.incident < b.incident;
  if (a.signature != b.signature) return a.signature < b.signature;
  if (a.is_root != b.is_root) return a.is_root;
  if (a.is_symptom != b.is_symptom) return a.is_symptom;
  if (a.is_impact != b.is_impact) return a.is_impact;
  return content_of(a) < content_of(b);
}

// Puts `nodes` in placement order. The positions are sorted rather than the
// nodes, so the only copy made is of the nodes' fixed parts, moved once.
template <typename Node>
void sort_for_placement(std::vector<Node>* nodes) {
  std::vector<uint32_t> order(nodes->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [nodes](uint32_t a, uint32_t b) { return placement_order_less((*nodes)[a], (*nodes)[b]); });
  std::vector<Node> sorted;
  sorted.reserve(nodes->size());
  for (const uint32_t i : order) sorted.push_back(std::move((*nodes)[i]));
  nodes->swap(sorted);
}

// Completes `nodes` in place (order, cells, defaults) and chains them.
template <typename Node>
void place_nodes(std::vector<Node>* nodes_in, const LatticePlacementOptions& options,
                 std::vector<EdgeInput>* edges) {
  std::vector<Node>& nodes = *nodes_in;
  // The order is decided on the values as given, before defaults are filled
  // in, so nodes without an incident come first.
  if (options.sort_batch && !nodes.empty()) sort_for_placement(&nodes);

  edges->clear();
  if (!nodes.empty()) edges->reserve(nodes.size() - 1);

  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    const uint32_t index = static_cast<uint32_t>(i);

    // The spiral index is the node's position, so a node that brought its
    // own cell still uses up its index; occupancy is put_batch's to check.
    if (!node.lattice.has_value()) node.lattice = hex_spiral_coord(index, options.layer);
    if (node.signature == 0) node.signature = options.default_signature;
    if (node.incident == 0) node.incident = options.default_incident;

    if (i == 0) continue;
    const Node& previous = nodes[i - 1];
    const Node& current = nodes[i];

    EdgeInput edge;
    edge.from = options.base_id + (index - 1);
    edge.to = options.base_id + index;
    edge.origin = EdgeOrigin::observed;
    edge.role = EdgeRole::supports;
    edge.layer_coupling = LayerCoupling::same_layer;

    const bool same_group = current.incident == previous.incident && current.signature == previous.signature;
    // The spiral steps two cells from the last cell of a ring to the first
    // of the next, and a node may bring a cell anywhere: a bond that needs
    // adjacent cells would make put_batch refuse the whole batch there, so
    // such a link is marked as a boundary like a group change.
    const bool adjacent = are_same_layer_hex_neighbors(*previous.lattice, *current.lattice);
    if (same_group && adjacent) {
      edge.bond_type = options.bond_type;
      edge.defect_type = DefectType::none;
    } else {
      edge.bond_type = BondType::synthetic;
      edge.defect_type = DefectType::boundary;
    }
    // The strength tells whether the two nodes belong to one group,
    // whatever the geometry between their cells.
    edge.confidence = same_group ? options.weight : options.weight * 0.5;
    edge.bond_strength = edge.confidence;
    edges->push_back(std::move(edge));
  }
}

}  // namespace

LatticeCoord hex_spiral_coord(uint32_t index, int32_t layer) {
  LatticeCoord coord;
  coord.layer = layer;
  if (index == 0) return coord;

  const uint64_t k = ring_of_index(index);
  const uint64_t position = index - last_index_of_ring(k - 1) - 1;  // 0-based within the ring
  const uint64_t full_sides = position / k;                          // at most 5
  const uint64_t remainder = position % k;

  const int64_t ring = static_cast<int64_t>(k);
  int64_t q = ring;
  int64_t r = 0;
  for (uint64_t side = 0; side < full_sides; ++side) {
    q += ring * kSpiralSteps[side].dq;
    r += ring * kSpiralSteps[side].dr;
  }
  q += static_cast<int64_t>(remainder) * kSpiralSteps[full_sides].dq;
  r += static_cast<int64_t>(remainder) * kSpiralSteps[full_sides].dr;

  // |q| and |r| never exceed the ring, far inside int32.
  coord.q = static_cast<int32_t>(q);
  coord.r = static_cast<int32_t>(r);
  return coord;
}

Status assign_lattice_batch(std::vector<NodeInput> nodes, const LatticePlacementOptions& options,
                            LatticePlacementResult* result) {
  if (result == nullptr) {
    return Status::Error(StatusCode::invalid_argument, "placement output cannot be null");
  }
  BatchInput& batch = result->batch;
  place_nodes(&nodes, options, &batch.edges);
  batch.nodes = std::move(nodes);
  batch.deletions.clear();
  return Status::Ok();
}

void assign_lattice_rows(RowBatch* batch, const LatticePlacementOptions& options) {
  place_nodes(&batch->nodes, options, &batch->edges);
}

}  // namespace velora
