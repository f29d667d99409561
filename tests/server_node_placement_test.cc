// Server node placement: the spiral cursor and its seed, semantic placement
// and its thresholds, and the writes that retry on the spiral.
#include "server/node_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/node_placement_internal.h"
#include "storage/db.h"
#include "storage/lattice_placement.h"
#include "tests/temp_dir.h"

namespace velora::server {
namespace {

using placement_internal::Anchor;
using placement_internal::anchor_score;
using placement_internal::best_anchor_cell;
using test_support::TempDir;

class PlacementDbTest : public ::testing::Test {
 protected:
  void Open(DBOptions options = {}) {
    if (options.dimension == 0) options.dimension = 2;
    options.sync_wal = false;
    ASSERT_TRUE(db_.open(dir_.path(), options).ok());
  }
  uint32_t Put(std::vector<float> vector, std::optional<LatticeCoord> cell, Metadata metadata = {}) {
    NodeInput input;
    input.content = "n";
    input.vector = std::move(vector);
    input.lattice = cell;
    input.metadata = std::move(metadata);
    uint32_t id = 0;
    const Status s = db_.put_node(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }
  // Nodes at spiral cells 0 .. count-1 in one batch.
  void PutSpiral(uint32_t count) {
    BatchInput batch;
    for (uint32_t i = 0; i < count; ++i) {
      NodeInput input;
      input.content = "s" + std::to_string(i);
      input.vector = {1.0f, 0.0f};
      input.lattice = hex_spiral_coord(i, 0);
      batch.nodes.push_back(input);
    }
    BatchResult result;
    ASSERT_TRUE(db_.put_batch(batch, &result).ok());
  }
  void Delete(uint32_t first, uint32_t last) {
    BatchInput batch;
    for (uint32_t id = first; id <= last; ++id) batch.deletions.push_back(id);
    BatchResult result;
    ASSERT_TRUE(db_.put_batch(batch, &result).ok());
  }

  TempDir dir_;
  VeloraDB db_;
};

// ------------------------------------------------------ spiral numbers ----

TEST(CoordKeyTest, SignedDecimalsJoinedByColons) {
  EXPECT_EQ(coord_key({-1, 0, 2}), "-1:0:2");
  EXPECT_EQ(coord_key({0, 0, 0}), "0:0:0");
  EXPECT_EQ(coord_key({-2147483647 - 1, 2147483647, -3}), "-2147483648:2147483647:-3");
}

TEST(SpiralIndexTest, InvertsTheSpiralNumbering) {
  for (uint32_t i = 0; i < 20000; ++i) {
    ASSERT_EQ(spiral_index_of(hex_spiral_coord(i, 5)), std::optional<uint32_t>(i)) << i;
  }
  for (const uint32_t i : {100000000u, 4000000000u, 4294967295u}) {
    EXPECT_EQ(spiral_index_of(hex_spiral_coord(i, 0)), std::optional<uint32_t>(i)) << i;
  }
  // Past the 32-bit numbering, and at the far ends of the coordinate range.
  EXPECT_EQ(spiral_index_of({40000, 0, 0}), std::nullopt);
  EXPECT_EQ(spiral_index_of({2147483647, 2147483647, 0}), std::nullopt);
  EXPECT_EQ(spiral_index_of({-2147483647 - 1, 0, 0}), std::nullopt);
}

// ---------------------------------------------------------- the cursor ----

TEST_F(PlacementDbTest, CursorSeedIsPastTheHighestSpiralCellInUse) {
  Open();
  EXPECT_EQ(placement_cursor_seed(db_), 0u);
  PutSpiral(10);
  EXPECT_EQ(placement_cursor_seed(db_), 10u);
  Put({1, 0}, std::nullopt);                     // no cell
  Put({1, 0}, hex_spiral_coord(500, 1));         // another layer
  EXPECT_EQ(placement_cursor_seed(db_), 10u);
  Delete(3, 3);  // a gap below the highest cell changes nothing
  EXPECT_EQ(placement_cursor_seed(db_), 10u);
  Delete(8, 9);  // the highest cells freed
  EXPECT_EQ(placement_cursor_seed(db_), 8u);
  Put({1, 0}, hex_spiral_coord(77, 0));
  EXPECT_EQ(placement_cursor_seed(db_), 78u);
}

// A cursor that points into taken cells (seeded from the live node count
// after deletions) must not make writes fail: taken cells are passed over.
TEST_F(PlacementDbTest, WritesPassOverTakenSpiralCells) {
  Open();
  PutSpiral(1200);
  Delete(0, 1099);  // 100 live nodes, holding spiral cells 1100 .. 1199
  ASSERT_EQ(db_.node_count(), 100u);
  std::atomic<uint32_t> cursor{100};  // more than 1024 taken cells ahead
  NodeInput input;
  input.content = "after deletions";
  input.vector = {0.0f, 1.0f};
  input.lattice = next_free_spiral_cell(db_, cursor, 0);
  uint32_t id = 0;
  const Status s = put_node_with_lattice_retry(db_, input, &id, cursor, 0);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(input.lattice, hex_spiral_coord(100, 0)) << "cell 100 was freed by the deletions";
  for (int i = 0; i < 3; ++i) {
    input.lattice = next_free_spiral_cell(db_, cursor, 0);
    ASSERT_TRUE(put_node_with_lattice_retry(db_, input, &id, cursor, 0).ok());
  }
  EXPECT_EQ(input.lattice, hex_spiral_coord(103, 0));

  // A batch run crossing the taken cells skips them and stays in spiral order.
  cursor = 1098;
  const std::vector<LatticeCoord> cells = free_spiral_cells(db_, cursor, 0, 4);
  const std::vector<LatticeCoord> expected = {hex_spiral_coord(1098, 0), hex_spiral_coord(1099, 0),
                                              hex_spiral_coord(1200, 0), hex_spiral_coord(1201, 0)};
  EXPECT_EQ(cells, expected);
  EXPECT_THAT(free_spiral_cells(db_, cursor, 0, 0), ::testing::IsEmpty());
}

TEST_F(PlacementDbTest, RetryMovesATakenCellAlongTheSpiral) {
  Open();
  PutSpiral(3);
  std::atomic<uint32_t> cursor{0};
  NodeInput input;
  input.content = "x";
  input.vector = {1.0f, 0.0f};
  input.lattice = hex_spiral_coord(1, 0);  // taken
  uint32_t id = 0;
  ASSERT_TRUE(put_node_with_lattice_retry(db_, input, &id, cursor, 0).ok());
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(input.lattice, hex_spiral_coord(3, 0));
  EXPECT_EQ(db_.get_node(3)->lattice, hex_spiral_coord(3, 0));
  EXPECT_EQ(cursor.load(), 4u);
}

TEST_F(PlacementDbTest, FailureUnrelatedToTheCellIsReturnedAfterOneRetry) {
  Open();
  std::atomic<uint32_t> cursor{0};
  NodeInput input;
  input.content = "x";
  input.vector = {1.0f, 0.0f, 0.0f};  // wrong dimension
  input.lattice = hex_spiral_coord(0, 0);
  uint32_t id = 0;
  const Status s = put_node_with_lattice_retry(db_, input, &id, cursor, 0);
  EXPECT_TRUE(s.is(StatusCode::dimension_mismatch)) << s.message;
  EXPECT_EQ(cursor.load(), 1u);
  EXPECT_EQ(db_.node_count(), 0u);
}

TEST_F(PlacementDbTest, RetriesEndWithTheExhaustionMessage) {
  DBOptions options;
  options.physical_lattice_storage = true;
  options.physical_lattice_primary = true;
  options.physical_lattice_radius = 1;  // seven cells
  Open(options);
  std::atomic<uint32_t> cursor{7};  // every spiral cell from here lies outside
  NodeInput input;
  input.content = "x";
  input.vector = {1.0f, 0.0f};
  input.lattice = hex_spiral_coord(cursor.fetch_add(1), 0);
  uint32_t id = 0;
  const Status s = put_node_with_lattice_retry(db_, input, &id, cursor, 0);
  EXPECT_TRUE(s.is(StatusCode::invalid_argument));
  EXPECT_EQ(s.message,
            "lattice placement retry exhausted after initial error: lattice coord outside physical lattice radius");
  EXPECT_EQ(cursor.load(), 8u + kLatticeRetryLimit);

  // Told the lattice's size, the retry starts again from the first cell.
  cursor = 7;
  input.lattice = hex_spiral_coord(cursor.fetch_add(1), 0);
  ASSERT_TRUE(put_node_with_lattice_retry(db_, input, &id, cursor, 7).ok());
  EXPECT_EQ(input.lattice, hex_spiral_coord(0, 0));
}

// ------------------------------------------- a lattice of fixed size ----

DBOptions PrimaryLattice(uint32_t radius) {
  DBOptions options;
  options.lattice_required = true;
  options.physical_lattice_storage = true;
  options.physical_lattice_primary = true;
  options.physical_lattice_radius = radius;
  return options;
}

TEST(SpiralNumbersTest, RestartFromZeroOncePastTheCapacity) {
  std::atomic<uint32_t> cursor{5};
  EXPECT_EQ(take_spiral_numbers(cursor, 7, 3), 5u) << "a run may reach past the end";
  EXPECT_EQ(cursor.load(), 8u);
  EXPECT_EQ(take_spiral_numbers(cursor, 7, 2), 0u);
  EXPECT_EQ(take_spiral_numbers(cursor, 7, 1), 2u);
  cursor = 7;
  EXPECT_EQ(take_spiral_numbers(cursor, 7, 1), 0u) << "exactly at the capacity";
  cursor = 4000000000u;
  EXPECT_EQ(take_spiral_numbers(cursor, 0, 1), 4000000000u) << "no bound: a plain add";
  cursor = 4294967295u;
  EXPECT_EQ(take_spiral_numbers(cursor, 0, 2), 4294967295u);
  EXPECT_EQ(cursor.load(), 1u) << "wraps like any 32-bit counter";
}

TEST(OnLatticeTest, RingsWithinTheCapacity) {
  EXPECT_TRUE(on_lattice({5000, 0, 3}, 0));
  EXPECT_TRUE(on_lattice(hex_spiral_coord(6, 2), 7));
  EXPECT_FALSE(on_lattice(hex_spiral_coord(7, 0), 7));
  EXPECT_FALSE(on_lattice({0, 0, -1}, 7));
  EXPECT_FALSE(on_lattice({2147483647, 0, 0}, 7));
}

// Radius 1: seven cells. Once the cursor has passed them, the free cells
// below it are found again, and only a full lattice refuses.
TEST_F(PlacementDbTest, FreeCellsBelowTheCursorAreFoundUntilNoneIsLeft) {
  Open(PrimaryLattice(1));
  for (const uint32_t i : {0u, 2u, 3u, 6u}) Put({1, 0}, hex_spiral_coord(i, 0));
  std::atomic<uint32_t> cursor{7};
  // The run restarts at 0; its taken cell 0 gives way to the next free one.
  const std::vector<LatticeCoord> run = free_spiral_cells(db_, cursor, 7, 2);
  EXPECT_EQ(run, (std::vector<LatticeCoord>{hex_spiral_coord(4, 0), hex_spiral_coord(1, 0)}));
  for (const LatticeCoord& cell : run) Put({1, 0}, cell);
  EXPECT_THAT(free_spiral_cells(db_, cursor, 7, 2), ::testing::IsEmpty()) << "only one cell is left";

  cursor = 5;
  NodeInput input;
  input.content = "x";
  input.vector = {1.0f, 0.0f};
  input.lattice = hex_spiral_coord(6, 0);  // taken
  uint32_t id = 0;
  ASSERT_TRUE(put_node_with_lattice_retry(db_, input, &id, cursor, 7).ok());
  EXPECT_EQ(input.lattice, hex_spiral_coord(5, 0));
  EXPECT_EQ(next_free_spiral_cell(db_, cursor, 7), std::nullopt);
  input.lattice = hex_spiral_coord(0, 0);
  const Status full = put_node_with_lattice_retry(db_, input, &id, cursor, 7);
  EXPECT_TRUE(full.is(StatusCode::invalid_argument));
  EXPECT_EQ(full.message, kLatticeExhausted);
  EXPECT_EQ(db_.node_count(), 7u);

  // A deleted node's cell is handed out again, wherever the cursor stands.
  Delete(2, 2);  // spiral cell 3
  EXPECT_EQ(next_free_spiral_cell(db_, cursor, 7), hex_spiral_coord(3, 0));
}

// Writers racing for the last cells of a radius-3 lattice (37 cells), with
// the cursor starting past its end: together they fill every cell once, and
// each stops only when no cell is free.
TEST_F(PlacementDbTest, ConcurrentWritersFillTheLatticeExactly) {
  Open(PrimaryLattice(3));
  for (uint32_t i = 0; i < 37; i += 3) Put({1, 0}, hex_spiral_coord(i, 0));  // 13 taken
  std::atomic<uint32_t> cursor{30};
  std::atomic<uint32_t> written{0};
  std::vector<std::string> last_failure(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int attempt = 0; attempt < 100; ++attempt) {
        NodeInput input;
        input.content = "w" + std::to_string(w);
        input.vector = {0.0f, 1.0f};
        input.lattice = next_free_spiral_cell(db_, cursor, 37);
        if (!input.lattice) input.lattice = hex_spiral_coord(0, 0);  // let the retry say it
        uint32_t id = 0;
        const Status s = put_node_with_lattice_retry(db_, input, &id, cursor, 37);
        if (!s.ok()) {
          last_failure[w] = s.message;
          return;
        }
        written.fetch_add(1);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(written.load(), 24u);
  EXPECT_EQ(db_.node_count(), 37u);
  for (const std::string& message : last_failure) EXPECT_EQ(message, kLatticeExhausted);
  for (uint32_t i = 0; i < 37; ++i) EXPECT_TRUE(db_.node_at_cell(hex_spiral_coord(i, 0)).has_value()) << i;
}

TEST_F(PlacementDbTest, SemanticPlacementStaysOnTheLattice) {
  Open(PrimaryLattice(1));
  Put({1.0f, 0.0f}, LatticeCoord{-1, 0, 0});  // on the rim; (-2, 0) would be its first neighbour
  std::atomic<uint32_t> cursor{0};
  const std::optional<LatticeCoord> cell = choose_semantic_causal_temporal_cell(db_, "t", {1.0f, 0.0f}, {}, cursor, 7);
  ASSERT_TRUE(cell.has_value());
  EXPECT_TRUE(on_lattice(*cell, 7)) << coord_key(*cell);
  EXPECT_FALSE(db_.node_at_cell(*cell).has_value());
  EXPECT_EQ(cursor.load(), 0u) << "still a semantic choice";
}

TEST_F(PlacementDbTest, BatchRetryReplacesCellsTakenMeanwhile) {
  Open();
  std::atomic<uint32_t> cursor{0};
  BatchInput batch;
  for (const LatticeCoord& cell : free_spiral_cells(db_, cursor, 0, 3)) {
    NodeInput input;
    input.content = "b";
    input.vector = {1.0f, 0.0f};
    input.lattice = cell;
    batch.nodes.push_back(input);
  }
  Put({0, 1}, hex_spiral_coord(1, 0));  // a concurrent writer got there first
  BatchResult result;
  ASSERT_TRUE(put_batch_with_lattice_retry(db_, batch, &result, cursor, 0).ok());
  ASSERT_EQ(result.node_ids.size(), 3u);
  EXPECT_EQ(db_.get_node(result.node_ids[1])->lattice, hex_spiral_coord(3, 0));

  // A failure that has nothing to do with a taken cell is returned at once.
  batch.nodes[0].vector = {1.0f};
  batch.nodes[0].lattice = hex_spiral_coord(50, 0);
  EXPECT_TRUE(put_batch_with_lattice_retry(db_, batch, &result, cursor, 0).is(StatusCode::dimension_mismatch));
  EXPECT_EQ(cursor.load(), 4u);
}

// ------------------------------------------------- semantic placement ----

TEST_F(PlacementDbTest, EmptyDatabaseFallsBackToTheSpiral) {
  Open();
  std::atomic<uint32_t> cursor{5};
  EXPECT_EQ(choose_semantic_causal_temporal_cell(db_, "t", {1.0f, 0.0f}, {}, cursor, 0), hex_spiral_coord(5, 0));
  EXPECT_EQ(cursor.load(), 6u);
}

TEST_F(PlacementDbTest, SimilarNodePullsTheNewNodeNextToIt) {
  Open();
  Put({1.0f, 0.0f}, LatticeCoord{40, -10, 0});
  Put({1.0f, 0.0f}, std::nullopt);  // similar, but without a cell: never an anchor
  std::atomic<uint32_t> cursor{0};
  const LatticeCoord cell = choose_semantic_causal_temporal_cell(db_, "t", {1.0f, 0.0f}, {}, cursor, 0).value();
  const int64_t dq = cell.q - 40, dr = cell.r + 10;
  EXPECT_EQ(std::max({std::abs(dq), std::abs(dr), std::abs(dq + dr)}), 1);
  EXPECT_EQ(cursor.load(), 0u) << "a semantic choice takes no spiral number";
}

// Whether a stored node with orthogonal vector (semantic part 0) pulls the
// new node next to it, by its metadata alone.
bool PulledNear(const Metadata& mine, const Metadata& stored) {
  TempDir dir;
  VeloraDB db;
  DBOptions options;
  options.dimension = 2;
  options.sync_wal = false;
  EXPECT_TRUE(db.open(dir.path(), options).ok());
  NodeInput input;
  input.content = "stored";
  input.vector = {0.0f, 1.0f};
  input.lattice = LatticeCoord{20, 0, 0};
  input.metadata = stored;
  uint32_t id = 0;
  EXPECT_TRUE(db.put_node(input, &id).ok());
  std::atomic<uint32_t> cursor{0};
  const LatticeCoord cell = choose_semantic_causal_temporal_cell(db, "t", {1.0f, 0.0f}, mine, cursor, 0).value();
  const bool near = cell.q >= 17;
  EXPECT_EQ(cursor.load(), near ? 0u : 1u) << "only the spiral fallback takes a number";
  if (!near) {
    EXPECT_EQ(cell, hex_spiral_coord(0, 0));
  }
  return near;
}

TEST(SemanticPlacementTest, AnchorsByMetadataAgreementAndValidityMonths) {
  struct Case {
    const char* name;
    Metadata mine;
    Metadata stored;
    bool near;
  };
  // Five counted keys shared; placement and validity keys never count.
  const Metadata five = {{"account", "a"}, {"service", "s"}, {"incident", "i"}, {"repo", "r"},
                         {"fact_type", "f"}, {"placement_policy", "semantic"}, {"valid_until", "v"}};
  const std::vector<Case> cases = {
      // 1 of 5 agree: 0.25 * 0.2 is exactly 0.05, which is not above it.
      {"one_of_five_agree", five,
       {{"account", "a"}, {"service", "-"}, {"incident", "-"}, {"repo", "-"}, {"fact_type", "-"},
        {"placement_policy", "semantic"}, {"valid_until", "v"}},
       false},
      {"two_of_five_agree", five,
       {{"account", "a"}, {"service", "s"}, {"incident", "-"}, {"repo", "-"}, {"fact_type", "-"}}, true},
      {"only_source_shared", {{"placement_policy", "semantic"}, {"source", "x"}},
       {{"source", "x"}, {"other", "y"}}, true},
      // Validity alone: 0.1 * 0.6 for the same year and month of valid_from.
      {"valid_from_same_month", {{"valid_from", "2024-05-01T00:00:00Z"}},
       {{"valid_from", "2024-05-30T12:00:00Z"}}, true},
      {"valid_from_next_month", {{"valid_from", "2024-05-01T00:00:00Z"}},
       {{"valid_from", "2024-06-01T00:00:00Z"}}, false},
      {"valid_from_six_bytes", {{"valid_from", "2024-0"}}, {{"valid_from", "2024-0"}}, false},
      // valid_until alone is worth 0.04: not an anchor.
      {"valid_until_only", {{"valid_until", "2024-05-01T00:00:00Z"}},
       {{"valid_until", "2024-05-09T00:00:00Z"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PulledNear(c.mine, c.stored), c.near);
  }
}

TEST(AnchorScoreTest, Weights) {
  EXPECT_DOUBLE_EQ(anchor_score({0, {}, 1.0, 1.0, 1.0}), 1.0);
  EXPECT_EQ(anchor_score({0, {}, 0.0, 0.2, 0.0}), placement_internal::kAnchorThreshold);
  EXPECT_DOUBLE_EQ(anchor_score({0, {}, -1.0, 1.0, 1.0}), -0.3);
}

// ------------------------------------------------------ cell scoring ----

std::function<bool(const LatticeCoord&)> Taken(std::set<std::string> keys) {
  return [keys = std::move(keys)](const LatticeCoord& c) { return keys.count(coord_key(c)) != 0; };
}

Anchor At(int32_t q, int32_t r, double causal, int32_t layer = 0) {
  return Anchor{0, LatticeCoord{q, r, layer}, 0.0, causal, 0.0};
}

TEST(BestAnchorCellTest, CellScoreMustExceedTwoHundredths) {
  // One anchor with causal c: a neighbour cell scores 0.25 c / 2.
  EXPECT_EQ(best_anchor_cell({At(0, 0, 0.16)}, Taken({"0:0:0"})), std::nullopt);  // exactly 0.02
  EXPECT_EQ(best_anchor_cell({At(0, 0, 0.2)}, Taken({"0:0:0"})), std::optional<LatticeCoord>({-1, 0, 0}));
  // Equal scores keep the first cell in (dq, dr) order around the anchor.
  EXPECT_EQ(best_anchor_cell({At(5, 5, 1.0)}, Taken({"5:5:0"})), std::optional<LatticeCoord>({4, 5, 0}));
}

TEST(BestAnchorCellTest, InfluenceReachesFourStepsOnTheSameLayer) {
  // The source anchor's cells are all taken but one, (3, 0); the second
  // anchor, weak and far, adds only when it is within four steps of it.
  std::set<std::string> taken;
  for (int q = -3; q <= 3; ++q) {
    for (int r = -3; r <= 3; ++r) {
      if (std::max({std::abs(q), std::abs(r), std::abs(q + r)}) <= 3 && !(q == 3 && r == 0)) {
        taken.insert(coord_key({q, r, 0}));
      }
    }
  }
  struct Case {
    Anchor other;
    bool contributes;
  };
  const std::vector<Case> cases = {
      {At(7, 0, 0.2), true},      // distance 4: weight 1/5
      {At(8, 0, 0.2), false},     // distance 5
      {At(7, 0, 0.2, 1), false},  // another layer
  };
  for (const Case& c : cases) {
    auto taken_all = taken;
    // Keep the other anchor's own neighbourhood from offering a better cell.
    for (int q = -3; q <= 3; ++q) {
      for (int r = -3; r <= 3; ++r) {
        if (std::max({std::abs(q), std::abs(r), std::abs(q + r)}) <= 3) {
          taken_all.insert(coord_key({c.other.cell.q + q, c.other.cell.r + r, c.other.cell.layer}));
        }
      }
    }
    // Source: causal 0.64 -> 0.16 / 4 = 0.04 at (3, 0), three steps away.
    const auto cell = best_anchor_cell({At(0, 0, 0.64), c.other}, Taken(taken_all));
    ASSERT_EQ(cell, std::optional<LatticeCoord>({3, 0, 0}));
  }
  // The scores themselves: a lone source leaves (3,0) at 0.04; adding an
  // anchor at distance 4 with causal 0.2 adds 0.05 / 5 = 0.01. A cell score of
  // exactly 0.02 does not pass, so shrinking the source to causal 0.32 (0.02)
  // passes only with the contribution.
  for (const Case& c : cases) {
    auto taken_all = taken;
    for (int q = -3; q <= 3; ++q) {
      for (int r = -3; r <= 3; ++r) {
        if (std::max({std::abs(q), std::abs(r), std::abs(q + r)}) <= 3) {
          taken_all.insert(coord_key({c.other.cell.q + q, c.other.cell.r + r, c.other.cell.layer}));
        }
      }
    }
    const auto cell = best_anchor_cell({At(0, 0, 0.32), c.other}, Taken(taken_all));
    EXPECT_EQ(cell.has_value(), c.contributes) << coord_key(c.other.cell);
  }
}

TEST(BestAnchorCellTest, OnlyTheTwentyFourBestAnchorsTakePart) {
  // 24 strong anchors far away on layer 1, then six weak ones on layer 0
  // whose cells alone would win if they took part.
  std::vector<Anchor> anchors;
  std::set<std::string> taken;
  for (int i = 0; i < 24; ++i) {
    anchors.push_back({0, {1000 * (i + 1), 0, 1}, 0.0, 1.0, 0.0});
    for (int q = -3; q <= 3; ++q) {
      for (int r = -3; r <= 3; ++r) taken.insert(coord_key({1000 * (i + 1) + q, r, 1}));
    }
  }
  for (int i = 0; i < 6; ++i) anchors.push_back(At(0, 10 * i, 0.9));
  EXPECT_EQ(best_anchor_cell(anchors, Taken(taken)), std::nullopt);
  anchors.resize(23);
  anchors.push_back(At(0, 0, 0.9));
  taken.insert("0:0:0");
  EXPECT_EQ(best_anchor_cell(anchors, Taken(taken)), std::optional<LatticeCoord>({-1, 0, 0}));
}

TEST(BestAnchorCellTest, SevenAnchorsAroundACellCostACrowdingPenalty) {
  // n anchors share cell (0,0) (causal c each); the only free cell is (1,0) at
  // distance 1: score n * 0.25 c / 2 - 0.025 * max(0, n - 6).
  std::set<std::string> taken;
  for (int q = -3; q <= 3; ++q) {
    for (int r = -3; r <= 3; ++r) {
      if (!(q == 1 && r == 0)) taken.insert(coord_key({q, r, 0}));
    }
  }
  // Seven anchors each worth 0.0035 at the cell: 0.0245 without the penalty,
  // below 0.02 with it; six give 0.021 and pass.
  const auto six_weak = std::vector<Anchor>(6, At(0, 0, 0.028));
  const auto seven_weak = std::vector<Anchor>(7, At(0, 0, 0.028));
  EXPECT_TRUE(best_anchor_cell(six_weak, Taken(taken)).has_value());
  EXPECT_FALSE(best_anchor_cell(seven_weak, Taken(taken)).has_value());
}

TEST(BestAnchorCellTest, CellsFarOutDoNotOverflow) {
  const int32_t max = 2147483647;
  const auto cell = best_anchor_cell({At(max, 0, 1.0)}, Taken({coord_key({max, 0, 0})}));
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->q, max - 1) << "cells past the coordinate range are not offered";
}

}  // namespace
}  // namespace velora::server
