// Reads and vector search on real databases: each read against a small
// history at every interesting snapshot, the history read back after a reopen
// and after a checkpoint, closed and never-opened handles, the metadata
// posting collision, and vector search at current and older snapshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "tests/db_inputs.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::NodeOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using test_support::TempDir;

constexpr uint64_t kMax = kLatestSnapshot;

NodeInput NodeWith(std::string content, std::vector<float> vector, Metadata metadata = {}) {
  NodeInput input = NodeOf(std::move(content), std::move(vector));
  input.metadata = std::move(metadata);
  return input;
}

EdgeInput EdgeBetween(uint32_t from, uint32_t to) {
  EdgeInput input;
  input.from = from;
  input.to = to;
  return input;
}

std::vector<uint32_t> EdgeIds(const std::vector<Edge>& edges) {
  std::vector<uint32_t> ids;
  for (const Edge& edge : edges) ids.push_back(edge.id);
  return ids;
}

std::vector<uint32_t> ResultIds(const std::vector<SearchResult>& results) {
  std::vector<uint32_t> ids;
  for (const SearchResult& result : results) ids.push_back(result.id);
  return ids;
}

std::vector<double> ResultScores(const std::vector<SearchResult>& results) {
  std::vector<double> scores;
  for (const SearchResult& result : results) scores.push_back(result.score);
  return scores;
}

DBOptions Options(uint32_t dimension, VectorIndexKind kind = VectorIndexKind::auto_select) {
  DBOptions options;
  options.dimension = dimension;
  options.sync_wal = false;  // durability is not what these tests are about
  options.vector_index = kind;
  return options;
}

// A small history, one version per write:
//   v1 node 0 "alpha" {k: v}     v5 edge 1: 1 -> 2
//   v2 node 1 "beta"  {k: v}     v6 edge 2: 2 -> 0
//   v3 node 2 "gamma"            v7 delete node 1 (edges 0 and 1 vanish with it)
//   v4 edge 0: 0 -> 1            v8 edge 3: 2 -> 2 (self-loop)
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.open(dir_.path(), Options(2)).ok());
    Put(NodeWith("alpha", {1, 0}, {{"k", "v"}}));
    Put(NodeWith("beta", {0, 1}, {{"k", "v"}}));
    Put(NodeWith("gamma", {1, 1}));
    Link(0, 1);
    Link(1, 2);
    Link(2, 0);
    ASSERT_TRUE(db_.delete_node(1).ok());
    Link(2, 2);
    ASSERT_EQ(db_.snapshot(), 8u);
  }

  void Put(const NodeInput& input) {
    uint32_t id = 0;
    const Status s = db_.put_node(input, &id);
    ASSERT_TRUE(s.ok()) << s.message;
  }
  void Link(uint32_t from, uint32_t to) {
    uint32_t id = 0;
    const Status s = db_.put_edge(EdgeBetween(from, to), &id);
    ASSERT_TRUE(s.ok()) << s.message;
  }

  TempDir dir_;
  VeloraDB db_;
};

TEST_F(ReadTest, NodeCount) {
  const struct {
    uint64_t snapshot;
    uint64_t count;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {6, 3}, {7, 2}, {8, 2}, {kMax, 2}, {1000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot);
    EXPECT_EQ(db_.node_count(c.snapshot), c.count);
  }
}

TEST_F(ReadTest, EdgeCountNeedsBothEndpoints) {
  const struct {
    uint64_t snapshot;
    uint64_t count;
  } cases[] = {{3, 0}, {4, 1}, {5, 2}, {6, 3}, {7, 1}, {8, 2}, {kMax, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot);
    EXPECT_EQ(db_.edge_count(c.snapshot), c.count);
  }
}

TEST_F(ReadTest, CountsAtTheCurrentSnapshotComeFromTheLiveCounters) {
  // Skewed on purpose: the current snapshot, named either way, must not scan.
  VeloraDB::Impl& impl = *internal_state(db_);
  impl.live_node_count = 40;
  impl.live_edge_count = 50;
  EXPECT_EQ(db_.node_count(kMax), 40u);
  EXPECT_EQ(db_.node_count(8), 40u);
  EXPECT_EQ(db_.node_count(7), 2u);
  EXPECT_EQ(db_.edge_count(kMax), 50u);
  EXPECT_EQ(db_.edge_count(8), 50u);
  EXPECT_EQ(db_.edge_count(9), 2u);
}

TEST_F(ReadTest, GetNodeAndNodeExists) {
  const struct {
    uint32_t id;
    uint64_t snapshot;
    std::optional<std::string> content;
  } cases[] = {
      {0, 0, std::nullopt},      {0, 1, "alpha"},          {1, 1, std::nullopt},
      {1, 6, "beta"},            {1, 7, std::nullopt},     {1, kMax, std::nullopt},
      {2, kMax, "gamma"},        {0, 1000, "alpha"},       {3, kMax, std::nullopt},
      {99, kMax, std::nullopt},  {kNoNeighbor, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "@" + std::to_string(c.snapshot));
    const std::optional<Node> node = db_.get_node(c.id, c.snapshot);
    ASSERT_EQ(node.has_value(), c.content.has_value());
    EXPECT_EQ(db_.node_exists(c.id, c.snapshot), c.content.has_value());
    if (node) {
      EXPECT_EQ(node->id, c.id);
      EXPECT_EQ(node->content, *c.content);
    }
  }
  EXPECT_EQ(db_.get_node(1, 6)->deleted_version, 7u);
}

TEST_F(ReadTest, GetNodeCopiesEveryField) {
  NodeInput input = NodeWith(std::string("tab\tnew\nline\0nul", 16), {0.25f, -3.5f}, {{"", ""}, {"key", "value"}});
  input.signature = 0xF0F0F0F0F0F0F0F0u;
  input.incident = 77;
  input.is_root = true;
  input.is_impact = true;
  input.lattice = LatticeCoord{-3, 2, 1};
  input.defect_type = DefectType::stone_wales;
  uint32_t id = 0;
  ASSERT_TRUE(db_.put_node(input, &id).ok());
  const std::optional<Node> node = db_.get_node(id, kMax);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->id, 3u);
  EXPECT_EQ(node->content, input.content);
  EXPECT_EQ(node->vector, input.vector);
  EXPECT_EQ(node->signature, input.signature);
  EXPECT_EQ(node->incident, 77u);
  EXPECT_TRUE(node->is_root);
  EXPECT_FALSE(node->is_symptom);
  EXPECT_TRUE(node->is_impact);
  EXPECT_EQ(node->metadata, input.metadata);
  EXPECT_EQ(node->lattice, input.lattice);
  EXPECT_EQ(node->defect_type, DefectType::stone_wales);
  EXPECT_EQ(node->created_version, 9u);
  EXPECT_EQ(node->deleted_version, kNeverDeleted);

  // The result is a copy: changing it leaves the stored node alone.
  std::optional<Node> copy = db_.get_node(id, kMax);
  copy->content = "changed";
  EXPECT_EQ(db_.get_node(id, kMax)->content, input.content);
}

TEST_F(ReadTest, GetEdge) {
  const struct {
    uint32_t id;
    uint64_t snapshot;
    bool present;
  } cases[] = {
      {0, 3, false}, {0, 4, true},  {0, 6, true},     {0, 7, false},     {0, kMax, false}, {1, 6, true},
      {1, 7, false}, {2, 6, true},  {2, kMax, true},  {3, 7, false},     {3, kMax, true},  {50, kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "@" + std::to_string(c.snapshot));
    const std::optional<Edge> edge = db_.get_edge(c.id, c.snapshot);
    ASSERT_EQ(edge.has_value(), c.present);
    if (edge) {
      EXPECT_EQ(edge->id, c.id);
    }
  }
  // The edge's own interval stays open: it vanished with its endpoint.
  const Edge& stored = internal_state(db_)->edges[0];
  EXPECT_EQ(stored.deleted_version, kNeverDeleted);
  const std::optional<Edge> edge = db_.get_edge(0, 6);
  EXPECT_EQ(edge->from, 0u);
  EXPECT_EQ(edge->to, 1u);
  EXPECT_EQ(edge->created_version, 4u);
}

TEST_F(ReadTest, OutgoingAndIncomingEdges) {
  const struct {
    uint32_t node;
    uint64_t snapshot;
    std::vector<uint32_t> outgoing;
    std::vector<uint32_t> incoming;
  } cases[] = {
      {0, 3, {}, {}},       {0, 4, {0}, {}},      {0, 6, {0}, {2}},   {0, 7, {}, {2}},   {0, kMax, {}, {2}},
      {1, 5, {1}, {0}},     {1, 6, {1}, {0}},     {1, 7, {}, {}},     {1, kMax, {}, {}}, {2, 5, {}, {1}},
      {2, 6, {2}, {1}},     {2, kMax, {2, 3}, {3}},                   {9, kMax, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.node) + "@" + std::to_string(c.snapshot));
    EXPECT_EQ(EdgeIds(db_.outgoing_edges(c.node, c.snapshot)), c.outgoing);
    EXPECT_EQ(EdgeIds(db_.incoming_edges(c.node, c.snapshot)), c.incoming);
  }
}

TEST_F(ReadTest, EdgeListsComeBackByIdWhateverTheListOrder) {
  Link(0, 2);  // edge 4
  Link(0, 2);  // edge 5
  VeloraDB::Impl& impl = *internal_state(db_);
  // Lists in another order, and with an id listed twice, as an append-only
  // list may hold them.
  impl.outgoing.clear();
  impl.incoming.clear();
  for (uint32_t id : {5, 4, 5}) impl.outgoing.add(0, id);
  for (uint32_t id : {5, 3, 4}) impl.incoming.add(2, id);
  EXPECT_THAT(EdgeIds(db_.outgoing_edges(0, kMax)), ElementsAre(4, 5));
  EXPECT_THAT(EdgeIds(db_.incoming_edges(2, kMax)), ElementsAre(3, 4, 5));
  // Ids beyond the edge table are skipped.
  impl.outgoing.add(0, 1000);
  EXPECT_THAT(EdgeIds(db_.outgoing_edges(0, kMax)), ElementsAre(4, 5));
}

TEST_F(ReadTest, MetadataSearch) {
  const struct {
    std::string key;
    std::string value;
    uint64_t snapshot;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"k", "v", kMax, {0}}, {"k", "v", 6, {0, 1}},  {"k", "v", 1, {0}},        {"k", "v", 0, {}},
      {"k", "x", kMax, {}},  {"v", "k", kMax, {}},   {"missing", "v", kMax, {}}, {"", "", kMax, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value + "@" + std::to_string(c.snapshot));
    EXPECT_EQ(db_.metadata_search(c.key, c.value, c.snapshot), c.ids);
  }
}

TEST(MetadataSearchTest, KeysThatJoinToTheSameTextStayApart) {
  // "a\x1F" = "b" and "a" = "\x1Fb" share one posting key; a search for one
  // pair must never return the node of the other.
  TempDir dir;
  const std::string unit_separator(1, '\x1F');
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(dir.path(), Options(2)).ok());
    uint32_t id = 0;
    ASSERT_TRUE(db.put_node(NodeWith("left", {1, 0}, {{"a" + unit_separator, "b"}}), &id).ok());
    ASSERT_TRUE(db.put_node(NodeWith("right", {0, 1}, {{"a", unit_separator + "b"}}), &id).ok());
    ASSERT_TRUE(db.put_node(NodeWith("both", {1, 1}, {{"a" + unit_separator, "b"}, {"a", "c"}}), &id).ok());
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "live" : "reopened");
      EXPECT_THAT(db.metadata_search("a" + unit_separator, "b", kMax), ElementsAre(0, 2));
      EXPECT_THAT(db.metadata_search("a", unit_separator + "b", kMax), ElementsAre(1));
      EXPECT_THAT(db.metadata_search("a", "c", kMax), ElementsAre(2));
      EXPECT_THAT(db.metadata_search("a", unit_separator, kMax), IsEmpty());
      ASSERT_TRUE(db.close().ok());
      ASSERT_TRUE(db.open(dir.path(), Options(2)).ok());
    }
  }
}

TEST(ClosedHandleTest, NeverOpenedReadsNothing) {
  VeloraDB db;
  EXPECT_EQ(db.node_count(kMax), 0u);
  EXPECT_EQ(db.node_count(0), 0u);
  EXPECT_EQ(db.edge_count(kMax), 0u);
  EXPECT_EQ(db.edge_count(5), 0u);
  EXPECT_FALSE(db.get_node(0, kMax).has_value());
  EXPECT_FALSE(db.get_edge(0, kMax).has_value());
  EXPECT_THAT(db.outgoing_edges(0, kMax), IsEmpty());
  EXPECT_THAT(db.incoming_edges(0, kMax), IsEmpty());
  EXPECT_THAT(db.metadata_search("k", "v", kMax), IsEmpty());
  EXPECT_THAT(db.vector_search({1, 0}, 5, kMax), IsEmpty());
  EXPECT_THAT(db.vector_search({}, 5, 3), IsEmpty());
}

TEST_F(ReadTest, ClosedHandleStillAnswersFromItsLastState) {
  ASSERT_TRUE(db_.close().ok());
  EXPECT_FALSE(db_.is_open());
  EXPECT_EQ(db_.node_count(kMax), 2u);
  EXPECT_EQ(db_.node_count(6), 3u);
  EXPECT_EQ(db_.edge_count(kMax), 2u);
  ASSERT_TRUE(db_.get_node(2, kMax).has_value());
  EXPECT_EQ(db_.get_node(2, kMax)->content, "gamma");
  EXPECT_EQ(db_.get_node(1, 6)->content, "beta");
  EXPECT_TRUE(db_.get_edge(3, kMax).has_value());
  EXPECT_THAT(EdgeIds(db_.outgoing_edges(2, kMax)), ElementsAre(2, 3));
  EXPECT_THAT(db_.metadata_search("k", "v", 6), ElementsAre(0, 1));
  EXPECT_THAT(ResultIds(db_.vector_search({1, 0}, 1, kMax)), ElementsAre(0));
  EXPECT_THAT(ResultIds(db_.vector_search({0, 1}, 1, 6)), ElementsAre(1));
}

// ------------------------------------------------------------ versions ----

// Everything the reads report at one snapshot, over a fixed id range.
struct Picture {
  uint64_t nodes = 0;
  uint64_t edges = 0;
  std::vector<std::optional<std::string>> contents;  // by node id
  std::vector<std::optional<std::pair<uint32_t, uint32_t>>> edge_ends;  // by edge id
  std::vector<std::vector<uint32_t>> outgoing;  // by node id
  std::vector<std::vector<uint32_t>> incoming;
  std::vector<uint32_t> tagged;   // metadata k=v
  std::vector<uint32_t> nearest;  // every node, best first

  bool operator==(const Picture&) const = default;
};

constexpr uint32_t kIdRange = 12;
const std::vector<float> kProbe = {1.0f, 0.1f};

Picture Take(const VeloraDB& db, uint64_t snapshot) {
  Picture p;
  p.nodes = db.node_count(snapshot);
  p.edges = db.edge_count(snapshot);
  for (uint32_t id = 0; id < kIdRange; ++id) {
    const std::optional<Node> node = db.get_node(id, snapshot);
    p.contents.push_back(node ? std::optional<std::string>(node->content) : std::nullopt);
    const std::optional<Edge> edge = db.get_edge(id, snapshot);
    p.edge_ends.push_back(edge ? std::optional(std::make_pair(edge->from, edge->to)) : std::nullopt);
    p.outgoing.push_back(EdgeIds(db.outgoing_edges(id, snapshot)));
    p.incoming.push_back(EdgeIds(db.incoming_edges(id, snapshot)));
  }
  p.tagged = db.metadata_search("k", "v", snapshot);
  p.nearest = ResultIds(db.vector_search(kProbe, kIdRange, snapshot));
  return p;
}

// The picture without the given rows, as it reads once they are gone.
Picture Without(Picture p, const std::set<uint32_t>& nodes, const std::set<uint32_t>& edges) {
  auto keep = [](std::vector<uint32_t> ids, const std::set<uint32_t>& dropped) {
    std::erase_if(ids, [&dropped](uint32_t id) { return dropped.count(id) != 0; });
    return ids;
  };
  p.nodes = 0;
  p.edges = 0;
  for (uint32_t id = 0; id < kIdRange; ++id) {
    if (nodes.count(id) != 0) p.contents[id].reset();
    if (edges.count(id) != 0) p.edge_ends[id].reset();
    p.nodes += p.contents[id].has_value() ? 1 : 0;
    p.edges += p.edge_ends[id].has_value() ? 1 : 0;
    p.outgoing[id] = keep(p.outgoing[id], edges);
    p.incoming[id] = keep(p.incoming[id], edges);
  }
  p.tagged = keep(p.tagged, nodes);
  p.nearest = keep(p.nearest, nodes);
  return p;
}

TEST(VersionsTest, EveryCommittedVersionReadsAsItWasThen) {
  TempDir dir;
  auto db = std::make_unique<VeloraDB>();
  ASSERT_TRUE(db->open(dir.path(), Options(2)).ok());

  // What the reads showed at the moment each version was the current one.
  std::map<uint64_t, Picture> seen;
  seen[0] = Take(*db, kMax);
  auto record = [&] { seen[db->snapshot()] = Take(*db, kMax); };
  uint32_t id = 0;
  auto put = [&](const char* content, std::vector<float> vector, bool tagged) {
    Metadata metadata;
    if (tagged) metadata["k"] = "v";
    ASSERT_TRUE(db->put_node(NodeWith(content, std::move(vector), metadata), &id).ok());
    record();
  };
  auto link = [&](uint32_t from, uint32_t to) {
    ASSERT_TRUE(db->put_edge(EdgeBetween(from, to), &id).ok());
    record();
  };
  auto remove = [&](uint32_t node) {
    ASSERT_TRUE(db->delete_node(node).ok());
    record();
  };

  put("a", {1, 0}, true);   // v1 node 0
  put("b", {0, 1}, true);   // v2 node 1
  put("c", {1, 1}, false);  // v3 node 2
  link(0, 1);               // v4 edge 0
  link(1, 2);               // v5 edge 1
  link(2, 0);               // v6 edge 2
  remove(1);                // v7
  link(2, 2);               // v8 edge 3
  put("d", {2, 1}, true);   // v9 node 3
  BatchInput batch;         // v10 delete node 0, v11 node 4, v12 edge 4: 3 -> 4
  batch.deletions = {0};
  batch.nodes = {NodeWith("e", {1, 2}, {{"k", "v"}})};
  batch.edges = {EdgeBetween(3, 4)};
  BatchResult result;
  ASSERT_TRUE(db->put_batch(batch, &result).ok());
  record();
  link(4, 2);  // v13 edge 5
  remove(3);   // v14
  ASSERT_EQ(db->snapshot(), 14u);
  ASSERT_EQ(seen.size(), 13u);  // 0 to 9, 12, 13, 14

  // Versions inside the batch were never current; they show its items in order.
  auto check_batch_steps = [&](const VeloraDB& d) {
    EXPECT_FALSE(d.get_node(0, 10).has_value());
    EXPECT_FALSE(d.get_node(4, 10).has_value());
    EXPECT_EQ(d.node_count(10), 2u);
    EXPECT_EQ(d.get_node(4, 11)->content, "e");
    EXPECT_FALSE(d.get_edge(4, 11).has_value());
    EXPECT_THAT(d.metadata_search("k", "v", 11), ElementsAre(3, 4));
    EXPECT_EQ(d.edge_count(11), 1u);
  };

  auto check_all = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (const auto& [version, picture] : seen) {
      SCOPED_TRACE(version);
      EXPECT_EQ(Take(*db, version), picture);
    }
    EXPECT_EQ(Take(*db, kMax), seen.at(14));
  };
  check_all("live");
  check_batch_steps(*db);

  db = std::make_unique<VeloraDB>();
  ASSERT_TRUE(db->open(dir.path(), Options(2)).ok());
  check_all("reopened from the log");
  check_batch_steps(*db);

  // A checkpoint keeps only what is visible at it: after the next open the
  // deleted nodes and the edges that touched them are gone from every
  // snapshot, and the version counter falls back to the last surviving row.
  ASSERT_TRUE(db->compact().ok());
  db = std::make_unique<VeloraDB>();
  ASSERT_TRUE(db->open(dir.path(), Options(2)).ok());
  EXPECT_EQ(db->snapshot(), 13u);
  for (const auto& [version, picture] : seen) {
    SCOPED_TRACE(version);
    EXPECT_EQ(Take(*db, version), Without(picture, {0, 1, 3}, {0, 1, 2, 4}));
  }
  EXPECT_EQ(Take(*db, kMax), seen.at(14));
  EXPECT_EQ(db->get_node(4, 11)->content, "e");
  EXPECT_EQ(db->node_count(10), 1u);  // node 2 only: node 3 went with the checkpoint
}

// ------------------------------------------------------- vector search ----

// Query {1,0,0,0} against:
//   node 0 {1,0,0,0}  score 1          node 3 {0,0,0,0}  no direction
//   node 1 {-1,0,0,0} score -1         node 4 {2,0,0,0}  score 1 (ties node 0)
//   node 2 {-1,1,1,1} score -0.5       node 5 {1,1,0,0}  score 0.7071...
//   node 6 {0,1,0,0}  score 0, written at v7, after the snapshot most cases read.
class VectorSearchTest : public ::testing::TestWithParam<VectorIndexKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.open(dir_.path(), Options(4, GetParam())).ok());
    for (const std::vector<float>& v : std::vector<std::vector<float>>{
             {1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 1, 1, 1}, {0, 0, 0, 0}, {2, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 0, 0}}) {
      uint32_t id = 0;
      ASSERT_TRUE(db_.put_node(NodeWith("n", v), &id).ok());
    }
    ASSERT_EQ(db_.snapshot(), 7u);
  }
  bool IsKdTree() const { return GetParam() == VectorIndexKind::kdtree; }

  TempDir dir_;
  VeloraDB db_;
  const std::vector<float> query_ = {1, 0, 0, 0};
};

TEST_P(VectorSearchTest, OlderSnapshotsScanWithAScoreFloor) {
  const double half_diagonal = 1.0 / std::sqrt(2.0);
  const struct {
    uint64_t snapshot;
    size_t k;
    std::vector<uint32_t> ids;
  } cases[] = {
      {0, 10, {}},        {1, 10, {0}},     {2, 10, {0}},        {3, 10, {0, 2}},
      {6, 10, {0, 4, 5, 2}},  // -1 and the zero vector fall below the floor
      {6, 1, {0}},        {6, 2, {0, 4}},   {6, 4, {0, 4, 5, 2}}, {6, 1000000, {0, 4, 5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + "@" + std::to_string(c.snapshot));
    EXPECT_EQ(ResultIds(db_.vector_search(query_, c.k, c.snapshot)), c.ids);
  }
  EXPECT_THAT(ResultScores(db_.vector_search(query_, 10, 6)), ElementsAre(1.0, 1.0, half_diagonal, -0.5));
}

TEST_P(VectorSearchTest, CurrentSnapshotAsksTheIndex) {
  // No floor at the current snapshot, named either way: -1 comes back too.
  // The k-d tree also returns the zero vector, with score 0.
  const std::vector<uint32_t> all = IsKdTree() ? std::vector<uint32_t>{0, 4, 5, 3, 6, 2, 1}
                                               : std::vector<uint32_t>{0, 4, 5, 6, 2, 1};
  EXPECT_EQ(ResultIds(db_.vector_search(query_, 10, kMax)), all);
  EXPECT_EQ(ResultIds(db_.vector_search(query_, 10, 7)), all);
  EXPECT_EQ(db_.vector_search(query_, 10, kMax).back().score, -1.0);
  EXPECT_THAT(ResultIds(db_.vector_search(query_, 1, kMax)), ElementsAre(0));
  EXPECT_THAT(ResultIds(db_.vector_search(query_, 2, kMax)), ElementsAre(0, 4));
  EXPECT_EQ(ResultIds(db_.vector_search(query_, std::numeric_limits<size_t>::max(), kMax)), all);

  // A deleted node leaves the index at once, while older snapshots keep it.
  ASSERT_TRUE(db_.delete_node(0).ok());
  EXPECT_THAT(ResultIds(db_.vector_search(query_, 2, kMax)), ElementsAre(4, 5));
  EXPECT_THAT(ResultIds(db_.vector_search(query_, 2, 7)), ElementsAre(0, 4));
}

TEST_P(VectorSearchTest, UnusableQueriesFindNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::vector<float> query;
    size_t k;
  } cases[] = {
      {"k is 0", {1, 0, 0, 0}, 0},   {"too short", {1, 0, 0}, 5},     {"too long", {1, 0, 0, 0, 0}, 5},
      {"empty", {}, 5},               {"NaN", {1, nan, 0, 0}, 5},      {"infinity", {-inf, 0, 0, 0}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(db_.vector_search(c.query, c.k, kMax), IsEmpty());
    EXPECT_THAT(db_.vector_search(c.query, c.k, 6), IsEmpty());
  }
  // A zero query has no direction: the scan and the flat index drop every
  // node; the k-d tree scores every node 0.
  const std::vector<float> zero(4, 0.0f);
  EXPECT_THAT(db_.vector_search(zero, 3, 6), IsEmpty());
  const std::vector<SearchResult> current = db_.vector_search(zero, 3, kMax);
  if (IsKdTree()) {
    EXPECT_THAT(ResultScores(current), ElementsAre(0.0, 0.0, 0.0));
  } else {
    EXPECT_THAT(current, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Indexes, VectorSearchTest,
                         ::testing::Values(VectorIndexKind::flat, VectorIndexKind::kdtree),
                         [](const auto& info) { return std::string(vector_index_kind_name(info.param)); });

TEST(VectorSearchAgreementTest, IndexAndScanAgreeOnRandomData) {
  // A snapshot past the current one is not current, so it scans the table:
  // the index must rank the live nodes exactly as that scan does.
  for (VectorIndexKind kind : {VectorIndexKind::flat, VectorIndexKind::kdtree}) {
    SCOPED_TRACE(vector_index_kind_name(kind));
    TempDir dir;
    VeloraDB db;
    ASSERT_TRUE(db.open(dir.path(), Options(8, kind)).ok());
    std::mt19937 rng(2024);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto random_vector = [&] {
      std::vector<float> v(8);
      for (float& x : v) x = normal(rng);
      return v;
    };
    BatchInput batch;
    for (int i = 0; i < 400; ++i) batch.nodes.push_back(NodeWith("n", random_vector()));
    ASSERT_TRUE(db.put_batch(batch, nullptr).ok());
    for (uint32_t id = 0; id < 400; id += 7) ASSERT_TRUE(db.delete_node(id).ok());
    const uint64_t beyond = db.snapshot() + 1;
    for (int q = 0; q < 20; ++q) {
      const std::vector<float> query = random_vector();
      const std::vector<SearchResult> indexed = db.vector_search(query, 15, kMax);
      const std::vector<SearchResult> scanned = db.vector_search(query, 15, beyond);
      ASSERT_EQ(ResultIds(indexed), ResultIds(scanned));
      for (size_t i = 0; i < indexed.size(); ++i) EXPECT_NEAR(indexed[i].score, scanned[i].score, 1e-6);
    }
  }
}

}  // namespace
}  // namespace velora
