// put_node, put_edge, delete_node and put_batch: validation, allocation of
// ids and versions, and what survives a reopen.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "storage/lattice_placement.h"
#include "tests/db_inputs.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::NodeOf;
using test_support::TempDir;

// Builds a node with the vector {1, 0}, which fits the dimension of 2 that Open sets; tests of
// other vectors overwrite the field afterwards. Without a cell the node has no lattice coordinate.
NodeInput Input(std::string content, std::optional<LatticeCoord> cell = std::nullopt) {
  return NodeOf(std::move(content), {1, 0}, cell);
}

// Sets the endpoints, bond and coupling and leaves confidence, bond_strength, role and metadata at
// their EdgeInput defaults, so a test that needs one of those sets it on the returned value.
EdgeInput Bond(uint32_t from, uint32_t to, BondType bond, LayerCoupling coupling = LayerCoupling::none) {
  EdgeInput edge;
  edge.from = from;
  edge.to = to;
  edge.bond_type = bond;
  edge.layer_coupling = coupling;
  return edge;
}

// Gives each test a database in its own directory. Members are destroyed in reverse order, so db_
// goes before the directory it has open.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(DBOptions{}); }

  // Forces dimension 2 whatever the caller passes, because Input makes two-component vectors. A
  // failing ASSERT leaves this function but not the test body that called it.
  void Open(DBOptions options) {
    db_ = std::make_unique<VeloraDB>();
    options.dimension = 2;
    ASSERT_TRUE(db_->open(tmp_.path(), options).ok());
  }
  // Destroys the handle before opening the same directory again, so what a test reads afterwards
  // was loaded from the files and not kept in memory. The options are the defaults, whatever the
  // previous handle was opened with.
  void Reopen() {
    DBOptions options;
    db_.reset();
    Open(options);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed write
  // is therefore reported and the test goes on with the id as it stands, and 0 is also the id of
  // the first node in a fresh database.
  uint32_t Put(std::string content, std::optional<LatticeCoord> cell = std::nullopt) {
    uint32_t id = 0;
    Status s = db_->put_node(Input(std::move(content), cell), &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }
  // The reference belongs to the current handle: Reopen and db_.reset() leave it dangling, so
  // tests call impl() again each time.
  VeloraDB::Impl& impl() { return *internal_state(*db_); }

  TempDir tmp_;
  std::unique_ptr<VeloraDB> db_;
};

TEST_F(WriteTest, PutNodeRefusals) {
  Put("taken", LatticeCoord{0, 0, 0});
  struct Case {
    const char* name;
    NodeInput input;
    StatusCode code;
    std::string message;
  };
  NodeInput wrong_size = Input("x");
  wrong_size.vector = {1, 0, 0};
  NodeInput nan = Input("x");
  nan.vector = {std::nanf(""), 0};
  // Breaks two rules at once, the occupied cell and the size limit of 16777216 bytes, so the
  // message shows which check put_node makes first.
  NodeInput big_and_taken = Input(std::string(16777217, 'a'), LatticeCoord{0, 0, 0});
  NodeInput big = Input(std::string(16777217, 'a'));
  const Case cases[] = {
      {"dimension", wrong_size, StatusCode::dimension_mismatch, "expected dimension 2, got 3"},
      {"nan", nan, StatusCode::dimension_mismatch, "vector contains NaN or infinity"},
      {"lattice checks come before content size", big_and_taken, StatusCode::invalid_argument,
       "duplicate lattice coordinate"},
      {"content too large", big, StatusCode::invalid_argument, "content too large"},
  };
  const uint64_t before = db_->snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An arbitrary mark: a refused write must leave the caller's id as it was.
    uint32_t id = 12345;
    Status s = db_->put_node(c.input, &id);
    EXPECT_TRUE(s.is(c.code)) << s.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(id, 12345u);
  }
  // No refusal may use up a version, so the snapshot stays where it was before the loop.
  EXPECT_EQ(db_->snapshot(), before);
  uint32_t id = 0;
  // Exactly 16777216 bytes is accepted and one byte more was refused above, so the limit is
  // inclusive.
  EXPECT_TRUE(db_->put_node(Input(std::string(16777216, 'a')), &id).ok());
}

TEST_F(WriteTest, PutEdgeRulesTable) {
  // The third coordinate is the layer. Cell b is next to a in layer 0, up sits directly over a in
  // layer 1, and far is in layer 1 but two cells across, too far for a cross-layer bond with a.
  // The nodes plain and gone have no cell.
  const uint32_t a = Put("a", LatticeCoord{0, 0, 0});
  const uint32_t b = Put("b", LatticeCoord{1, 0, 0});
  const uint32_t far = Put("far", LatticeCoord{2, 0, 1});
  const uint32_t up = Put("up", LatticeCoord{0, 0, 1});
  const uint32_t plain = Put("plain");
  const uint32_t gone = Put("gone");
  ASSERT_TRUE(db_->delete_node(gone).ok());

  EdgeInput nan_conf = Bond(a, b, BondType::none);
  // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
  // through; this row holds the check to refusing it.
  nan_conf.confidence = std::nan("");
  EdgeInput strength = Bond(a, b, BondType::none);
  strength.bond_strength = 1.5;
  struct Case {
    const char* name;
    EdgeInput input;
    StatusCode code;  // ok for accepted edges
    std::string message;
  };
  // Accepted rows really commit, so later rows run against a database that already holds those
  // edges. A self loop is refused for sigma, as a cell is not its own neighbour, but allowed for
  // an edge with no bond.
  const Case cases[] = {
      {"deleted endpoint", Bond(a, gone, BondType::none), StatusCode::constraint_violation,
       "edge endpoints must exist and be visible"},
      {"endpoint beyond table", Bond(a, 999, BondType::none), StatusCode::constraint_violation,
       "edge endpoints must exist and be visible"},
      {"nan confidence", nan_conf, StatusCode::invalid_argument, "confidence must be between 0 and 1"},
      {"bond strength", strength, StatusCode::invalid_argument, "bond_strength must be between 0 and 1"},
      {"bond without cell", Bond(a, plain, BondType::defect), StatusCode::constraint_violation,
       "lattice bond requires lattice coordinates on both endpoints"},
      {"sigma neighbours", Bond(a, b, BondType::sigma), StatusCode::ok, ""},
      {"sigma self loop", Bond(a, a, BondType::sigma), StatusCode::constraint_violation,
       "Sigma/Pi bond requires same-layer hex-neighbor coordinates"},
      {"sigma with cross-layer coupling", Bond(a, b, BondType::pi, LayerCoupling::van_der_waals),
       StatusCode::constraint_violation, "same-layer lattice bond cannot use cross-layer coupling"},
      {"vdw stacked", Bond(a, up, BondType::van_der_waals, LayerCoupling::bernal_stacked), StatusCode::ok, ""},
      {"vdw same-layer coupling", Bond(a, up, BondType::van_der_waals, LayerCoupling::same_layer),
       StatusCode::constraint_violation, "VanDerWaals bond requires valid cross-layer neighbor and coupling"},
      {"vdw too far", Bond(a, far, BondType::van_der_waals, LayerCoupling::twisted),
       StatusCode::constraint_violation, "VanDerWaals bond requires valid cross-layer neighbor and coupling"},
      {"plain self loop", Bond(plain, plain, BondType::none), StatusCode::ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = db_->put_edge(c.input, nullptr);
    EXPECT_TRUE(s.is(c.code)) << s.message;
    EXPECT_EQ(s.message, c.message);
  }
}

// Deleting sets deleted_version on the node's entry, so the second call meets an id that is known
// but no longer visible, and it must fail instead of succeeding quietly.
TEST_F(WriteTest, DeleteTwiceIsNotFound) {
  const uint32_t a = Put("a");
  ASSERT_TRUE(db_->delete_node(a).ok());
  Status s = db_->delete_node(a);
  EXPECT_TRUE(s.is(StatusCode::not_found));
  EXPECT_EQ(s.message, "node not found or already deleted");
}

TEST_F(WriteTest, BatchAllocatesIdsAndVersionsInRecordOrder) {
  const uint32_t victim = Put("victim", LatticeCoord{0, 0, 0});
  // Read before the batch is built, because its edge has to name nodes that do not exist yet: they
  // will get base and base + 1.
  const uint32_t base = impl().next_node_id;
  const uint64_t v = impl().next_version;
  BatchInput batch;
  // The victim holds cell (0, 0, 0), which the first new node asks for. The batch can succeed only
  // if deletions take effect before the cells of new nodes are checked.
  batch.deletions = {victim};
  batch.nodes = {Input("reuses the freed cell", LatticeCoord{0, 0, 0}), Input("second", LatticeCoord{1, 0, 0})};
  // put_batch is expected to accept van_der_waals coupling on this sigma bond, while put_edge
  // refuses the same coupling on the pi bond in PutEdgeRulesTable.
  batch.edges = {Bond(base, base + 1, BondType::sigma, LayerCoupling::van_der_waals)};
  BatchResult result;
  // A leftover value, to show that a successful batch replaces the result's ids and does not
  // append to them.
  result.node_ids = {77};
  Status s = db_->put_batch(batch, &result);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(result.node_ids, (std::vector<uint32_t>{base, base + 1}));
  EXPECT_EQ(result.edge_ids, (std::vector<uint32_t>{0}));
  // Versions run through deletions, then nodes, then edges, one per record. If v were 2, the
  // deletion would get 2, the nodes 3 and 4 and the edge 5, and the snapshot would end at 5, the
  // last version given out.
  EXPECT_EQ(impl().nodes[victim].deleted_version, v);
  EXPECT_EQ(impl().nodes[base].created_version, v + 1);
  EXPECT_EQ(impl().nodes[base + 1].created_version, v + 2);
  EXPECT_EQ(impl().edges[0].created_version, v + 3);
  EXPECT_EQ(db_->snapshot(), v + 3);

  Reopen();
  EXPECT_EQ(db_->snapshot(), v + 3);
  EXPECT_EQ(impl().nodes[base].content(), "reuses the freed cell");
  EXPECT_EQ(impl().live_edge_count, 1u);
}

TEST_F(WriteTest, BatchRefusalsCommitNothing) {
  const uint32_t a = Put("a", LatticeCoord{0, 0, 0});
  // The id the first node of a batch would get. It stays valid for the whole table because refused
  // batches allocate nothing.
  const uint32_t next = impl().next_node_id;
  struct Case {
    const char* name;
    BatchInput batch;
    StatusCode code;
    std::string message;
  };
  BatchInput twice;
  twice.deletions = {a, a};
  BatchInput missing;
  missing.deletions = {42};
  BatchInput same_cell;
  same_cell.nodes = {Input("x", LatticeCoord{5, 5, 0}), Input("y", LatticeCoord{5, 5, 0})};
  BatchInput taken;
  taken.nodes = {Input("x", LatticeCoord{0, 0, 0})};
  BatchInput deleted_endpoint;
  deleted_endpoint.deletions = {a};
  // The endpoint is visible before the batch but deleted by it, and edges are checked against the
  // state after the batch's own deletions.
  deleted_endpoint.edges = {Bond(a, a, BondType::none)};
  BatchInput far;
  far.nodes = {Input("x", LatticeCoord{3, 3, 0})};
  // Joins the stored node at (0, 0, 0) to the batch's own node at (3, 3, 0), so the neighbour rule
  // must also see cells that are not committed yet.
  far.edges = {Bond(a, next, BondType::sigma)};
  BatchInput content;
  // Too large and also on the cell that a occupies. A batch reports the size first, the reverse of
  // the order put_node keeps.
  content.nodes = {Input(std::string(16777217, 'c'), LatticeCoord{0, 0, 0})};
  const Case cases[] = {
      {"duplicate deletion", twice, StatusCode::invalid_argument, "duplicate batch deletion"},
      {"missing deletion", missing, StatusCode::not_found, "batch deletion must reference a visible node"},
      {"same cell twice", same_cell, StatusCode::invalid_argument, "duplicate lattice coordinate in batch"},
      {"occupied cell", taken, StatusCode::invalid_argument, "duplicate lattice coordinate"},
      {"edge to a node the batch deletes", deleted_endpoint, StatusCode::constraint_violation,
       "edge endpoints must exist and be visible"},
      {"sigma between non-neighbours", far, StatusCode::constraint_violation,
       "Sigma/Pi bond requires same-layer hex-neighbor coordinates"},
      {"content before lattice in a batch", content, StatusCode::invalid_argument, "content too large"},
  };
  const uint64_t before = db_->snapshot();
  const uint64_t txid = impl().next_txid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchResult result;
    // A refused batch must leave the caller's result untouched, unlike the empty batch below,
    // which succeeds and clears it.
    result.node_ids = {7};
    Status s = db_->put_batch(c.batch, &result);
    EXPECT_TRUE(s.is(c.code)) << s.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(result.node_ids, std::vector<uint32_t>{7});
  }
  EXPECT_EQ(db_->snapshot(), before);
  // Neither the snapshot nor the transaction counter may move, so a refusal leaves no gap in
  // either sequence.
  EXPECT_EQ(impl().next_txid, txid);

  BatchResult result;
  result.node_ids = {7};
  // An empty batch succeeds without using a transaction id.
  ASSERT_TRUE(db_->put_batch(BatchInput{}, &result).ok());
  EXPECT_TRUE(result.node_ids.empty());
  EXPECT_EQ(impl().next_txid, txid);
}

TEST_F(WriteTest, LatticeRequiredRefusesNodesWithoutCell) {
  DBOptions options;
  options.lattice_required = true;
  // SetUp has already opened this directory with default options, so that handle is dropped before
  // the stricter one opens.
  db_.reset();
  Open(options);
  Status s = db_->put_node(Input("x"), nullptr);
  EXPECT_TRUE(s.is(StatusCode::invalid_argument));
  EXPECT_EQ(s.message, "lattice coordinate required");
  BatchInput batch;
  batch.nodes = {Input("x")};
  EXPECT_EQ(db_->put_batch(batch, nullptr).message, "lattice coordinate required");
}

TEST_F(WriteTest, PrimaryModeRefusesCellsOutsideThePhysicalLattice) {
  DBOptions options;
  options.physical_lattice_storage = true;
  options.physical_lattice_primary = true;
  options.physical_lattice_radius = 2;
  db_.reset();
  Open(options);
  struct Case {
    LatticeCoord cell;
    std::string message;
  };
  // With radius 2, (3, 0, 0) lies three steps from the centre and is refused, while (2, 0, 0) at
  // the end of the test lies on the outermost ring and is accepted. Both rows must give the same
  // message through put_node and put_batch.
  const Case cases[] = {
      {{0, 0, -1}, "physical lattice primary requires a non-negative layer"},
      {{3, 0, 0}, "lattice coord outside physical lattice radius"},
  };
  for (const Case& c : cases) {
    Status s = db_->put_node(Input("x", c.cell), nullptr);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument));
    EXPECT_EQ(s.message, c.message);
    BatchInput batch;
    batch.nodes = {Input("x", c.cell)};
    EXPECT_EQ(db_->put_batch(batch, nullptr).message, c.message);
  }
  EXPECT_TRUE(db_->put_node(Input("x", LatticeCoord{2, 0, 0}), nullptr).ok());
}

TEST_F(WriteTest, EverythingWrittenSurvivesAReopen) {
  // The length is passed because the content holds a zero byte: without it the string would stop
  // after 7 of its 10 bytes and the test would miss the part behind the zero.
  NodeInput node = Input(std::string("bytes\t\n\0;=", 10), LatticeCoord{-3, 2, 1});
  node.metadata = {{"k\x1f", "v;="}, {"", ""}};
  node.signature = 0xdeadbeefcafef00dULL;
  node.incident = 7;
  node.is_root = true;
  node.defect_type = DefectType::strain;
  node.vector = {1.0e-40f, -2.5f};  // a subnormal component must replay
  uint32_t id = 0;
  ASSERT_TRUE(db_->put_node(node, &id).ok());
  const uint32_t other = Put("other");
  EdgeInput edge = Bond(id, other, BondType::none);
  edge.confidence = 0.25;
  edge.role = EdgeRole::supports;
  edge.metadata = {{"why", "because"}};
  ASSERT_TRUE(db_->put_edge(edge, nullptr).ok());
  // Taken before Reopen, which destroys the Impl that holds the nodes.
  const Node before = impl().nodes[id].to_node();

  Reopen();
  const Node after = impl().nodes[id].to_node();
  EXPECT_EQ(after.content, before.content);
  EXPECT_EQ(after.metadata, before.metadata);
  EXPECT_EQ(after.signature, before.signature);
  EXPECT_EQ(after.lattice, before.lattice);
  EXPECT_EQ(after.defect_type, before.defect_type);
  ASSERT_EQ(after.vector.size(), 2u);
  // Compared exactly: a value flushed to zero or changed by rounding on the way through the files
  // must fail here.
  EXPECT_EQ(after.vector[0], 1.0e-40f);
  EXPECT_EQ(impl().edges[0].role, EdgeRole::supports);
  EXPECT_EQ(impl().edges[0].confidence, 0.25);
}

// Edge values are rounded to six decimals when written: 0.1234567891 becomes 0.123457 and 1/3
// becomes 0.333333. Memory must hold the rounded values at once, or a query could answer
// differently before and after a reopen.
TEST_F(WriteTest, EdgeValuesInMemoryAreWhatAReopenLoads) {
  const uint32_t a = Put("a");
  const uint32_t b = Put("b");
  EdgeInput edge = Bond(a, b, BondType::none);
  edge.confidence = 0.1234567891;
  edge.bond_strength = 1.0 / 3.0;
  uint32_t id = 0;
  ASSERT_TRUE(db_->put_edge(edge, &id).ok());
  BatchInput batch;
  // The same edge through put_batch, which must round as put_edge does; it gets the next id, id +
  // 1.
  batch.edges = {edge};
  ASSERT_TRUE(db_->put_batch(batch, nullptr).ok());
  const double confidence = impl().edges[id].confidence;
  const double strength = impl().edges[id].bond_strength;
  EXPECT_EQ(confidence, 0.123457);
  EXPECT_EQ(strength, 0.333333);
  EXPECT_EQ(impl().edges[id + 1].confidence, 0.123457);
  Reopen();
  EXPECT_EQ(impl().edges[id].confidence, confidence);
  EXPECT_EQ(impl().edges[id].bond_strength, strength);
  EXPECT_EQ(impl().edges[0].metadata, edge.metadata);
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// A placed batch of any size in one group commits: chain edges that cross a
// ring boundary of the spiral are synthetic, the rest sigma.
TEST(PlacedBatchTest, HundredNodeSingleGroupBatchCommits) {
  TempDir tmp;
  VeloraDB db;
  DBOptions options;
  options.dimension = 2;
  options.lattice_required = true;
  ASSERT_TRUE(db.open(tmp.path(), options).ok());
  std::vector<NodeInput> nodes;
  // The nodes have no cell, which lattice_required would refuse; assign_lattice_batch has to give
  // them one before put_batch.
  for (int i = 0; i < 100; ++i) nodes.push_back(Input(std::string("n").append(std::to_string(i))));
  LatticePlacementOptions placement;
  // The chain edges name nodes by the ids they will get, so the base must be the next id to be
  // allocated, and no other write may come between this line and put_batch.
  placement.base_id = internal_state(db)->next_node_id;
  placement.default_incident = 7;
  placement.default_signature = 3;
  LatticePlacementResult placed;
  ASSERT_TRUE(assign_lattice_batch(nodes, placement, &placed).ok());
  BatchResult result;
  Status s = db.put_batch(placed.batch, &result);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(result.node_ids.size(), 100u);
  EXPECT_EQ(result.edge_ids.size(), 99u);
  size_t synthetic = 0;
  for (const Edge& edge : internal_state(db)->edges) {
    if (edge.bond_type == BondType::synthetic) ++synthetic;
  }
  // Ring k of a hex spiral has 6k cells, so with the centre at index 0 the rings end at 6, 18, 36,
  // 60 and 90. The next would end at 126, beyond the last index 99, which leaves five crossings
  // among the 99 edges.
  EXPECT_EQ(synthetic, 5u);  // ring ends 6, 18, 36, 60, 90
}

// A deferred write leaves the flush to flush_wal(): with the flush made to
// fail, the writes still commit (same log bytes as flushed ones) and only
// flush_wal() reports the failure, which cuts them from the log, after which
// the handle takes no write and confirms no flush until reopened; with
// sync_wal off it has nothing to do.
TEST_F(WriteTest, DeferredWritesLeaveTheFlushToFlushWal) {
  TempDir flushed_dir;
  {
    // Writes the reference log: the same three records with the default flush. In a fresh database
    // the two nodes get ids 0 and 1, which the edge relies on.
    VeloraDB flushed;
    DBOptions options;
    options.dimension = 2;
    ASSERT_TRUE(flushed.open(flushed_dir.path(), options).ok());
    ASSERT_TRUE(flushed.put_node(Input("a"), nullptr).ok());
    ASSERT_TRUE(flushed.put_node(Input("b"), nullptr).ok());
    ASSERT_TRUE(flushed.put_edge(Bond(0, 1, BondType::none), nullptr).ok());
  }
  {
    // Lasts until the end of this block, so the refusals after it come from what the handle
    // remembers and not from a flush that is still made to fail.
    test_support::ScopedEnv failing_flush("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
    uint32_t id = 0;
    ASSERT_TRUE(db_->put_node(Input("a"), &id, LogFlush::deferred).ok());
    ASSERT_TRUE(db_->put_node(Input("b"), &id, LogFlush::deferred).ok());
    ASSERT_TRUE(db_->put_edge(Bond(0, 1, BondType::none), &id, LogFlush::deferred).ok());
    // Must come before flush_wal(), whose failure cuts these records from the log.
    EXPECT_EQ(test_support::ReadFile(tmp_.path() / kWalFileName),
              test_support::ReadFile(flushed_dir.path() / kWalFileName));
    const Status s = db_->flush_wal();
    EXPECT_TRUE(s.is(StatusCode::io_error));
    EXPECT_EQ(s.message, "injected WAL fsync failure");
  }
  const std::string refusal =
      "writes refused until the database is closed and opened again after a failed WAL fsync: injected WAL fsync failure";
  uint32_t id = 0;
  // The refusal holds for both flush modes and for flush_wal() itself, and it repeats the message
  // of the failure that caused it.
  EXPECT_EQ(db_->put_node(Input("c"), &id).message, refusal);
  EXPECT_EQ(db_->put_node(Input("c"), &id, LogFlush::deferred).message, refusal);
  EXPECT_EQ(db_->flush_wal().message, refusal);
  // The failed flush may have dropped the deferred writes' pages: they went
  // from the log with it.
  EXPECT_EQ(test_support::ReadFile(tmp_.path() / kWalFileName), "");
  Reopen();
  EXPECT_EQ(db_->node_count(), 0u);
  EXPECT_EQ(db_->edge_count(), 0u);

  DBOptions unsynced;
  unsynced.sync_wal = false;
  db_.reset();
  Open(unsynced);
  test_support::ScopedEnv failing_flush("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
  // The flush is set to fail again, so success shows that none was attempted.
  EXPECT_TRUE(db_->flush_wal().ok());
  ASSERT_TRUE(db_->close().ok());
  // A closed handle is reported even with sync_wal off, so that check comes before the early
  // success.
  EXPECT_TRUE(db_->flush_wal().is(StatusCode::not_open));
}

}  // namespace
}  // namespace velora
