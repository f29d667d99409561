// A batch of ready rows: placed and committed exactly as the same nodes given
// as NodeInputs through assign_lattice_batch and put_batch, byte for byte in
// the log, with the same checks, and nothing left behind when it fails.
#include "storage/file_names.h"
#include "storage/row_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/lattice_placement.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::ReadFile;
using test_support::TempDir;

// The tests send the same random nodes down two paths and compare the outcome. One path places
// NodeInputs with assign_lattice_batch and commits them with put_batch; the other turns them into
// rows, places those in place with assign_lattice_rows and commits them with put_row_batch.
// Placement has to come first, since it fixes the node order and adds the chain edges that the
// commit then stores. Generators use fixed seeds, so a failing batch can be reproduced.
constexpr uint32_t kDimension = 4;

// The length runs from 0 to max inclusive, so empty strings occur. Bytes are drawn as int because
// the standard distribution is not defined for char types.
std::string RandomBytes(std::mt19937& rng, size_t max) {
  std::string bytes(std::uniform_int_distribution<size_t>(0, max)(rng), '\0');
  for (char& c : bytes) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
  return bytes;
}

// Nodes whose placement keys often tie (few incidents, signatures and
// contents, zero for the defaults), some bringing their own cell far off the
// spiral, with metadata, empty content and bytes of every value.
std::vector<NodeInput> RandomNodes(std::mt19937& rng, int count) {
  std::vector<NodeInput> nodes;
  for (int i = 0; i < count; ++i) {
    NodeInput node;
    node.content = rng() % 3 == 0 ? std::string("same") : RandomBytes(rng, 40);
    node.vector.resize(kDimension);
    for (float& x : node.vector) x = std::normal_distribution<float>(0.0F, 3.0F)(rng);
    // Signatures 0 to 3 and incidents 0 to 2 make ties common, and a zero is what the placement
    // defaults replace.
    node.signature = rng() % 4;
    node.incident = rng() % 3;
    node.is_root = rng() % 5 == 0;
    node.is_symptom = rng() % 5 == 0;
    node.is_impact = rng() % 5 == 0;
    node.defect_type = rng() % 7 == 0 ? DefectType::boundary : DefectType::none;
    // Nodes carry zero, one or two entries in turn; a key drawn twice leaves just one.
    for (int m = 0; m < i % 3; ++m) node.metadata[RandomBytes(rng, 6)] = RandomBytes(rng, 9);
    // Applies to i = 5, 22, 39 and so on. Node 5 gets (100005, -5, 0), and since the first
    // coordinate grows with i, no two of these cells collide.
    if (i % 17 == 5) node.lattice = LatticeCoord{100000 + i, -i, 0};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Copies the nodes and leaves them untouched, so a test can build the same rows again after a
// commit has consumed them. Edges start empty: assign_lattice_rows or the caller fills them.
RowBatch RowsOf(const std::vector<NodeInput>& nodes) {
  RowBatch batch;
  for (const NodeInput& node : nodes) batch.nodes.emplace_back(node, 0, 0);
  return batch;
}

// base_id must be the id the first node of the batch will receive, because the chain edges are
// written with final ids. The defaults 9 and 77 lie outside the ranges RandomNodes draws from, so
// a filled-in value cannot pass for a drawn one.
LatticePlacementOptions Placement(uint32_t base_id) {
  LatticePlacementOptions options;
  options.base_id = base_id;
  options.default_incident = 9;
  options.default_signature = 77;
  return options;
}

// A database holding a few nodes and an edge, so the batch's ids, versions
// and transaction id do not start at zero.
void OpenWithHistory(VeloraDB* db, const std::filesystem::path& dir) {
  DBOptions options;
  options.dimension = kDimension;
  ASSERT_TRUE(db->open(dir, options).ok());
  // Three nodes and one edge are the baseline that the counts in FailureStoresNothing start from.
  uint32_t ids[3];
  for (uint32_t& id : ids) {
    NodeInput input;
    input.content = "earlier";
    input.vector.assign(kDimension, 0.5F);
    ASSERT_TRUE(db->put_node(input, &id).ok());
  }
  EdgeInput edge;
  edge.from = ids[0];
  edge.to = ids[2];
  uint32_t edge_id = 0;
  ASSERT_TRUE(db->put_edge(edge, &edge_id).ok());
}

TEST(RowBatchTest, PlacementMatchesInputPlacement) {
  std::mt19937 rng(21);
  // Counts 0 and 1 cover batches with no neighbour to chain to.
  for (const int count : {0, 1, 2, 40, 500}) {
    for (const bool sort : {true, false}) {
      const std::vector<NodeInput> nodes = RandomNodes(rng, count);
      LatticePlacementOptions options = Placement(12);
      options.sort_batch = sort;
      LatticePlacementResult placed;
      ASSERT_TRUE(assign_lattice_batch(nodes, options, &placed).ok());
      RowBatch rows = RowsOf(nodes);
      assign_lattice_rows(&rows, options);

      ASSERT_EQ(rows.nodes.size(), placed.batch.nodes.size());
      for (size_t i = 0; i < rows.nodes.size(); ++i) {
        // The expected input goes through NodeRow and back as well, so both sides are compared in
        // the same form. Comparing by index also checks that both placements chose the same order.
        const Node expected = NodeRow(placed.batch.nodes[i], 0, 0).to_node();
        const Node got = rows.nodes[i].to_node();
        EXPECT_EQ(got.content, expected.content) << count << " " << i;
        EXPECT_EQ(got.vector, expected.vector) << count << " " << i;
        EXPECT_EQ(got.metadata, expected.metadata) << count << " " << i;
        EXPECT_EQ(got.lattice, expected.lattice) << count << " " << i;
        EXPECT_EQ(got.signature, expected.signature) << count << " " << i;
        EXPECT_EQ(got.incident, expected.incident) << count << " " << i;
        EXPECT_EQ(got.is_root, expected.is_root) << count << " " << i;
      }
      ASSERT_EQ(rows.edges.size(), placed.batch.edges.size());
      for (size_t i = 0; i < rows.edges.size(); ++i) {
        const EdgeInput& got = rows.edges[i];
        const EdgeInput& expected = placed.batch.edges[i];
        EXPECT_EQ(got.from, expected.from);
        EXPECT_EQ(got.to, expected.to);
        EXPECT_EQ(got.bond_type, expected.bond_type) << i;
        EXPECT_EQ(got.defect_type, expected.defect_type) << i;
        EXPECT_EQ(got.confidence, expected.confidence) << i;
        EXPECT_EQ(got.bond_strength, expected.bond_strength) << i;
      }
    }
  }
}

// The same nodes committed both ways leave byte-identical logs and the same
// stored nodes and edges, before and after a reopen; a batch large enough to
// be framed by several threads included.
TEST(RowBatchTest, CommitMatchesPutBatch) {
  std::mt19937 rng(5);
  for (const int count : {1, 300, 6000}) {
    TempDir inputs_dir;
    TempDir rows_dir;
    std::vector<NodeInput> nodes = RandomNodes(rng, count);
    {
      VeloraDB by_inputs;
      VeloraDB by_rows;
      OpenWithHistory(&by_inputs, inputs_dir.path());
      OpenWithHistory(&by_rows, rows_dir.path());
      // One set of options serves both databases: they have the same history, so their next node
      // ids agree.
      const LatticePlacementOptions options = Placement(by_inputs.next_node_id());
      LatticePlacementResult placed;
      ASSERT_TRUE(assign_lattice_batch(nodes, options, &placed).ok());
      // An edge back to a stored node, beside the chain.
      EdgeInput back;
      back.from = options.base_id;
      back.to = 1;
      back.confidence = 0.3;
      back.metadata["why"] = "older";
      placed.batch.edges.push_back(back);
      // Rows are built from the original nodes, not from the placed batch, so the second placement
      // does its own work.
      RowBatch rows = RowsOf(nodes);
      assign_lattice_rows(&rows, options);
      // Appended last, as in the other batch, because the edge ids and the log bytes are compared
      // in order.
      rows.edges.push_back(back);

      BatchResult expected;
      BatchResult got;
      ASSERT_TRUE(by_inputs.put_batch(placed.batch, &expected).ok());
      ASSERT_TRUE(put_row_batch(by_rows, &rows, &got).ok());
      EXPECT_EQ(got.node_ids, expected.node_ids);
      EXPECT_EQ(got.edge_ids, expected.edge_ids);
      // A successful commit takes the rows out of the batch, unlike a refusal, which keeps them.
      EXPECT_TRUE(rows.nodes.empty());
      // Compared inside EXPECT_TRUE so that a mismatch does not print two whole logs.
      EXPECT_TRUE(ReadFile(rows_dir.path() / kWalFileName) == ReadFile(inputs_dir.path() / kWalFileName)) << count;
    }
    // The first pair of databases has gone out of scope, so what follows is read back from disk.
    VeloraDB by_inputs;
    VeloraDB by_rows;
    DBOptions options;
    options.dimension = kDimension;
    ASSERT_TRUE(by_inputs.open(inputs_dir.path(), options).ok());
    ASSERT_TRUE(by_rows.open(rows_dir.path(), options).ok());
    ASSERT_EQ(by_rows.node_count(), by_inputs.node_count());
    ASSERT_EQ(by_rows.edge_count(), by_inputs.edge_count());
    for (uint32_t id = 0; id < by_inputs.next_node_id(); ++id) {
      const std::optional<Node> expected = by_inputs.get_node(id);
      const std::optional<Node> got = by_rows.get_node(id);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!expected) continue;
      EXPECT_EQ(got->content, expected->content);
      EXPECT_EQ(got->vector, expected->vector);
      EXPECT_EQ(got->metadata, expected->metadata);
      EXPECT_EQ(got->lattice, expected->lattice);
      EXPECT_EQ(got->created_version, expected->created_version);
    }
    const std::vector<float> query(kDimension, 0.25F);
    const std::vector<SearchResult> expected = by_inputs.vector_search(query, 10);
    const std::vector<SearchResult> got = by_rows.vector_search(query, 10);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, expected[i].id);
      EXPECT_EQ(got[i].score, expected[i].score);
    }
  }
}

// A refused or failed row batch stores nothing and reports what put_batch
// reports for the same nodes; a refused one keeps its rows, and after a
// failed log write or flush the rows built again still commit (after a
// failed flush, once the database is reopened: until then it takes no write).
TEST(RowBatchTest, FailureStoresNothing) {
  struct Case {
    const char* name;
    // Runs after placement and before the rows are built, so both paths receive the same defect
    // and placement cannot repair it.
    void (*spoil)(std::vector<NodeInput>*, std::vector<EdgeInput>*);
    const char* fault;
    bool stops_writes;
  };
  const Case cases[] = {
      {"dimension", [](std::vector<NodeInput>* n, std::vector<EdgeInput>*) { (*n)[3].vector.push_back(1.0F); },
       nullptr, false},
      {"cell", [](std::vector<NodeInput>* n, std::vector<EdgeInput>*) { (*n)[4].lattice = (*n)[2].lattice; },
       nullptr, false},
      {"endpoint", [](std::vector<NodeInput>*, std::vector<EdgeInput>* e) { (*e)[1].to = 999999; }, nullptr,
       false},
      {"log write", [](std::vector<NodeInput>*, std::vector<EdgeInput>*) {}, "VELORADB_TEST_FAIL_WAL_WRITE", false},
      {"log flush", [](std::vector<NodeInput>*, std::vector<EdgeInput>*) {}, "VELORADB_TEST_FAIL_WAL_FSYNC", true},
  };
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    TempDir dir;
    VeloraDB db;
    OpenWithHistory(&db, dir.path());
    DBOptions reopen_options;
    reopen_options.dimension = kDimension;
    // Does nothing unless the case stops writes. An ASSERT failing in here leaves only the lambda,
    // not the test.
    auto reopen_after_failed_flush = [&] {
      if (!c.stops_writes) return;
      ASSERT_TRUE(db.close().ok());
      ASSERT_TRUE(db.open(dir.path(), reopen_options).ok());
    };
    const LatticePlacementOptions options = Placement(db.next_node_id());
    LatticePlacementResult placed;
    ASSERT_TRUE(assign_lattice_batch(RandomNodes(rng, 5000), options, &placed).ok());
    c.spoil(&placed.batch.nodes, &placed.batch.edges);
    RowBatch rows = RowsOf(placed.batch.nodes);
    rows.edges = placed.batch.edges;
    const std::string before = ReadFile(dir.path() / kWalFileName);

    // Optional, so that the variable is set for fault cases alone and can be cleared before the
    // retry.
    std::optional<test_support::ScopedEnv> env;
    if (c.fault != nullptr) env.emplace(c.fault, "1");
    BatchResult result;
    const Status expected = db.put_batch(placed.batch, &result);
    // Without this, the row batch would meet a database that already refuses writes instead of
    // failing at its own flush.
    reopen_after_failed_flush();
    const Status got = put_row_batch(db, &rows, &result);
    env.reset();
    ASSERT_FALSE(expected.ok()) << c.name;
    EXPECT_EQ(got.code, expected.code) << c.name;
    EXPECT_EQ(got.message, expected.message) << c.name;
    // Read after both attempts, so neither may leave a byte in the log.
    EXPECT_TRUE(ReadFile(dir.path() / kWalFileName) == before) << c.name;
    EXPECT_EQ(db.node_count(), 3U) << c.name;
    EXPECT_EQ(db.edge_count(), 1U) << c.name;
    if (c.fault == nullptr) {
      EXPECT_EQ(rows.nodes.size(), placed.batch.nodes.size()) << c.name;
      continue;
    }
    // A failed write or flush does not promise to keep the rows, so they are built again from the
    // placed inputs.
    rows = RowsOf(placed.batch.nodes);
    rows.edges = placed.batch.edges;
    reopen_after_failed_flush();
    ASSERT_TRUE(put_row_batch(db, &rows, &result).ok()) << c.name;
    ASSERT_TRUE(db.close().ok());
    VeloraDB reopened;
    ASSERT_TRUE(reopened.open(dir.path(), reopen_options).ok());
    EXPECT_EQ(reopened.node_count(), 3U + 5000U) << c.name;
    // A chain over 5000 nodes has 4999 edges, added to the one from the history.
    EXPECT_EQ(reopened.edge_count(), 1U + 4999U) << c.name;
  }
}

}  // namespace
}  // namespace velora
