// The lattice quality report over small hand-made databases.

#include "server/lattice_quality.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"
#include "tests/temp_dir.h"

namespace velora::server {
namespace {

using test_support::TempDir;

// Checks the JSON report that lattice_quality_json builds from a database's nodes, cells and
// edges. The fixture opens a two-dimensional database in a temporary directory; its helpers store
// nodes and edges there, and a test then compares the report. Some tests compare the whole text,
// which ends with the constant below and its closing brace, while others search for one field. The
// edge cases open a database of their own per case, so that one edge alone decides the ratio.
constexpr const char* kClaim =
    ",\"mathematical_claim\":\"hex distance is optimized as a proxy for semantic-causal-temporal locality\"}";

// The tests fill this by position, as in {{1, 0}, cell(0, 0), ""}, so reordering the fields breaks
// them.
struct PlacedNode {
  std::vector<float> vector;
  std::optional<LatticeCoord> cell;
  std::string valid_from;  // empty: no "valid_from" key
};

class LatticeQualityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    options.physical_lattice_storage = true;
    ASSERT_TRUE(db_.open(dir_.path() / "db", options).ok());
  }

  // Uses EXPECT because the ASSERT macros return without a value, which a function returning an id
  // cannot do. A failed write is therefore reported and the test runs on.
  uint32_t put(const PlacedNode& spec) {
    NodeInput input;
    input.content = "n";
    input.vector = spec.vector;
    input.lattice = spec.cell;
    if (!spec.valid_from.empty()) input.metadata["valid_from"] = spec.valid_from;
    uint32_t id = 0;
    const Status status = db_.put_node(input, &id);
    EXPECT_TRUE(status.ok()) << status.message;
    return id;
  }

  void link(uint32_t from, uint32_t to) {
    EdgeInput edge;
    edge.from = from;
    edge.to = to;
    uint32_t id = 0;
    const Status status = db_.put_edge(edge, &id);
    EXPECT_TRUE(status.ok()) << status.message;
  }

  // Declared before db_, so the database is destroyed first, while its directory object still
  // exists.
  TempDir dir_;
  VeloraDB db_;
};

LatticeCoord cell(int32_t q, int32_t r, int32_t layer = 0) { return LatticeCoord{q, r, layer}; }

TEST_F(LatticeQualityTest, EmptyDatabase) {
  // Without pairs or edges there is nothing to divide by, and the ratios read 0.
  EXPECT_EQ(lattice_quality_json(db_),
            std::string("{\"node_count\":0,\"neighbor_pairs\":0,\"local_coherence\":0,\"causal_locality\":0,"
                        "\"temporal_consistency\":0") +
                kClaim);
}

TEST_F(LatticeQualityTest, NeighbourPairsAreCountedOnceWithTheirSimilarity) {
  put({{1, 0}, cell(0, 0), ""});
  put({{1, 0}, cell(1, 0), ""});   // equal vector: +1
  put({{-1, 0}, cell(0, 1), ""});  // neighbour of both: -1 and -1
  put({{0, 0}, cell(5, 5), ""});   // zero vector, no neighbour
  // Three touching pairs score 1, -1 and -1: the sum -1 over 3 gives -0.333333.
  EXPECT_EQ(lattice_quality_json(db_),
            std::string("{\"node_count\":4,\"neighbor_pairs\":3,\"local_coherence\":-0.333333,"
                        "\"causal_locality\":0,\"temporal_consistency\":0") +
                kClaim);
}

TEST_F(LatticeQualityTest, ZeroVectorCountsAsAPairWithNoSimilarity) {
  put({{1, 0}, cell(0, 0), ""});
  put({{0, 0}, cell(1, 0), ""});
  // The trailing comma matters: without it, 0 would also match a value such as 0.5.
  EXPECT_NE(lattice_quality_json(db_).find("\"neighbor_pairs\":1,\"local_coherence\":0,"), std::string::npos);
}

TEST_F(LatticeQualityTest, ValidityPeriodsMatchOnYearAndMonth) {
  put({{1, 0}, cell(0, 0), "2024-05-01T00:00:00Z"});
  put({{1, 0}, cell(1, 0), "2024-05-31T00:00:00Z"});   // matches the first
  put({{1, 0}, cell(-1, 0), "2024-06-01T00:00:00Z"});  // dated, no match
  put({{1, 0}, cell(0, -1), ""});                      // neighbour of the first, not dated
  put({{1, 0}, cell(9, 9), "2024"});
  put({{1, 0}, cell(10, 9), "2024-05-01"});            // a short value compares whole
  // Three neighbour pairs have dates on both sides and one matches: 1/3. Counting the two pairs
  // with the undated node would give 1/5.
  EXPECT_NE(lattice_quality_json(db_).find("\"temporal_consistency\":0.333333,"), std::string::npos)
      << lattice_quality_json(db_);
}

TEST(LatticeQualityEdges, LocalEdgesJoinCellsAtMostTwoApartOnOneLayer) {
  struct Case {
    std::optional<LatticeCoord> from;
    std::optional<LatticeCoord> to;
    const char* causal_locality;
  };
  // The last case guards against overflow: the q difference is 4294967294, which wraps to -2 in 32
  // bits and would pass as distance 2.
  const Case cases[] = {
      {cell(0, 0), cell(2, 0), "1"},
      {cell(0, 0), cell(1, 1), "1"},   // distance 2 along the q+r axis
      {cell(0, 0), cell(3, 0), "0"},
      {cell(0, 0), cell(2, -3), "0"},  // |dr| = 3
      {cell(0, 0), cell(0, 0, 1), "0"},
      {cell(0, 0), std::nullopt, "0"},  // not placed: no divisor
      {cell(-2147483647, 0), cell(2147483647, 0), "0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    VeloraDB db;
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    ASSERT_TRUE(db.open(dir.path() / "db", options).ok());
    NodeInput a;
    a.vector = {1, 0};
    a.lattice = c.from;
    NodeInput b = a;
    b.lattice = c.to;
    EdgeInput edge;
    ASSERT_TRUE(db.put_node(a, &edge.from).ok());
    ASSERT_TRUE(db.put_node(b, &edge.to).ok());
    uint32_t id = 0;
    ASSERT_TRUE(db.put_edge(edge, &id).ok());
    const std::string report = lattice_quality_json(db);
    EXPECT_NE(report.find(std::string("\"causal_locality\":") + c.causal_locality + ","), std::string::npos)
        << report;
  }
}

// Ten nodes are live but their ids spread over sixty, so a scan that ends at the live count or at
// the first missing id would lose records.
TEST_F(LatticeQualityTest, ScansReachIdsBeyondALongRunOfDeletedRecords) {
  const uint32_t a = put({{1, 0}, cell(0, 0), ""});
  const uint32_t b = put({{1, 0}, cell(1, 0), ""});
  // Fifty nodes, each with an edge from a; deleting them hides the edges too
  // and leaves a run of fifty missing node ids and fifty missing edge ids.
  BatchInput doomed;
  NodeInput unplaced;
  unplaced.vector = {0, 1};
  doomed.nodes.assign(50, unplaced);
  BatchResult created;
  ASSERT_TRUE(db_.put_batch(doomed, &created).ok());
  for (const uint32_t id : created.node_ids) link(a, id);
  BatchInput deletions;
  // Copied before the next call, which reuses created for its own result.
  deletions.deletions = created.node_ids;
  ASSERT_TRUE(db_.put_batch(deletions, &created).ok());
  // Live records past the gap.
  link(a, b);
  // Without cells these add to node_count only; a and b stay the one neighbour pair.
  for (int i = 0; i < 8; ++i) put({{0, 1}, std::nullopt, ""});

  EXPECT_EQ(db_.node_count(), 10u);
  EXPECT_EQ(db_.edge_count(), 1u);
  EXPECT_EQ(lattice_quality_json(db_),
            std::string("{\"node_count\":10,\"neighbor_pairs\":1,\"local_coherence\":1,\"causal_locality\":1,"
                        "\"temporal_consistency\":0") +
                kClaim);
}

}  // namespace
}  // namespace velora::server
