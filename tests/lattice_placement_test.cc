// Batch lattice placement: the hexagonal spiral numbering and the batches
// assign_lattice_batch builds for put_batch.
#include "storage/lattice_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "storage/db.h"

namespace velora {
namespace {

using ::testing::IsEmpty;

// Checks that hex_spiral_coord numbers cells ring by ring and that assign_lattice_batch turns a
// list of nodes into cells, ids and a chain of edges. The spiral tests come first, and later tests
// use hex_spiral_coord as the expected answer. Placement tests build input with Node and Options,
// run it through Place and compare the nodes and edges that come back. The last group passes
// placed batches through CheckBatchRules, which restates the batch checks locally, so no database
// is opened.
int64_t hex_ring(const LatticeCoord& c) {
  const int64_t q = c.q, r = c.r;
  return std::max({std::llabs(q), std::llabs(r), std::llabs(q + r)});
}

// Two cells touch when their axial difference has hex length 1, so (1,0) and (1,-1) do, while
// (0,1) and (2,0) differ by 2 and -1 and do not. A cell is not its own neighbour, since that
// length is 0. Subtracting in 64 bits keeps coordinates at opposite int32 ends from overflowing.
bool hex_neighbors(const LatticeCoord& a, const LatticeCoord& b) {
  const int64_t dq = int64_t{b.q} - a.q, dr = int64_t{b.r} - a.r;
  return a.layer == b.layer && std::max({std::llabs(dq), std::llabs(dr), std::llabs(dq + dr)}) == 1;
}

std::tuple<int32_t, int32_t, int32_t> as_tuple(const LatticeCoord& c) { return {c.q, c.r, c.layer}; }

// ------------------------------------------------------------- spiral ----

TEST(HexSpiralTest, IndicesToCells) {
  struct Case {
    uint32_t index;
    int32_t q, r;
  };
  // Rings 0 to 2 are covered nearly cell by cell, then the first and last index of ring 3 and the
  // first of ring 4. Ring 2 runs from index 7 at (2,0) to index 18 at (1,1), so 19 has to jump out
  // to (3,0).
  const Case cases[] = {
      {0, 0, 0},   {1, 1, 0},   {2, 1, -1},  {3, 0, -1},  {4, -1, 0}, {5, -1, 1}, {6, 0, 1},
      {7, 2, 0},   {8, 2, -1},  {9, 2, -2},  {10, 1, -2}, {11, 0, -2}, {12, -1, -1}, {13, -2, 0},
      {15, -2, 2}, {17, 0, 2},  {18, 1, 1},  {19, 3, 0},  {36, 2, 1},  {37, 4, 0},
  };
  for (const Case& c : cases) {
    const LatticeCoord got = hex_spiral_coord(c.index, 5);
    EXPECT_EQ(as_tuple(got), std::make_tuple(c.q, c.r, 5)) << "index " << c.index;
  }
}

TEST(HexSpiralTest, LayerIsPassedThrough) {
  EXPECT_EQ(as_tuple(hex_spiral_coord(0, -3)), std::make_tuple(0, 0, -3));
  EXPECT_EQ(as_tuple(hex_spiral_coord(19, std::numeric_limits<int32_t>::min())),
            std::make_tuple(3, 0, std::numeric_limits<int32_t>::min()));
  EXPECT_EQ(as_tuple(hex_spiral_coord(4, std::numeric_limits<int32_t>::max())),
            std::make_tuple(-1, 0, std::numeric_limits<int32_t>::max()));
}

// Ring k holds exactly its 6k indices, each at hex distance k, all distinct,
// walked cell by cell from (k, 0) to (k-1, 1); only the step from a ring's
// last cell to the next ring's first is not a neighbour step.
TEST(HexSpiralTest, RingsAreWalkedCellByCell) {
  constexpr uint32_t kRings = 60;
  std::set<std::tuple<int32_t, int32_t, int32_t>> seen;
  std::vector<uint32_t> ring_sizes(kRings + 1, 0);
  // Ring k ends at index 3k(k+1), so 60 rings end at 3 * 60 * 61 = 10980 and, with the centre,
  // 10981 cells are visited.
  const uint32_t last = 3 * kRings * (kRings + 1);
  LatticeCoord previous = hex_spiral_coord(0, 2);
  seen.insert(as_tuple(previous));
  ring_sizes[0] = 1;
  for (uint32_t index = 1; index <= last; ++index) {
    const LatticeCoord cell = hex_spiral_coord(index, 2);
    const int64_t k = hex_ring(cell);
    // This has to stop the test rather than just record a failure, because k is the subscript into
    // ring_sizes, which has kRings + 1 entries.
    ASSERT_LE(k, kRings);
    ++ring_sizes[k];
    EXPECT_TRUE(seen.insert(as_tuple(cell)).second) << "index " << index << " repeats a cell";

    // The rings below k hold 3k(k-1) + 1 cells and numbering starts at 0, so that count is also
    // the first index of ring k: 7 for k = 2 and 19 for k = 3.
    const bool first_of_ring = index == 3 * k * (k - 1) + 1;
    if (first_of_ring) {
      EXPECT_EQ(as_tuple(cell), std::make_tuple(static_cast<int32_t>(k), 0, 2)) << "index " << index;
      EXPECT_EQ(hex_ring(previous), k - 1);
      // Ring 1 is the exception: (0,0) touches (1,0), whereas the step from index 6 at (0,1) to
      // index 7 at (2,0) spans two cells.
      EXPECT_EQ(hex_neighbors(previous, cell), k == 1) << "index " << index;
    } else {
      EXPECT_EQ(hex_ring(previous), k) << "index " << index << " is not in its ring's index range";
      EXPECT_TRUE(hex_neighbors(previous, cell)) << "index " << index - 1 << " -> " << index;
    }
    if (index == 3 * k * (k + 1)) {
      EXPECT_EQ(as_tuple(cell), std::make_tuple(static_cast<int32_t>(k - 1), 1, 2)) << "index " << index;
    }
    previous = cell;
  }
  for (uint32_t k = 1; k <= kRings; ++k) EXPECT_EQ(ring_sizes[k], 6 * k) << "ring " << k;
  // The indices 0 .. 3R(R+1) cover exactly the disk of radius R: 3R(R+1) + 1
  // distinct cells, none beyond ring R.
  EXPECT_EQ(seen.size(), size_t{last} + 1);
}

TEST(HexSpiralTest, LargestIndicesStayOnTheirRing) {
  constexpr uint32_t kLastDefined = 4294802196u;  // 3 * 37836 * 37837, the end of ring 37836
  ASSERT_EQ(uint64_t{kLastDefined}, uint64_t{3} * 37836 * 37837);

  const LatticeCoord last = hex_spiral_coord(kLastDefined, 1);
  EXPECT_EQ(as_tuple(last), std::make_tuple(37835, 1, 1));
  EXPECT_EQ(as_tuple(hex_spiral_coord(kLastDefined - 1, 1)), std::make_tuple(37834, 2, 1));
  EXPECT_EQ(as_tuple(hex_spiral_coord(3 * 37836u * 37835u + 1, 1)), std::make_tuple(37836, 0, 1));
  // Beyond the last defined index: the first cells of the next ring.
  EXPECT_EQ(as_tuple(hex_spiral_coord(kLastDefined + 1, 1)), std::make_tuple(37837, 0, 1));
  // Ring 37837 needs 227022 cells, but only 165099 indices remain after kLastDefined, so uint32_t
  // runs out partway round it. The largest index is therefore checked by ring and adjacency rather
  // than against a known corner.
  const LatticeCoord max = hex_spiral_coord(std::numeric_limits<uint32_t>::max(), 1);
  EXPECT_EQ(hex_ring(max), 37837);
  EXPECT_TRUE(hex_neighbors(hex_spiral_coord(std::numeric_limits<uint32_t>::max() - 1, 1), max));
}

// ---------------------------------------------------------- placement ----

NodeInput Node(uint32_t incident, uint64_t signature = 0, std::string content = "") {
  // No lattice cell is set here, so placement has to choose one. The zeros for incident and
  // signature matter, because zero is the value that the batch defaults replace.
  NodeInput node;
  node.incident = incident;
  node.signature = signature;
  node.content = std::move(content);
  return node;
}

LatticePlacementOptions Options(uint32_t base_id = 100) {
  LatticePlacementOptions options;
  options.base_id = base_id;
  options.layer = 0;
  options.default_incident = 0;
  options.default_signature = 0;
  options.sort_batch = false;
  options.bond_type = BondType::sigma;
  options.weight = 0.8;
  return options;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns a result. A failed placement is therefore reported and the test goes on with
// whatever result holds.
LatticePlacementResult Place(std::vector<NodeInput> nodes, const LatticePlacementOptions& options) {
  LatticePlacementResult result;
  const Status status = assign_lattice_batch(std::move(nodes), options, &result);
  EXPECT_TRUE(status.ok()) << status.message;
  return result;
}

std::vector<std::string> Contents(const LatticePlacementResult& result) {
  std::vector<std::string> out;
  for (const NodeInput& node : result.batch.nodes) out.push_back(node.content);
  return out;
}

TEST(AssignLatticeBatchTest, NullResultIsRefused) {
  const Status status = assign_lattice_batch({Node(1)}, Options(), nullptr);
  EXPECT_TRUE(status.is(StatusCode::invalid_argument));
  EXPECT_EQ(status.message, "placement output cannot be null");
}

TEST(AssignLatticeBatchTest, EmptyAndSingleNodeBatches) {
  LatticePlacementResult result;
  // Stale rows are planted first, since the call must replace what the result held and not append
  // to it.
  result.batch.nodes.push_back(Node(1));
  result.batch.edges.push_back(EdgeInput{});
  result.batch.deletions.push_back(4);
  ASSERT_TRUE(assign_lattice_batch({}, Options(), &result).ok());
  EXPECT_THAT(result.batch.nodes, IsEmpty());
  EXPECT_THAT(result.batch.edges, IsEmpty());
  EXPECT_THAT(result.batch.deletions, IsEmpty());

  LatticePlacementOptions options = Options();
  options.layer = 3;
  result.batch.deletions.push_back(4);
  ASSERT_TRUE(assign_lattice_batch({Node(1)}, options, &result).ok());
  ASSERT_EQ(result.batch.nodes.size(), 1u);
  EXPECT_EQ(as_tuple(*result.batch.nodes[0].lattice), std::make_tuple(0, 0, 3));
  EXPECT_THAT(result.batch.edges, IsEmpty());
  EXPECT_THAT(result.batch.deletions, IsEmpty());
}

TEST(AssignLatticeBatchTest, ChainEdgesJoinConsecutiveIdsAndWeighGroups) {
  LatticePlacementOptions options = Options(40);
  options.bond_type = BondType::pi;
  options.weight = 0.85;
  // Spiral indices 0 to 3 are (0,0), (1,0), (1,-1) and (0,-1), each touching the one before.
  // Geometry gives no reason for a synthetic bond here, so the group changes alone decide.
  const LatticePlacementResult result = Place({Node(7), Node(7), Node(9), Node(9, 3)}, options);

  ASSERT_EQ(result.batch.edges.size(), 3u);
  struct Want {
    BondType bond;
    DefectType defect;
    double weight;
  };
  // Between groups the weight is halved, 0.85 to 0.425. The comparison can be exact because
  // halving a double just lowers its exponent.
  const Want want[] = {
      {BondType::pi, DefectType::none, 0.85},              // same incident and signature
      {BondType::synthetic, DefectType::boundary, 0.425},  // incident changes
      {BondType::synthetic, DefectType::boundary, 0.425},  // signature changes
  };
  for (size_t i = 0; i < 3; ++i) {
    const EdgeInput& edge = result.batch.edges[i];
    EXPECT_EQ(edge.from, 40 + i) << i;
    EXPECT_EQ(edge.to, 41 + i) << i;
    EXPECT_EQ(edge.origin, EdgeOrigin::observed);
    EXPECT_EQ(edge.role, EdgeRole::supports);
    EXPECT_EQ(edge.layer_coupling, LayerCoupling::same_layer);
    EXPECT_THAT(edge.metadata, IsEmpty());
    EXPECT_EQ(edge.bond_type, want[i].bond) << i;
    EXPECT_EQ(edge.defect_type, want[i].defect) << i;
    EXPECT_EQ(edge.confidence, want[i].weight) << i;
    EXPECT_EQ(edge.bond_strength, want[i].weight) << i;
  }
  EXPECT_THAT(result.batch.deletions, IsEmpty());
}

TEST(AssignLatticeBatchTest, DefaultsFillOnlyZeroFieldsAndDecideGroups) {
  LatticePlacementOptions options = Options();
  options.default_incident = 7;
  options.default_signature = 0xABCDEF;
  // Incident 0 takes the default 7 and then belongs with the explicit 7;
  // a signature of its own is kept.
  const LatticePlacementResult result = Place({Node(0), Node(7), Node(7, 5)}, options);
  ASSERT_EQ(result.batch.nodes.size(), 3u);
  EXPECT_EQ(result.batch.nodes[0].incident, 7u);
  EXPECT_EQ(result.batch.nodes[0].signature, 0xABCDEFu);
  EXPECT_EQ(result.batch.nodes[1].signature, 0xABCDEFu);
  EXPECT_EQ(result.batch.nodes[2].signature, 5u);
  // Groups are compared after the defaults are filled in: nodes 0 and 1 both end as incident 7
  // with signature 0xABCDEF, while node 2 differs by its signature 5.
  EXPECT_EQ(result.batch.edges[0].bond_type, BondType::sigma);
  EXPECT_EQ(result.batch.edges[1].bond_type, BondType::synthetic);
}

TEST(AssignLatticeBatchTest, SortingOrdersByEachKeyAndKeepsTies) {
  struct Case {
    const char* what;
    std::vector<NodeInput> nodes;
    std::vector<std::string> order;
  };
  auto flagged = [](std::string content, bool root, bool symptom, bool impact) {
    NodeInput node = Node(1, 1, std::move(content));
    node.is_root = root;
    node.is_symptom = symptom;
    node.is_impact = impact;
    return node;
  };
  // Together the rows pin the key order incident, signature, root, symptom, impact, content. In
  // "root first" the content alone would put plain ahead. A signed comparison would read
  // 0xFFFFFFFF as -1 and sort it first, and signed chars would put the byte 0xC3 ahead of the
  // ASCII letters.
  const Case cases[] = {
      {"incident, unsigned", {Node(0xFFFFFFFFu, 0, "max"), Node(9, 0, "9"), Node(0, 0, "0"), Node(7, 0, "7")},
       {"0", "7", "9", "max"}},
      {"signature, unsigned",
       {Node(1, ~uint64_t{0}, "max"), Node(1, 2, "2"), Node(1, 0, "0")},
       {"0", "2", "max"}},
      {"incident before signature", {Node(2, 1, "b"), Node(1, 9, "a")}, {"a", "b"}},
      {"root first",
       {flagged("plain", false, false, false), flagged("root", true, false, false)},
       {"root", "plain"}},
      {"root before symptom",
       {flagged("symptom", false, true, true), flagged("root", true, false, false)},
       {"root", "symptom"}},
      {"symptom before impact",
       {flagged("impact", false, false, true), flagged("symptom", false, true, false)},
       {"symptom", "impact"}},
      {"impact first", {flagged("b", false, false, false), flagged("c", false, false, true)}, {"c", "b"}},
      {"content bytewise", {Node(1, 1, "b"), Node(1, 1, "\xC3\xA9"), Node(1, 1, "B"), Node(1, 1, "ab")},
       {"B", "ab", "b", "\xC3\xA9"}},
  };
  LatticePlacementOptions options = Options();
  options.sort_batch = true;
  for (const Case& c : cases) {
    EXPECT_EQ(Contents(Place(c.nodes, options)), c.order) << c.what;
  }

  // Equal keys keep their input order; told apart only by a field the sort
  // does not look at.
  std::vector<NodeInput> ties;
  for (int i = 0; i < 40; ++i) {
    // Three interleaved incidents give groups of 14, 13 and 13 equal keys. A stable sort has to
    // return 0, 3, ... 39, then 1, 4, ... 37, then 2, 5, ... 38; with only a few nodes, an
    // unstable sort could keep the ties by luck.
    NodeInput node = Node(static_cast<uint32_t>(i % 3), 0, "same");
    node.metadata["n"] = std::to_string(i);
    ties.push_back(node);
  }
  const LatticePlacementResult sorted = Place(ties, options);
  std::vector<int> seen;
  for (const NodeInput& node : sorted.batch.nodes) seen.push_back(std::stoi(node.metadata.at("n")));
  std::vector<int> expected;
  for (int group = 0; group < 3; ++group)
    for (int i = group; i < 40; i += 3) expected.push_back(i);
  EXPECT_EQ(seen, expected);

  // Without sort_batch the input order stands.
  options.sort_batch = false;
  EXPECT_EQ(Contents(Place({Node(9, 0, "9"), Node(0, 0, "0")}, options)), (std::vector<std::string>{"9", "0"}));
}

TEST(AssignLatticeBatchTest, SortSeesValuesBeforeDefaults) {
  LatticePlacementOptions options = Options();
  options.sort_batch = true;
  options.default_incident = 7;
  const LatticePlacementResult result = Place({Node(9, 0, "9"), Node(0, 0, "0"), Node(7, 0, "7")}, options);
  EXPECT_EQ(Contents(result), (std::vector<std::string>{"0", "7", "9"}));
  // Node "0" moved to the front on its raw incident 0 and came out with 7, so its link to "7"
  // stays inside a group at 0.8, while the link from 7 to 9 is halved to 0.4.
  EXPECT_EQ(result.batch.nodes[0].incident, 7u);
  EXPECT_EQ(result.batch.edges[0].bond_type, BondType::sigma);
  EXPECT_EQ(result.batch.edges[0].confidence, 0.8);
  EXPECT_EQ(result.batch.edges[1].bond_type, BondType::synthetic);
  EXPECT_EQ(result.batch.edges[1].confidence, 0.4);
}

// One group of 40 nodes crosses three ring boundaries (6 -> 7, 18 -> 19,
// 36 -> 37). Those links are two cells apart, so they cannot be sigma bonds;
// the nodes still belong to one group, so the weight stays full.
TEST(AssignLatticeBatchTest, RingBoundaryLinksAreSyntheticInsideOneGroup) {
  LatticePlacementOptions options = Options(10);
  options.layer = 4;
  const LatticePlacementResult result = Place(std::vector<NodeInput>(40, Node(3)), options);
  ASSERT_EQ(result.batch.edges.size(), 39u);
  // These are the first indices of rings 2, 3 and 4, from 3k(k-1) + 1. Index 1 also starts a ring
  // but touches the centre, so its link stays sigma.
  const std::set<uint32_t> boundary_targets = {7, 19, 37};
  for (uint32_t i = 1; i < 40; ++i) {
    EXPECT_EQ(as_tuple(*result.batch.nodes[i].lattice), as_tuple(hex_spiral_coord(i, 4)));
    const EdgeInput& edge = result.batch.edges[i - 1];
    ASSERT_EQ(edge.to, 10 + i);
    if (boundary_targets.count(i) != 0) {
      EXPECT_EQ(edge.bond_type, BondType::synthetic) << "edge to " << i;
      EXPECT_EQ(edge.defect_type, DefectType::boundary) << "edge to " << i;
    } else {
      EXPECT_EQ(edge.bond_type, BondType::sigma) << "edge to " << i;
      EXPECT_EQ(edge.defect_type, DefectType::none) << "edge to " << i;
    }
    EXPECT_EQ(edge.confidence, 0.8) << "edge to " << i;
    EXPECT_EQ(edge.bond_strength, 0.8) << "edge to " << i;
  }
}

TEST(AssignLatticeBatchTest, NodesWithTheirOwnCellUseUpTheirIndex) {
  // With a running count of nodes that lack a cell, node 3 would get index 1 at (1,0). Because the
  // index follows the position in the batch, it gets index 3.
  std::vector<NodeInput> nodes(4, Node(1));
  nodes[1].lattice = LatticeCoord{50, -20, 0};
  nodes[2].lattice = LatticeCoord{0, -1, 0};  // the spiral cell of index 3
  const LatticePlacementResult result = Place(nodes, Options(0));
  ASSERT_EQ(result.batch.nodes.size(), 4u);
  EXPECT_EQ(as_tuple(*result.batch.nodes[0].lattice), std::make_tuple(0, 0, 0));
  EXPECT_EQ(as_tuple(*result.batch.nodes[1].lattice), std::make_tuple(50, -20, 0));
  EXPECT_EQ(as_tuple(*result.batch.nodes[2].lattice), std::make_tuple(0, -1, 0));
  // Index 3 is (0,-1) too: the node at position 3 gets it even though the
  // node before it brought that cell; put_batch is the one to refuse it.
  EXPECT_EQ(as_tuple(*result.batch.nodes[3].lattice), std::make_tuple(0, -1, 0));

  // 0 -> far cell and far cell -> (0,-1): not adjacent; (0,-1) -> (0,-1):
  // the same cell is no neighbour either.
  for (const EdgeInput& edge : result.batch.edges) {
    EXPECT_EQ(edge.bond_type, BondType::synthetic);
    EXPECT_EQ(edge.defect_type, DefectType::boundary);
    EXPECT_EQ(edge.confidence, 0.8);
  }

  // A cell of its own on another layer than the spiral's is no neighbour.
  std::vector<NodeInput> layered(2, Node(1));
  layered[1].lattice = LatticeCoord{1, 0, 1};
  EXPECT_EQ(Place(layered, Options()).batch.edges[0].bond_type, BondType::synthetic);
  // One that does sit next to the previous cell keeps the group's bond.
  layered[1].lattice = LatticeCoord{-1, 1, 0};
  // (-1,1) is the cell of spiral index 5, not of index 1: adjacency is judged from the actual
  // cells and not from consecutive indices.
  EXPECT_EQ(Place(layered, Options()).batch.edges[0].bond_type, BondType::sigma);
}

// ------------------------------------------------ batch bond rules ----

// The checks put_batch makes on a batch's new nodes and edges (no table rows,
// no deletions): every sigma or pi bond joins same-layer hex neighbours.
Status CheckBatchRules(const BatchInput& batch, uint32_t base_id) {
  std::set<std::tuple<int32_t, int32_t, int32_t>> cells;
  for (const NodeInput& node : batch.nodes) {
    if (node.lattice && !cells.insert(as_tuple(*node.lattice)).second)
      return Status(StatusCode::invalid_argument, "duplicate lattice coordinate in batch");
  }
  auto find = [&](uint32_t id) -> const NodeInput* {
    // An id below base_id wraps to a very large offset, so a single comparison refuses both ends:
    // with base 1000, id 999 becomes 4294967295.
    const uint32_t offset = id - base_id;
    return offset < batch.nodes.size() ? &batch.nodes[offset] : nullptr;
  };
  for (const EdgeInput& edge : batch.edges) {
    const NodeInput* from = find(edge.from);
    const NodeInput* to = find(edge.to);
    if (from == nullptr || to == nullptr)
      return Status(StatusCode::constraint_violation, "edge endpoints must exist and be visible");
    // NaN compares false with both bounds and would slip through them, hence the separate isfinite
    // test.
    if (!std::isfinite(edge.confidence) || edge.confidence < 0 || edge.confidence > 1)
      return Status(StatusCode::invalid_argument, "confidence must be between 0 and 1");
    if (!std::isfinite(edge.bond_strength) || edge.bond_strength < 0 || edge.bond_strength > 1)
      return Status(StatusCode::invalid_argument, "bond_strength must be between 0 and 1");
    // Edges that are no lattice bond need no coordinates, but their endpoints and weights have
    // been checked by now. The test depends on synthetic being the last lattice bond in the enum.
    if (edge.bond_type == BondType::none || edge.bond_type > BondType::synthetic) continue;
    if (!from->lattice || !to->lattice)
      return Status(StatusCode::constraint_violation, "lattice bond requires lattice coordinates on both endpoints");
    if ((edge.bond_type == BondType::sigma || edge.bond_type == BondType::pi) &&
        !hex_neighbors(*from->lattice, *to->lattice))
      return Status(StatusCode::constraint_violation, "Sigma/Pi bond requires same-layer hex-neighbor coordinates");
  }
  return Status::Ok();
}

TEST(BatchRulesTest, CheckerRefusesASigmaBondAcrossARing) {
  BatchInput batch;
  batch.nodes = {Node(1), Node(1)};
  // Index 6 is (0,1) and index 7 is (2,0), two cells apart. The weights of 0.5 are in range, so
  // the batch gets as far as the adjacency rule, which proves that the checker can fail.
  batch.nodes[0].lattice = hex_spiral_coord(6, 0);
  batch.nodes[1].lattice = hex_spiral_coord(7, 0);
  EdgeInput edge;
  edge.from = 0;
  edge.to = 1;
  edge.bond_type = BondType::sigma;
  edge.confidence = edge.bond_strength = 0.5;
  batch.edges = {edge};
  EXPECT_EQ(CheckBatchRules(batch, 0).message, "Sigma/Pi bond requires same-layer hex-neighbor coordinates");
}

TEST(BatchRulesTest, PlacedBatchesPassForManySizesAndGroupings) {
  std::mt19937 rng(12345);
  for (BondType bond : {BondType::sigma, BondType::pi}) {
    // The sizes 7, 19, 37, 61 and 127 fill a disk exactly, and the size after each of these adds
    // one link that jumps to a new ring. Even sizes also go through the sort.
    for (uint32_t n : {0u, 1u, 2u, 6u, 7u, 8u, 18u, 19u, 20u, 37u, 38u, 61u, 62u, 127u, 128u, 400u}) {
      for (uint32_t groups : {1u, 3u}) {
        std::vector<NodeInput> nodes;
        for (uint32_t i = 0; i < n; ++i) nodes.push_back(Node(static_cast<uint32_t>(rng() % groups)));
        LatticePlacementOptions options = Options(1000);
        options.bond_type = bond;
        options.sort_batch = (n % 2) == 0;
        options.layer = static_cast<int32_t>(n % 5) - 2;
        options.weight = 1.0;
        const LatticePlacementResult result = Place(nodes, options);
        ASSERT_EQ(result.batch.nodes.size(), n);
        ASSERT_EQ(result.batch.edges.size(), n == 0 ? 0 : n - 1);
        const Status status = CheckBatchRules(result.batch, options.base_id);
        EXPECT_TRUE(status.ok()) << "n=" << n << " groups=" << groups << ": " << status.message;

        // With a single group every link inside a ring keeps the group's bond.
        if (groups == 1) {
          size_t bonded = 0;
          for (const EdgeInput& edge : result.batch.edges) bonded += edge.bond_type == bond;
          size_t crossings = 0;  // links from a ring's last cell to the next ring's first
          // Starts at 2 because the link from 0 to 1 changes ring but joins touching cells. For n
          // = 8 there are 7 links: one crossing, from 6 to 7, and 6 that keep the bond.
          for (uint32_t i = 2; i < n; ++i) {
            crossings += hex_ring(hex_spiral_coord(i, 0)) != hex_ring(hex_spiral_coord(i - 1, 0));
          }
          EXPECT_EQ(bonded + crossings, result.batch.edges.size()) << "n=" << n;
        }
      }
    }
  }
}

TEST(BatchRulesTest, BatchesWithOwnCellsPass) {
  // Nodes that bring cells off the spiral (on free cells) still give a batch
  // whose bonds all pass.
  std::vector<NodeInput> nodes(30, Node(2));
  // Positions 3, 7, ... 27 get q values from 103 to 127 on layer 1, while the spiral stays on
  // layer 0, so no cell is used twice. The links into and out of these nodes have to turn
  // synthetic for the check to pass.
  for (size_t i = 3; i < nodes.size(); i += 4) {
    nodes[i].lattice = LatticeCoord{100 + static_cast<int32_t>(i), 0, static_cast<int32_t>(i % 2)};
  }
  const LatticePlacementResult result = Place(nodes, Options(7));
  const Status status = CheckBatchRules(result.batch, 7);
  EXPECT_TRUE(status.ok()) << status.message;
}

}  // namespace
}  // namespace velora
