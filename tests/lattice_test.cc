// Hexagonal lattice geometry, physical ordinals, the dense lattice index and
// the lattice neighbour walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "tests/apply_helpers.h"

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::MakeEdge;
using test_support::MakeNode;
using test_support::Writer;

// Tests the lattice from the ground up: plain geometry, then the ordinal that numbers cells within
// a disk and across layers, then the database's index of occupied cells and the walk over it.
// Index and walk tests set up a database with OpenInMemory, write through Writer, and then read
// the internal state or call lattice_neighbors. ExpectLinkedBothWays and CellSet hold an index
// grown write by write against its own rules and against a full rebuild. With lattice storage on,
// the walk goes by occupied cells; with it off, by stored bonds.
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// ------------------------------------------------------------- geometry ----

TEST(LatticeGeometryTest, RingAndDistance) {
  struct Case {
    LatticeCoord a, b;
    uint64_t distance;
  };
  // Distance is the largest of |dq|, |dr| and |dq + dr|: from (-1,0) to (1,1) the differences are
  // 2 and 1, giving 3. In the last row both differences have size 2^32 - 1, so their sum of 2^33 -
  // 2 needs more than 32 bits.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}, 0},
      {{3, -5, 0}, {0, 0, 0}, 5},
      {{2, 3, 0}, {0, 0, 0}, 5},
      {{-2, -3, 0}, {0, 0, 0}, 5},
      {{1, 1, 0}, {-1, 0, 0}, 3},
      {{kI32Max, kI32Min, 0}, {0, 0, 0}, uint64_t{1} << 31},
      {{kI32Min, kI32Min, 0}, {0, 0, 0}, uint64_t{1} << 32},
      {{kI32Min, kI32Min, 0}, {kI32Max, kI32Max, 0}, (uint64_t{1} << 33) - 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lattice::distance(c.a, c.b), c.distance) << c.a.q << "," << c.a.r;
    EXPECT_EQ(lattice::distance(c.b, c.a), c.distance);
  }
  EXPECT_EQ(lattice::ring(kI32Min, kI32Min), uint64_t{1} << 32);
  // The magnitude of the int64 minimum is 2^63, which int64 cannot hold, so negating it as a
  // signed value would overflow. When q + r itself leaves int64, the result is the largest uint64.
  EXPECT_EQ(lattice::ring(std::numeric_limits<int64_t>::min(), 0), uint64_t{1} << 63);
  EXPECT_EQ(lattice::ring(std::numeric_limits<int64_t>::max(), 1), kU64Max);  // q + r leaves int64
}

TEST(LatticeGeometryTest, DiskCapacity) {
  struct Case {
    uint64_t radius;
    bool fits;
    uint64_t capacity;
  };
  // A disk of radius R holds 3R(R+1) + 1 cells: 3 * 256 * 257 + 1 = 197377. At radius 2^32 - 1
  // that is about three times 2^64 and is refused.
  const Case cases[] = {
      {0, true, 1},
      {1, true, 7},
      {256, true, 197377},
      {2000000000, true, 12000000006000000001ull},
      {kU32Max, false, 0},
      {kU64Max, false, 0},
  };
  for (const Case& c : cases) {
    // The 42 is a marker that shows a refused call leaves the output untouched; later tests use
    // 99, 7 and 12345 the same way.
    uint64_t capacity = 42;
    EXPECT_EQ(lattice::disk_capacity(c.radius, &capacity), c.fits) << c.radius;
    EXPECT_EQ(capacity, c.fits ? c.capacity : 42u) << c.radius;
  }
}

TEST(LatticeGeometryTest, NeighborProbesStayInsideInt32) {
  LatticeCoord out{7, 7, 7};
  const LatticeCoord corner{kI32Max, kI32Min, 3};
  // Directions 0 and 1 raise q past its maximum, and 1 and 2 lower r past its minimum, so these
  // three fail at this corner while 3 and 4 stay in range.
  EXPECT_FALSE(lattice::neighbor(corner, 0, &out));
  EXPECT_FALSE(lattice::neighbor(corner, 1, &out));
  EXPECT_FALSE(lattice::neighbor(corner, 2, &out));
  EXPECT_EQ(out, (LatticeCoord{7, 7, 7}));
  ASSERT_TRUE(lattice::neighbor(corner, 3, &out));
  EXPECT_EQ(out, (LatticeCoord{kI32Max - 1, kI32Min, 3}));
  ASSERT_TRUE(lattice::neighbor(corner, 4, &out));
  EXPECT_EQ(out, (LatticeCoord{kI32Max - 1, kI32Min + 1, 3}));
  EXPECT_FALSE(lattice::neighbor({kI32Min, 0, 0}, 3, &out));
  EXPECT_FALSE(lattice::neighbor({0, kI32Max, 0}, 5, &out));
  EXPECT_FALSE(lattice::neighbor({0, 0, 0}, 6, &out));
  for (int dir = 0; dir < 6; ++dir) {
    const auto d = lattice::kDirections[dir];
    // Three steps on in the table lies the opposite direction. ExpectLinkedBothWays depends on
    // this pairing to find the slot that points back.
    const auto o = lattice::kDirections[(dir + 3) % 6];
    EXPECT_EQ(d.dq + o.dq, 0);
    EXPECT_EQ(d.dr + o.dr, 0);
  }
}

// --------------------------------------------------------------- ordinals ----

TEST(DiskOrdinalTest, RadiusOneInColumnOrder) {
  // Cells are numbered by q first and by r within a column. The columns -1, 0 and 1 hold 2, 3 and
  // 2 cells, which puts the centre at ordinal 3.
  const std::pair<int32_t, int32_t> order[] = {{-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}};
  for (uint64_t i = 0; i < 7; ++i) {
    uint64_t ordinal = 99;
    ASSERT_TRUE(VeloraDB::Impl::axial_disk_ordinal(order[i].first, order[i].second, 1, &ordinal));
    EXPECT_EQ(ordinal, i);
  }
  uint64_t ordinal = 99;
  EXPECT_FALSE(VeloraDB::Impl::axial_disk_ordinal(1, 1, 1, &ordinal));
  EXPECT_EQ(ordinal, 99u);
}

TEST(DiskOrdinalTest, SmallDisksNumberEveryCellOnce) {
  for (int32_t radius = 0; radius <= 6; ++radius) {
    uint64_t next = 0;
    // The scan goes one step past the radius on each side, so refusals are tested along with the
    // numbering. Since next moves on only for cells inside, it ends as the disk's cell count.
    for (int32_t q = -radius - 1; q <= radius + 1; ++q) {
      for (int32_t r = -radius - 1; r <= radius + 1; ++r) {
        uint64_t ordinal = kU64Max;
        const bool inside = lattice::ring(q, r) <= static_cast<uint64_t>(radius);
        ASSERT_EQ(VeloraDB::Impl::axial_disk_ordinal(q, r, radius, &ordinal), inside) << q << "," << r;
        if (inside) {
          EXPECT_EQ(ordinal, next++) << "R=" << radius << " " << q << "," << r;
        }
      }
    }
    uint64_t capacity = 0;
    ASSERT_TRUE(lattice::disk_capacity(radius, &capacity));
    EXPECT_EQ(next, capacity);
  }
}

// The ordinal by its closed form in 128 bits, as an independent check of the
// checked 64-bit arithmetic.
unsigned __int128 WideOrdinal(int64_t q, int64_t r, int64_t radius) {
  using u128 = unsigned __int128;
  const u128 R = static_cast<u128>(radius);
  // Columns -R .. min(q - 1, 0) hold R + 1, R + 2, ... cells.
  const u128 left = static_cast<u128>(std::min<int64_t>(q + radius, radius + 1));
  // For R = 2 and q = 1, left is 3 and the columns -2, -1 and 0 hold 3 * 3 + 3 = 12 cells, which
  // is 3 + 4 + 5. The guard keeps left - 1 from wrapping when left is 0.
  u128 before = left * (R + 1) + (left > 0 ? left * (left - 1) / 2 : 0);
  // Columns 1 .. q - 1 hold 2R, 2R - 1, ... cells.
  if (q > 1) {
    const u128 p = static_cast<u128>(q - 1);
    before += p * (2 * R + 1) - p * (p + 1) / 2;
  }
  // Columns with negative q start above -R, because q + r may not drop below -R: for R = 2 the
  // column q = -1 starts at r = -1.
  const int64_t r_min = std::max(-radius, -radius - q);
  return before + static_cast<u128>(r - r_min);
}

TEST(DiskOrdinalTest, LargeRadiiAreExactOrRefused) {
  struct Case {
    int32_t q, r;
    uint32_t radius;
  };
  // The oracle agrees with a plain count on small disks.
  for (int64_t radius = 0; radius <= 4; ++radius) {
    uint64_t expected = 0;
    for (int64_t q = -radius; q <= radius; ++q) {
      for (int64_t r = -radius; r <= radius; ++r) {
        if (lattice::ring(q, r) <= static_cast<uint64_t>(radius)) {
          ASSERT_EQ(WideOrdinal(q, r, radius), expected++);
        }
      }
    }
  }
  // At radius 2^32 - 1 the disk has more cells than 64 bits can number, but the columns up to the
  // int32 minimum still fit. The ordinal is therefore refused for the centre and for q at its
  // maximum, and accepted for q at its minimum.
  const Case cases[] = {
      {0, 0, 256},        {5, -7, 256},        {0, 0, 2000000000},      {2000000000, 0, 2000000000},
      {-2000000000, 0, 2000000000}, {kI32Min, 0, kU32Max}, {kI32Min, kI32Max, kU32Max}, {0, 0, kU32Max},
      {kI32Max, 0, kU32Max},        {kI32Max, kI32Min, kU32Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.q, c.r, c.radius)));
    const unsigned __int128 wide = WideOrdinal(c.q, c.r, c.radius);
    uint64_t ordinal = 7;
    const bool fits = wide <= kU64Max;
    ASSERT_EQ(VeloraDB::Impl::axial_disk_ordinal(c.q, c.r, c.radius, &ordinal), fits);
    EXPECT_EQ(ordinal, fits ? static_cast<uint64_t>(wide) : 7u);
  }
  // The centre of a disk of radius R is cell 3R(R+1)/2, the last cell (R, 0)
  // is capacity - 1.
  for (uint64_t radius : {1ull, 2ull, 256ull, 1000000ull, 2000000000ull}) {
    uint64_t centre = 0, last = 0, capacity = 0;
    ASSERT_TRUE(VeloraDB::Impl::axial_disk_ordinal(0, 0, uint32_t(radius), &centre));
    ASSERT_TRUE(VeloraDB::Impl::axial_disk_ordinal(int32_t(radius), 0, uint32_t(radius), &last));
    ASSERT_TRUE(lattice::disk_capacity(radius, &capacity));
    EXPECT_EQ(centre, 3 * radius * (radius + 1) / 2);
    EXPECT_EQ(last, capacity - 1);
  }
}

TEST(PhysicalOrdinalTest, LayeredOrdinalsAndRefusals) {
  struct Case {
    uint32_t radius_option;
    LatticeCoord coord;
    uint64_t ordinal;     // when message is null
    const char* message;  // expected error text, null for success
  };
  constexpr const char* kOutside = "lattice coord outside physical lattice radius";
  constexpr const char* kLayer = "physical lattice primary requires a non-negative layer";
  constexpr const char* kOverflow = "physical lattice ordinal overflows 64 bits";
  // The ordinal is layer * disk capacity + ordinal within the disk, and a radius option of 0 gives
  // the same result as 256: 1 * 197377 + 98688 = 296065. With radius 1 and layer 2 it is 2 * 7 + 3
  // = 17. On layer 0 a capacity beyond 64 bits does not matter, so (kI32Min, 0) is accepted there
  // and refused on layer 1.
  const Case cases[] = {
      {0, {0, 0, 0}, 98688, nullptr},
      {0, {256, 0, 0}, 197376, nullptr},
      {0, {256, 1, 0}, 0, kOutside},
      {0, {0, 0, 1}, 296065, nullptr},
      {256, {0, 0, 1}, 296065, nullptr},
      {1, {0, 0, 2}, 17, nullptr},
      {0, {0, 0, -1}, 0, kLayer},
      {0, {999, 0, -1}, 0, kLayer},  // the layer is checked first
      {0, {0, 0, kI32Max}, uint64_t(kI32Max) * 197377 + 98688, nullptr},
      {1u << 20, {0, 0, kI32Max}, 0, kOverflow},
      {kU32Max, {kI32Min, kI32Min, 0}, 0, kOutside},
      {kU32Max, {kI32Max, 0, 0}, 0, kOverflow},
      {kU32Max, {kI32Min, 0, 0}, static_cast<uint64_t>(WideOrdinal(kI32Min, 0, kU32Max)), nullptr},
      {kU32Max, {kI32Min, 0, 1}, 0, kOverflow},  // the layer size itself overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.radius_option, c.coord.q, c.coord.r, c.coord.layer)));
    VeloraDB db;
    auto* impl = internal_state(db);
    impl->options.physical_lattice_radius = c.radius_option;
    uint64_t ordinal = 12345;
    const Status s = impl->physical_absolute_ordinal_unlocked(c.coord, &ordinal);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(ordinal, c.ordinal);
    } else {
      EXPECT_TRUE(s.is(StatusCode::invalid_argument));
      EXPECT_EQ(s.message, c.message);
      EXPECT_EQ(ordinal, 12345u);
    }
  }
}

// ----------------------------------------------------------- dense index ----

using CellView = std::tuple<int32_t, int32_t, int32_t, uint32_t, std::vector<uint32_t>>;

std::set<CellView> CellSet(const VeloraDB::Impl& impl) {
  std::set<CellView> cells;
  for (const auto& c : impl.dense_lattice_cells) {
    // Bonds are left out, and the set drops the order of the cells, since an index grown write by
    // write may hold them in another order than a rebuilt one.
    cells.insert({c.q, c.r, c.layer, c.node_id, std::vector<uint32_t>(c.neighbors, c.neighbors + 6)});
  }
  return cells;
}

// Every filled slot is mirrored in the neighbour's opposite slot, and the
// node-to-cell map names each cell's own position.
void ExpectLinkedBothWays(const VeloraDB::Impl& impl) {
  // Equal sizes, together with the lookup of each cell's own position below, make the map and the
  // cell list match one to one, with no leftover entry for a node that has no cell.
  ASSERT_EQ(impl.dense_cell_by_node.size(), impl.dense_lattice_cells.size());
  for (size_t i = 0; i < impl.dense_lattice_cells.size(); ++i) {
    const auto& cell = impl.dense_lattice_cells[i];
    EXPECT_EQ(impl.dense_cell_by_node.at(cell.node_id), i);
    for (int dir = 0; dir < 6; ++dir) {
      if (cell.neighbors[dir] == kNoNeighbor) continue;
      const auto& other = impl.dense_lattice_cells[impl.dense_cell_by_node.at(cell.neighbors[dir])];
      EXPECT_EQ(other.neighbors[(dir + 3) % 6], cell.node_id) << "node " << cell.node_id << " dir " << dir;
      EXPECT_EQ(lattice::distance({cell.q, cell.r, 0}, {other.q, other.r, 0}), 1u);
      EXPECT_EQ(other.layer, cell.layer);
    }
  }
}

VeloraDB::Impl* OpenInMemory(VeloraDB& db, bool lattice_storage) {
  auto* impl = internal_state(db);
  impl->options.dimension = 2;
  impl->options.physical_lattice_storage = lattice_storage;
  impl->rebuild_indexes();
  return impl;
}

TEST(DenseIndexTest, RebuildSortsByLayerRingQRAndCollectsBonds) {
  VeloraDB db;
  auto* impl = OpenInMemory(db, true);
  Writer w(impl);
  const LatticeCoord coords[] = {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, -1, 0}, {-2, 0, 0}, {-1, 0, 0}, {0, 0, -1}};
  for (uint32_t id = 0; id < 7; ++id) w.PutNode(MakeNode(id, {1, 0}, coords[id]));
  w.PutNode(MakeNode(7, {1, 0}));  // no coordinate, no cell
  w.PutEdge(MakeEdge(0, 1, 0, BondType::sigma));
  w.PutEdge(MakeEdge(1, 1, 1, BondType::defect));  // self-loop bond, listed twice
  w.PutEdge(MakeEdge(2, 1, 3));                    // not a bond
  w.PutEdge(MakeEdge(3, 2, 1, BondType::van_der_waals));
  w.PutEdge(MakeEdge(4, 1, 6, BondType::pi));
  w.Delete(6);  // its bond 4 becomes invisible; cell (0,0,-1) goes at the rebuild
  impl->rebuild_dense_lattice_index_unlocked(impl->current_snapshot());

  std::vector<uint32_t> order;
  for (const auto& cell : impl->dense_lattice_cells) order.push_back(cell.node_id);
  // (0,0,0), then ring 1 by q: (-1,0), (0,-1), (1,0), then ring 2 (-2,0), then layer 1.
  EXPECT_THAT(order, ElementsAre(1u, 5u, 3u, 0u, 4u, 2u));
  ExpectLinkedBothWays(*impl);

  // Slots follow the direction order: slot 0 is (1,0) with node 0, slot 2 is (0,-1) with node 3
  // and slot 3 is (-1,0) with node 5. The bonds leave out plain edge 2 and invisible bond 4, and
  // list self-loop 1 once.
  const auto& centre = impl->dense_lattice_cells[impl->dense_cell_by_node.at(1)];
  EXPECT_THAT(centre.neighbors, ElementsAre(0u, kNoNeighbor, 3u, 5u, kNoNeighbor, kNoNeighbor));
  EXPECT_THAT(centre.bonds, ElementsAre(0u, 1u, 3u));
  EXPECT_THAT(impl->dense_lattice_cells[impl->dense_cell_by_node.at(2)].bonds, ElementsAre(3u));

  impl->options.physical_lattice_storage = false;
  impl->rebuild_dense_lattice_index_unlocked(impl->current_snapshot());
  EXPECT_THAT(impl->dense_lattice_cells, IsEmpty());
  EXPECT_THAT(impl->dense_cell_by_node, IsEmpty());
}

TEST(DenseIndexTest, IncrementalCellsMatchAFullRebuild) {
  VeloraDB db;
  auto* impl = OpenInMemory(db, true);
  Writer w(impl);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> axis(-3, 3), layer(0, 1);
  uint32_t id = 0;
  while (id < 40) {
    const LatticeCoord coord{axis(rng), axis(rng), layer(rng)};
    // An occupied cell is skipped without using up an id, so the ids run from 0 to 39. The range
    // holds 7 * 7 * 2 = 98 cells, enough for the loop to end.
    if (impl->coordinate_map.count(coord) != 0) continue;
    w.PutNode(MakeNode(id++, {1, 0}, coord));
  }
  // A repeated apply of a placed node adds no second cell.
  impl->apply_committed_node(impl->nodes[0]);
  ASSERT_EQ(impl->dense_lattice_cells.size(), 40u);
  ExpectLinkedBothWays(*impl);

  const auto incremental = CellSet(*impl);
  impl->rebuild_dense_lattice_index_unlocked(impl->current_snapshot());
  EXPECT_EQ(CellSet(*impl), incremental);

  // Applied with lattice storage off, a node gets no cell.
  impl->options.physical_lattice_storage = false;
  w.PutNode(MakeNode(id, {1, 0}, LatticeCoord{9, 9, 0}));
  EXPECT_EQ(impl->dense_cell_by_node.count(id), 0u);
}

TEST(DenseIndexTest, CellsAtTheInt32EdgeLinkWithoutWrapping) {
  VeloraDB db;
  auto* impl = OpenInMemory(db, true);
  Writer w(impl);
  w.PutNode(MakeNode(0, {1, 0}, LatticeCoord{kI32Max, kI32Min, 0}));
  w.PutNode(MakeNode(1, {1, 0}, LatticeCoord{kI32Max - 1, kI32Min, 0}));
  // Would be the wrapped neighbour of node 0 in direction 0 if q overflowed.
  w.PutNode(MakeNode(2, {1, 0}, LatticeCoord{kI32Min, kI32Min, 0}));
  const auto& corner = impl->dense_lattice_cells[impl->dense_cell_by_node.at(0)];
  EXPECT_THAT(corner.neighbors, ElementsAre(kNoNeighbor, kNoNeighbor, kNoNeighbor, 1u, kNoNeighbor, kNoNeighbor));
  ExpectLinkedBothWays(*impl);
  const auto incremental = CellSet(*impl);
  impl->rebuild_dense_lattice_index_unlocked(impl->current_snapshot());
  EXPECT_EQ(CellSet(*impl), incremental);
  EXPECT_THAT(db.lattice_neighbors(0, 5), ElementsAre(1u));
  EXPECT_THAT(db.lattice_neighbors(2, 5), IsEmpty());
}

// ------------------------------------------------------ neighbour walk ----

// Cells on layer 0: A(0,0) B(1,0) C(2,0) F(1,-1), a triangle A-B-F plus C;
// D(0,0) on layer 1 above A; E far away. Bonds: A-D (across layers), a
// self-loop on A, B-C; a plain edge A->E.
struct WalkFixture {
  enum : uint32_t { A, B, C, D, E, F };
  VeloraDB db;
  VeloraDB::Impl* impl;
  uint64_t before_bc = 0;

  explicit WalkFixture(bool lattice_storage) : impl(OpenInMemory(db, lattice_storage)) {
    Writer w(impl);
    const LatticeCoord coords[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 1}, {5, 5, 0}, {1, -1, 0}};
    for (uint32_t id = A; id <= F; ++id) w.PutNode(MakeNode(id, {1, 0}, coords[id]));
    w.PutEdge(MakeEdge(0, A, D, BondType::van_der_waals));
    w.PutEdge(MakeEdge(1, A, A, BondType::sigma));
    // Taken after the two bonds on A and before the B-C bond, so reads at this snapshot see the
    // first two edges but not the last two.
    before_bc = impl->current_snapshot();
    // Stored from C to B, so finding C from B later shows that bonds are followed against their
    // direction too.
    w.PutEdge(MakeEdge(2, C, B, BondType::sigma));
    w.PutEdge(MakeEdge(3, A, E));
  }
};

TEST(LatticeNeighborsTest, DenseModeFollowsOccupiedCells) {
  WalkFixture f(true);
  ASSERT_FALSE(f.impl->dense_lattice_cells.empty());
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 1), ElementsAre(f.B, f.F));
  // C is two hops away and F one, yet C comes first: the result is in id order and not in order of
  // distance.
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 2), ElementsAre(f.B, f.C, f.F));
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 50), ElementsAre(f.B, f.C, f.F));  // never A, never layer 1
  EXPECT_THAT(f.db.lattice_neighbors(f.D, 3), IsEmpty());
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 0), IsEmpty());
  EXPECT_THAT(f.db.lattice_neighbors(99, 3), IsEmpty());

  Writer(f.impl).Delete(f.B);
  // B was the only way from A to C, since F at (1,-1) does not touch (2,0), so deleting B cuts off
  // C as well.
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 2), ElementsAre(f.F));
  EXPECT_THAT(f.db.lattice_neighbors(f.B, 2), IsEmpty());
  // An older snapshot sees B only while its cell is in place; the rebuild
  // that follows a delete drops it.
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 2, f.before_bc), ElementsAre(f.B, f.C, f.F));
  f.impl->rebuild_dense_lattice_index_unlocked(f.impl->current_snapshot());
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 2, f.before_bc), ElementsAre(f.F));
}

TEST(LatticeNeighborsTest, BondModeFollowsVisibleLatticeBonds) {
  WalkFixture f(false);
  ASSERT_TRUE(f.impl->dense_lattice_cells.empty());
  // B and F touch A, but occupied cells play no part in this mode. D is reached through the bond
  // across layers, edge 3 to E is no lattice bond, and the self-loop does not return A.
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 1), ElementsAre(f.D));  // not itself, not E
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 9), ElementsAre(f.D));
  EXPECT_THAT(f.db.lattice_neighbors(f.B, 1), ElementsAre(f.C));
  EXPECT_THAT(f.db.lattice_neighbors(f.B, 1, f.before_bc), IsEmpty());
  EXPECT_THAT(f.db.lattice_neighbors(f.D, 1, kLatestSnapshot), ElementsAre(f.A));
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 0), IsEmpty());

  Writer(f.impl).Delete(f.A);
  EXPECT_THAT(f.db.lattice_neighbors(f.A, 3), IsEmpty());
  EXPECT_THAT(f.db.lattice_neighbors(f.D, 3), IsEmpty());
  // Here the walk reads bonds by snapshot, so a delete does not hide the older view: at before_bc
  // both A and its bond to D are still visible.
  EXPECT_THAT(f.db.lattice_neighbors(f.D, 3, f.before_bc), ElementsAre(f.A));
}

}  // namespace
}  // namespace velora
