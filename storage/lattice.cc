// Hexagonal lattice geometry (ring, distance, disk ordinals, the bond rules
// of lattice_geometry.h) and the dense lattice index: one cell per placed, visible node with its six same-layer
// neighbours and its lattice bonds, plus the neighbour walk that reads it.
//
// All arithmetic on coordinates and ordinals is done in 64 bits with every
// step checked, so an int32 coordinate at the edge of its range or a radius
// near UINT32_MAX never wraps silently.
#include <algorithm>
#include <deque>
#include <limits>
#include <shared_mutex>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "storage/db_impl.h"
#include "storage/lattice_geometry.h"

namespace velora {

namespace {

bool checked_add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// |x| as an unsigned value; exact for every int64, INT64_MIN included.
uint64_t magnitude(int64_t x) {
  return x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
}

// n(n-1)/2 without forming n(n-1) when n is large.
bool checked_pairs(uint64_t n, uint64_t* out) {
  if (n == 0) {
    *out = 0;
    return true;
  }
  return n % 2 == 0 ? checked_mul(n / 2, n - 1, out) : checked_mul(n, (n - 1) / 2, out);
}

// Cells in the first `columns` columns of a disk of radius R, counted from
// column q = -R. Column q holds 2R + 1 - |q| cells.
bool cells_before_column(uint64_t columns, uint64_t radius, uint64_t* out) {
  // Columns -R .. -R + n - 1 (all at most 0) hold R + 1, R + 2, ... cells:
  // n(R + 1) + n(n - 1)/2.
  auto left_columns = [radius](uint64_t n, uint64_t* sum) {
    uint64_t base = 0, extra = 0;
    return checked_mul(n, radius + 1, &base) && checked_pairs(n, &extra) && checked_add(base, extra, sum);
  };
  if (columns <= radius + 1) return left_columns(columns, out);

  // Columns -R .. 0, then columns 1 .. p holding 2R, 2R - 1, ... cells:
  // p(2R + 1) - p(p + 1)/2.
  uint64_t left = 0;
  if (!left_columns(radius + 1, &left)) return false;
  const uint64_t p = columns - (radius + 1);
  uint64_t full = 0, removed = 0, right = 0;
  if (!checked_mul(p, 2 * radius + 1, &full)) return false;
  if (!checked_pairs(p + 1, &removed)) return false;  // (p + 1)p / 2
  right = full - removed;                              // removed <= full since p < 2R + 1
  return checked_add(left, right, out);
}

}  // namespace

namespace lattice {

uint64_t ring(int64_t q, int64_t r) {
  const uint64_t a = magnitude(q);
  const uint64_t b = magnitude(r);
  // q + r may leave the int64 range for extreme inputs; the hex ring then
  // saturates at UINT64_MAX, which lies outside every disk.
  int64_t s = 0;
  const uint64_t c = __builtin_add_overflow(q, r, &s) ? std::numeric_limits<uint64_t>::max() : magnitude(s);
  return std::max({a, b, c});
}

uint64_t distance(const LatticeCoord& a, const LatticeCoord& b) {
  return ring(int64_t{a.q} - int64_t{b.q}, int64_t{a.r} - int64_t{b.r});
}

bool disk_capacity(uint64_t radius, uint64_t* capacity) {
  uint64_t next = 0, product = 0, tripled = 0, total = 0;
  if (!checked_add(radius, 1, &next) || !checked_mul(radius, next, &product) ||
      !checked_mul(product, 3, &tripled) || !checked_add(tripled, 1, &total)) {
    return false;
  }
  *capacity = total;
  return true;
}

bool neighbor(const LatticeCoord& c, int dir, LatticeCoord* out) {
  if (dir < 0 || dir >= 6) return false;
  const int64_t q = int64_t{c.q} + kDirections[dir].dq;
  const int64_t r = int64_t{c.r} + kDirections[dir].dr;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (q < kMin || q > kMax || r < kMin || r > kMax) return false;
  *out = LatticeCoord{static_cast<int32_t>(q), static_cast<int32_t>(r), c.layer};
  return true;
}

}  // namespace lattice

namespace {

// Other layers, and |dq| <= 1 and |dr| <= 1 (the same cell included).
bool layers_differ_and_adjacent(const LatticeCoord& a, const LatticeCoord& b) {
  const int64_t dq = int64_t{b.q} - a.q;
  const int64_t dr = int64_t{b.r} - a.r;
  return a.layer != b.layer && dq >= -1 && dq <= 1 && dr >= -1 && dr <= 1;
}

}  // namespace

bool are_same_layer_hex_neighbors(const LatticeCoord& a, const LatticeCoord& b) {
  if (a.layer != b.layer) return false;
  const int64_t dq = int64_t{b.q} - a.q;
  const int64_t dr = int64_t{b.r} - a.r;
  for (const auto& d : lattice::kDirections) {
    if (dq == d.dq && dr == d.dr) return true;
  }
  return false;
}

bool are_cross_layer_neighbors(const LatticeCoord& a, const LatticeCoord& b, LayerCoupling coupling) {
  return static_cast<uint8_t>(coupling) > static_cast<uint8_t>(LayerCoupling::same_layer) &&
         layers_differ_and_adjacent(a, b);
}

// Also false when the ordinal does not fit in 64 bits, which only radii above
// about 2.4e9 can cause; callers that have checked the ring read it as overflow.
bool VeloraDB::Impl::axial_disk_ordinal(int32_t q, int32_t r, uint32_t radius, uint64_t* ordinal) {
  const int64_t R = radius;
  if (lattice::ring(q, r) > static_cast<uint64_t>(R)) return false;
  // Columns run q = -R .. R; within column q rows run from max(-R, -R - q).
  const auto columns_before = static_cast<uint64_t>(int64_t{q} + R);
  const int64_t r_min = std::max(-R, -R - int64_t{q});
  const auto row = static_cast<uint64_t>(int64_t{r} - r_min);
  uint64_t before = 0, result = 0;
  if (!cells_before_column(columns_before, static_cast<uint64_t>(R), &before) ||
      !checked_add(before, row, &result)) {
    return false;
  }
  *ordinal = result;
  return true;
}

Status VeloraDB::Impl::physical_absolute_ordinal_unlocked(const LatticeCoord& coord, uint64_t* ordinal) const {
  if (coord.layer < 0) {
    return Status::Error(StatusCode::invalid_argument, "physical lattice primary requires a non-negative layer");
  }
  const uint32_t radius = lattice::effective_radius(options.physical_lattice_radius);
  if (lattice::ring(coord.q, coord.r) > radius) {
    return Status::Error(StatusCode::invalid_argument, "lattice coord outside physical lattice radius");
  }
  const Status overflow(StatusCode::invalid_argument, "physical lattice ordinal overflows 64 bits");
  uint64_t in_layer = 0;
  // The cell is inside the disk, so a false result can only mean overflow.
  if (!axial_disk_ordinal(coord.q, coord.r, radius, &in_layer)) return overflow;
  uint64_t layer_start = 0;
  if (coord.layer > 0) {
    uint64_t capacity = 0;
    if (!lattice::disk_capacity(radius, &capacity) ||
        !checked_mul(static_cast<uint64_t>(coord.layer), capacity, &layer_start)) {
      return overflow;
    }
  }
  uint64_t result = 0;
  if (!checked_add(layer_start, in_layer, &result)) return overflow;
  *ordinal = result;
  return Status::Ok();
}

void VeloraDB::Impl::rebuild_dense_lattice_index_unlocked(uint64_t snapshot) {
  dense_lattice_cells.clear();
  dense_cell_by_node.clear();
  if (!options.physical_lattice_storage) return;
  dense_lattice_cells.reserve(coordinate_map.size());

  for (size_t position = 0; position < nodes.size(); ++position) {
    const NodeRow& node = nodes[position];
    if (!node.lattice.has_value() || !visible_at(node.created_version, node.deleted_version, snapshot)) continue;
    DenseLatticeCell cell;
    cell.q = node.lattice->q;
    cell.r = node.lattice->r;
    cell.layer = node.lattice->layer;
    cell.node_id = static_cast<uint32_t>(position);
    for (int dir = 0; dir < 6; ++dir) {
      LatticeCoord adjacent;
      if (!lattice::neighbor(*node.lattice, dir, &adjacent)) continue;  // no cell beyond int32
      const auto occupant = coordinate_map.find(adjacent);
      if (occupant != coordinate_map.end() && node_visible(occupant->second, snapshot)) {
        cell.neighbors[dir] = occupant->second;
      }
    }
    for (uint32_t edge_id : bond_adjacency.find(cell.node_id)) {
      if (edge_id < edges.size() && visible_edge(edges[edge_id], nodes, snapshot)) cell.bonds.push_back(edge_id);
    }
    std::sort(cell.bonds.begin(), cell.bonds.end());
    cell.bonds.erase(std::unique(cell.bonds.begin(), cell.bonds.end()), cell.bonds.end());
    dense_lattice_cells.push_back(std::move(cell));
  }

  // An exact total order: every key compares exactly, so the sort is well
  // defined and the result is the same on every machine.
  auto sort_key = [](const DenseLatticeCell& c) {
    return std::make_tuple(c.layer, lattice::ring(c.q, c.r), c.q, c.r, c.node_id);
  };
  std::sort(dense_lattice_cells.begin(), dense_lattice_cells.end(),
            [&sort_key](const DenseLatticeCell& a, const DenseLatticeCell& b) { return sort_key(a) < sort_key(b); });

  dense_cell_by_node.reserve(dense_lattice_cells.size());
  for (size_t i = 0; i < dense_lattice_cells.size(); ++i) {
    dense_cell_by_node[dense_lattice_cells[i].node_id] = static_cast<uint32_t>(i);
  }
}

void VeloraDB::Impl::add_dense_cell_unlocked(const NodeRow& node) {
  if (!options.physical_lattice_storage || !node.lattice.has_value()) return;
  const uint64_t snapshot = current_snapshot();
  if (!visible_at(node.created_version, node.deleted_version, snapshot)) return;
  if (dense_cell_by_node.count(node.id) != 0) return;

  DenseLatticeCell cell;
  cell.q = node.lattice->q;
  cell.r = node.lattice->r;
  cell.layer = node.lattice->layer;
  cell.node_id = node.id;
  for (int dir = 0; dir < 6; ++dir) {
    LatticeCoord adjacent;
    if (!lattice::neighbor(*node.lattice, dir, &adjacent)) continue;
    const auto occupant = coordinate_map.find(adjacent);
    if (occupant != coordinate_map.end() && node_visible(occupant->second, snapshot)) {
      cell.neighbors[dir] = occupant->second;
    }
  }
  const auto position = static_cast<uint32_t>(dense_lattice_cells.size());
  dense_lattice_cells.push_back(cell);
  dense_cell_by_node[node.id] = position;

  // Link back: the neighbour in direction d sees the new node in direction
  // d + 3 (mod 6). Indexing by position again, since push_back may move cells.
  for (int dir = 0; dir < 6; ++dir) {
    const uint32_t neighbor_id = cell.neighbors[dir];
    if (neighbor_id == kNoNeighbor) continue;
    const auto neighbor_cell = dense_cell_by_node.find(neighbor_id);
    if (neighbor_cell == dense_cell_by_node.end()) continue;
    dense_lattice_cells[neighbor_cell->second].neighbors[(dir + 3) % 6] = node.id;
  }
}

std::vector<uint32_t> VeloraDB::Impl::lattice_neighbors_unlocked(uint32_t node, uint32_t max_hops,
                                                                 uint64_t snapshot) const {
  std::vector<uint32_t> result;
  if (max_hops == 0 || !node_visible(node, snapshot)) return result;

  const bool dense_mode = options.physical_lattice_storage && !dense_lattice_cells.empty();
  std::deque<std::pair<uint32_t, uint32_t>> queue;
  std::unordered_set<uint32_t> seen;
  queue.emplace_back(node, 0);
  seen.insert(node);

  auto visit = [&](uint32_t id, uint32_t depth) {
    if (!seen.insert(id).second) return;
    result.push_back(id);
    queue.emplace_back(id, depth + 1);
  };

  while (!queue.empty()) {
    const auto [current, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_hops) continue;
    if (dense_mode) {
      const auto cell = dense_cell_by_node.find(current);
      if (cell == dense_cell_by_node.end()) continue;
      for (uint32_t id : dense_lattice_cells[cell->second].neighbors) {
        if (id == kNoNeighbor || !node_visible(id, snapshot)) continue;
        visit(id, depth);
      }
    } else {
      for (uint32_t edge_id : bond_adjacency.find(current)) {
        if (edge_id >= edges.size()) continue;
        const Edge& edge = edges[edge_id];
        if (!visible_edge(edge, nodes, snapshot)) continue;
        visit(edge.from == current ? edge.to : edge.from, depth);
      }
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<uint32_t> VeloraDB::lattice_neighbors(uint32_t node, uint32_t max_hops, uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  return impl_->lattice_neighbors_unlocked(node, max_hops, impl_->resolve_snapshot(snapshot));
}

std::optional<uint32_t> VeloraDB::node_at_cell(const LatticeCoord& cell) const {
  std::shared_lock lock(impl_->mutex);
  // The map holds the cells of live nodes only: a deletion gives its cell back.
  const auto occupant = impl_->coordinate_map.find(cell);
  if (occupant == impl_->coordinate_map.end()) return std::nullopt;
  return occupant->second;
}

}  // namespace velora
