// The in-memory tables and indexes: visibility, the apply operations, the
// full rebuild, the live counters, vector checks and the metadata postings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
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

// Placeholder slots carry this value as both versions. The tests probe late snapshots at kMax - 1,
// the largest value still below it, so a placeholder's creation is not yet reached even there.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ------------------------------------------------------------ visibility ----

TEST(VisibilityTest, NodesAndEdgesAtSnapshots) {
  VeloraDB db;
  auto* impl = internal_state(db);
  // Rows are written straight into the table, not through the apply operations, so that each
  // version is exactly the one set here. Four rows make 4 the first id beyond the table.
  impl->nodes.resize(4);
  // 0: default-constructed (created 0, live); 1: live over [2, 5);
  // 2: never written; 3: live from 3.
  impl->nodes[1].created_version = 2;
  impl->nodes[1].deleted_version = 5;
  // Created and deleted at the same version, so the interval in which the slot would be live is
  // empty.
  impl->nodes[2].created_version = impl->nodes[2].deleted_version = kMax;
  impl->nodes[3].created_version = 3;

  // These edges share id 0. That does no harm, because visible_edge gets the edge itself and the
  // node table, and looks nothing up by edge id.
  auto edge = [](uint32_t from, uint32_t to, uint64_t created, uint64_t deleted = kNeverDeleted) {
    Edge e = MakeEdge(0, from, to);
    e.created_version = created;
    e.deleted_version = deleted;
    return e;
  };

  // One row drives one of two functions: with `node` set the row asks node_visible and `edge` is
  // ignored, otherwise it asks visible_edge.
  struct Case {
    const char* what;
    std::optional<uint32_t> node;  // set: node test; unset: `edge` test
    Edge edge;
    uint64_t snapshot;
    bool visible;
  };
  // An edge is visible when its own interval and both endpoints' intervals cover the snapshot. The
  // edge from 0 to 1 created at 3 shows this: it is visible at 3 and 4 and gone at 5, though it
  // was not deleted itself, because node 1 ends at 5. Ids past the table count as invisible
  // endpoints instead of being read.
  const Case cases[] = {
      {"default node at 0", 0, {}, 0, true},
      {"default node late", 0, {}, kMax - 1, true},
      {"node before creation", 1, {}, 1, false},
      {"node at creation", 1, {}, 2, true},
      {"node just before deletion", 1, {}, 4, true},
      {"node at deletion", 1, {}, 5, false},
      {"placeholder at 0", 2, {}, 0, false},
      {"placeholder late", 2, {}, kMax - 1, false},
      {"node beyond table", 9, {}, 3, false},
      {"default edge at 0", std::nullopt, Edge{}, 0, true},
      {"edge before creation", std::nullopt, edge(0, 1, 3), 2, false},
      {"edge at creation", std::nullopt, edge(0, 1, 3), 3, true},
      {"edge before endpoint delete", std::nullopt, edge(0, 1, 3), 4, true},
      {"edge at endpoint delete", std::nullopt, edge(0, 1, 3), 5, false},
      {"edge own delete", std::nullopt, edge(0, 3, 3, 4), 4, false},
      {"edge before own delete", std::nullopt, edge(0, 3, 3, 4), 3, true},
      {"edge to placeholder", std::nullopt, edge(0, 2, 0), 3, false},
      {"edge from beyond table", std::nullopt, edge(4, 0, 0), 3, false},
      {"edge to beyond table", std::nullopt, edge(0, 9, 0), 3, false},
      {"edge endpoint not yet created", std::nullopt, edge(0, 3, 0), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.node.has_value()) {
      EXPECT_EQ(impl->node_visible(*c.node, c.snapshot), c.visible);
    } else {
      EXPECT_EQ(visible_edge(c.edge, impl->nodes, c.snapshot), c.visible);
    }
  }
}

TEST(LatticeCoordHashTest, HashesTwelveLittleEndianBytes) {
  // The three coordinates as four bytes each, lowest byte first: 1 gives 01 00 00 00, -2 is
  // 0xFFFFFFFE and gives FE FF FF FF, and the smallest int32 is 0x80000000 and gives 00 00 00 80.
  // Spelling the bytes out keeps the expected hash independent of the host's byte order.
  const unsigned char bytes[12] = {0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
  const LatticeCoord coord{1, -2, std::numeric_limits<int32_t>::min()};
  EXPECT_EQ(VeloraDB::Impl::LatticeCoordHash{}(coord), static_cast<size_t>(fnv1a64(bytes, sizeof(bytes), kFnv1a64Start)));
  // The position of a coordinate counts: swapping q and r must give another hash.
  EXPECT_NE(VeloraDB::Impl::LatticeCoordHash{}({1, 2, 3}), VeloraDB::Impl::LatticeCoordHash{}({2, 1, 3}));
}

// ----------------------------------------------------- live vs. rebuilt ----

// Every index as order-free contents, so that an index built by the apply
// operations one commit at a time can be compared with one rebuilt from the
// tables alone.
struct IndexContents {
  // The lists are sorted but keep duplicates, so two indexes agree when each key has the same ids
  // the same number of times, whatever order they were appended in.
  std::map<uint32_t, std::vector<uint32_t>> incoming, outgoing, visible_bonds;
  std::map<uint64_t, std::vector<uint32_t>> signature;
  std::map<std::string, std::vector<uint32_t>> metadata, relation_key;
  std::map<std::tuple<int32_t, int32_t, int32_t>, uint32_t> coordinates;
  // (q, r, layer, node, neighbours) of cells of visible nodes; neighbour
  // slots naming invisible nodes read as empty.
  std::set<std::tuple<int32_t, int32_t, int32_t, uint32_t, std::vector<uint32_t>>> dense_cells;
  uint32_t next_node_id = 0, next_edge_id = 0;
  uint64_t next_version = 0, live_nodes = 0, live_edges = 0;
  // One list of (id, score) per query, in the order the search returned it. Both the ranking and
  // the exact score must agree, so ties have to be broken the same way in both databases.
  std::vector<std::vector<std::pair<uint32_t, double>>> searches;

  bool operator==(const IndexContents&) const = default;
};

// Works for the indexes that are maps from a key to a vector of ids. Copying into an ordered map
// removes the source map's iteration order from the comparison.
template <typename Map>
auto Sorted(const Map& map) {
  std::map<typename Map::key_type, std::vector<uint32_t>> out;
  for (const auto& [key, ids] : map) {
    // The entry is created even when the list is empty, so an empty list left behind in one index
    // and absent from the other shows up as a difference.
    auto& sorted = out[key];
    sorted = ids;
    std::sort(sorted.begin(), sorted.end());
  }
  return out;
}

// IdPostings is walked through a callback that hands out read-only spans, so the ids are copied
// before they can be sorted.
std::map<uint32_t, std::vector<uint32_t>> Sorted(const IdPostings& postings) {
  std::map<uint32_t, std::vector<uint32_t>> out;
  postings.for_each([&](uint32_t key, std::span<const uint32_t> ids) {
    auto& sorted = out[key];
    sorted.assign(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
  });
  return out;
}

IndexContents Capture(const VeloraDB::Impl& impl, const std::vector<std::vector<float>>& queries) {
  // One snapshot serves the visibility tests below, so bonds, cells and neighbours are judged at
  // the same version.
  const uint64_t now = impl.current_snapshot();
  IndexContents c;
  c.incoming = Sorted(impl.incoming);
  c.outgoing = Sorted(impl.outgoing);
  c.signature = Sorted(impl.signature_index);
  c.metadata = Sorted(impl.metadata_index);
  c.relation_key = Sorted(impl.relation_key_index);
  // Bond lists keep edges that became invisible since the last rebuild;
  // readers filter them, so only the visible part must agree.
  impl.bond_adjacency.for_each([&](uint32_t node, std::span<const uint32_t> ids) {
    std::vector<uint32_t> visible;
    for (uint32_t id : ids) {
      if (visible_edge(impl.edges[id], impl.nodes, now)) visible.push_back(id);
    }
    std::sort(visible.begin(), visible.end());
    // A node whose bonds have all become invisible gets no entry, which matches a rebuilt index,
    // where such a node is not listed at all.
    if (!visible.empty()) c.visible_bonds[node] = visible;
  });
  for (const auto& [coord, id] : impl.coordinate_map) c.coordinates[{coord.q, coord.r, coord.layer}] = id;
  for (const auto& cell : impl.dense_lattice_cells) {
    // A cell that still names a deleted node is skipped, so a leftover in the live index does not
    // count as a difference.
    if (!impl.node_visible(cell.node_id, now)) continue;
    std::vector<uint32_t> neighbors;
    // A slot that is already kNoNeighbor stays so whichever way the test falls; a slot naming a
    // node that is no longer visible is turned into it.
    for (uint32_t n : cell.neighbors) neighbors.push_back(impl.node_visible(n, now) ? n : kNoNeighbor);
    c.dense_cells.insert({cell.q, cell.r, cell.layer, cell.node_id, neighbors});
  }
  c.next_node_id = impl.next_node_id;
  c.next_edge_id = impl.next_edge_id;
  c.next_version = impl.next_version;
  c.live_nodes = impl.live_node_count;
  c.live_edges = impl.live_edge_count;
  for (const auto& q : queries) {
    auto& hits = c.searches.emplace_back();
    for (const SearchResult& hit : impl.index->search(q, 5)) hits.emplace_back(hit.id, hit.score);
  }
  return c;
}

// A vector index kind and the number of random steps: a few hundred rows
// are rebuilt on the calling thread alone, a few thousand on several.
struct LiveVersusRebuildCase {
  VectorIndexKind kind;
  int steps;
};

class LiveVersusRebuildTest : public ::testing::TestWithParam<LiveVersusRebuildCase> {};

// Two databases reach the same rows by different routes: one applies random writes one at a time,
// the other gets the finished rows and a single rebuild. Their captured indexes must then be
// equal.
TEST_P(LiveVersusRebuildTest, SameIndexesEitherWay) {
  DBOptions options;
  options.dimension = 4;
  options.vector_index = GetParam().kind;
  options.physical_lattice_storage = true;

  VeloraDB live_db;
  auto* live = internal_state(live_db);
  live->options = options;
  // The options have to be in place first: the rebuild reads the kind and the dimension to create
  // the vector index that the following writes go into.
  live->rebuild_indexes();
  Writer writer(live);

  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced and the
  // size checks after the loop stay meaningful.
  std::mt19937 rng(20240611);
  // Gives a number from 0 to n - 1. n must not be zero, since n - 1 would wrap to the largest
  // uint32.
  auto pick = [&rng](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // The two entries with \x1F are different pairs that join to one posting key, and the pair of
  // empty strings tests the shortest possible key.
  const std::vector<std::pair<std::string, std::string>> metadata_pool = {
      {"kind", "a"}, {"kind", "b"}, {"a\x1F", "b"}, {"a", "\x1F" "b"}, {"", ""}, {"team", "x"}};

  std::vector<uint32_t> visible_nodes;
  uint32_t next_node = 0, next_edge = 0;
  for (int step = 0; step < GetParam().steps; ++step) {
    // Of ten values, 0 to 4 add a node, 5 to 8 add an edge and 9 deletes a node. With fewer than
    // two visible nodes a node is added regardless, so the other branches have something to pick
    // from.
    const uint32_t action = pick(10);
    if (action < 5 || visible_nodes.size() < 2) {
      // The coordinates come from a small grid of 5 * 5 * 3 = 75 vectors, so many nodes share a
      // vector and the searches have to deal with equal scores. The constant third coordinate
      // rules out the zero vector.
      Node node = MakeNode(next_node++, {float(pick(5)) - 2.0f, float(pick(5)), 1.0f, float(pick(3))});
      node.signature = pick(4);
      // Draws up to two pairs. When both have the same key, insert keeps the first, so a node
      // holds one value per key.
      for (uint32_t k = pick(3); k > 0; --k) node.metadata.insert(metadata_pool[pick(metadata_pool.size())]);
      if (pick(4) != 0) {
        const LatticeCoord coord{int32_t(pick(5)) - 2, int32_t(pick(5)) - 2, int32_t(pick(2))};
        if (live->coordinate_map.count(coord) == 0) node.lattice = coord;  // the write path refuses taken cells
      }
      writer.PutNode(node);
      visible_nodes.push_back(node.id);
    } else if (action < 9) {
      const uint32_t from = visible_nodes[pick(visible_nodes.size())];
      // One edge in five is made a self-loop on purpose, because a self-loop bond is listed twice
      // under its node.
      const uint32_t to = pick(5) == 0 ? from : visible_nodes[pick(visible_nodes.size())];
      // Bond byte 6 lies outside the known kinds, as a replayed record may hold.
      Edge edge = MakeEdge(next_edge++, from, to, static_cast<BondType>(pick(7)));
      if (pick(3) == 0) edge.metadata["velora_relation_key"] = "rel" + std::to_string(pick(3));
      writer.PutEdge(edge);
    } else {
      // The position is kept so that the id can be handed to Delete before erase shifts the later
      // entries down.
      const size_t at = pick(visible_nodes.size());
      writer.Delete(visible_nodes[at]);
      visible_nodes.erase(visible_nodes.begin() + at);
    }
  }
  // These checks prove that the random run produced cells and deletions; without them the
  // comparisons below could pass on nearly empty indexes.
  ASSERT_GT(live->dense_lattice_cells.size(), 10u);
  ASSERT_LT(visible_nodes.size(), next_node);  // some nodes were deleted
  if (GetParam().steps > 1000) {
    ASSERT_GE(live->nodes.size() + live->edges.size(), 1024u);
  }

  // Replay: rows go straight into their slots (here in reverse order, so the
  // tables grow through placeholders), then one full rebuild.
  VeloraDB rebuilt_db;
  auto* rebuilt = internal_state(rebuilt_db);
  rebuilt->options = options;
  for (auto it = live->nodes.rbegin(); it != live->nodes.rend(); ++it) {
    // The slot must exist before the row is assigned. The first call, for the highest id, grows
    // the table to full size, and the later ones find their slot already there.
    rebuilt->ensure_node_slot(it->id);
    rebuilt->nodes[it->id] = *it;
  }
  for (auto it = live->edges.rbegin(); it != live->edges.rend(); ++it) {
    rebuilt->ensure_edge_slot(it->id);
    rebuilt->edges[it->id] = *it;
  }
  rebuilt->rebuild_indexes();

  const std::vector<std::vector<float>> queries = {{1, 0, 0, 0}, {0, 1, 1, 0}, {-1, 2, 1, 1}};
  const IndexContents from_live = Capture(*live, queries);
  const IndexContents from_rebuild = Capture(*rebuilt, queries);
  ASSERT_FALSE(from_live.visible_bonds.empty());
  if (GetParam().kind == VectorIndexKind::flat) {
    ASSERT_EQ(from_live.searches[0].size(), 5u);
  }
  // Compared field by field, so that a failure names the index that differs.
  EXPECT_EQ(from_live.incoming, from_rebuild.incoming);
  EXPECT_EQ(from_live.outgoing, from_rebuild.outgoing);
  EXPECT_EQ(from_live.signature, from_rebuild.signature);
  EXPECT_EQ(from_live.metadata, from_rebuild.metadata);
  EXPECT_EQ(from_live.relation_key, from_rebuild.relation_key);
  EXPECT_EQ(from_live.visible_bonds, from_rebuild.visible_bonds);
  EXPECT_EQ(from_live.coordinates, from_rebuild.coordinates);
  EXPECT_EQ(from_live.dense_cells, from_rebuild.dense_cells);
  EXPECT_EQ(from_live.next_node_id, from_rebuild.next_node_id);
  EXPECT_EQ(from_live.next_edge_id, from_rebuild.next_edge_id);
  EXPECT_EQ(from_live.next_version, from_rebuild.next_version);
  EXPECT_EQ(from_live.live_nodes, from_rebuild.live_nodes);
  EXPECT_EQ(from_live.live_edges, from_rebuild.live_edges);
  EXPECT_EQ(from_live.searches, from_rebuild.searches);
  // The second database began with a low transaction id, so the rebuild raised it to one past the
  // version counter.
  EXPECT_EQ(rebuilt->next_txid, rebuilt->next_version + 1);
  // Signature and metadata postings come back in the order the writes
  // appended them (ascending id), not merely with the same ids.
  EXPECT_EQ(rebuilt->signature_index.size(), live->signature_index.size());
  for (const auto& [signature, ids] : live->signature_index) {
    ASSERT_EQ(rebuilt->signature_index.count(signature), 1u);
    EXPECT_EQ(rebuilt->signature_index.at(signature), ids) << "signature " << signature;
  }
  EXPECT_EQ(rebuilt->metadata_index.size(), live->metadata_index.size());
  for (const auto& [key, ids] : live->metadata_index) {
    ASSERT_EQ(rebuilt->metadata_index.count(key), 1u);
    EXPECT_EQ(rebuilt->metadata_index.at(key), ids) << "posting " << key;
  }

  // The rebuild holds exactly the visible bond edges of each node in its
  // cell, ascending and distinct, and nothing but visible edges in its lists.
  for (const auto& cell : rebuilt->dense_lattice_cells) {
    // A node without visible bonds is missing from the map, and its cell must then hold an empty
    // list.
    const auto it = from_live.visible_bonds.find(cell.node_id);
    std::vector<uint32_t> expected;
    if (it != from_live.visible_bonds.end()) {
      expected = it->second;
      // A self-loop bond 3 appears as {3, 3} in the adjacency but as {3} in the cell. std::unique
      // removes neighbours only, which suffices because Capture sorted the list.
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    }
    EXPECT_EQ(cell.bonds, expected) << "node " << cell.node_id;
  }
  EXPECT_EQ(Sorted(rebuilt->bond_adjacency), from_rebuild.visible_bonds);
}

INSTANTIATE_TEST_SUITE_P(IndexKinds, LiveVersusRebuildTest,
                         ::testing::Values(LiveVersusRebuildCase{VectorIndexKind::flat, 160},
                                           LiveVersusRebuildCase{VectorIndexKind::kdtree, 160},
                                           LiveVersusRebuildCase{VectorIndexKind::flat, 3000},
                                           LiveVersusRebuildCase{VectorIndexKind::kdtree, 3000}),
                         [](const auto& info) {
                           // Builds test names such as "flat_160". The step count is needed
                           // because each kind occurs twice and test names must be unique.
                           return std::string(vector_index_kind_name(info.param.kind)) + "_" +
                                  std::to_string(info.param.steps);
                         });

// ------------------------------------------------------- slots, counters ----

TEST(TablesTest, NodeBeyondTheTableLeavesPlaceholders) {
  VeloraDB db;
  auto* impl = internal_state(db);
  impl->options.dimension = 2;
  impl->rebuild_indexes();
  // Writing id 10 into an empty table gives eleven slots, of which 0 to 9 are placeholders that
  // carry their own id but count as neither live nor visible.
  Writer(impl).PutNode(MakeNode(10, {1, 0}));

  ASSERT_EQ(impl->nodes.size(), 11u);
  EXPECT_EQ(impl->live_node_count, 1u);
  for (uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(impl->nodes[i].id, i);
    EXPECT_EQ(impl->nodes[i].created_version, kMax);
    EXPECT_EQ(impl->nodes[i].deleted_version, kMax);
    EXPECT_FALSE(impl->node_visible(i, 0));
    EXPECT_FALSE(impl->node_visible(i, kMax - 1));
  }

  // The rebuild skips placeholders: signature 0 is listed for node 10 only.
  impl->rebuild_indexes();
  EXPECT_THAT(impl->signature_index[0], ElementsAre(10u));
  EXPECT_EQ(impl->next_node_id, 11u);
  EXPECT_EQ(impl->live_node_count, 1u);

  impl->ensure_edge_slot(3);
  ASSERT_EQ(impl->edges.size(), 4u);
  EXPECT_EQ(impl->edges[3].id, 3u);
  EXPECT_EQ(impl->edges[3].created_version, kMax);
  EXPECT_DOUBLE_EQ(impl->edges[3].confidence, 0.9);
  // A slot that already exists leaves the table at its larger size.
  impl->ensure_edge_slot(1);  // no shrink, no change
  EXPECT_EQ(impl->edges.size(), 4u);
}

TEST(TablesTest, DeleteCountsEachVisibleEdgeOnce) {
  VeloraDB db;
  auto* impl = internal_state(db);
  impl->options.dimension = 2;
  impl->rebuild_indexes();
  Writer w(impl);
  const LatticeCoord cell{0, 0, 0};
  for (uint32_t id = 0; id < 5; ++id) {
    // Node 0 alone takes the cell, so deleting it later must free the cell, while the shared
    // metadata pair puts all five nodes into one posting.
    w.PutNode(MakeNode(id, {1, float(id)}, id == 0 ? std::optional(cell) : std::nullopt, {{"k", "v"}}));
  }
  w.PutEdge(MakeEdge(0, 0, 1));                  // outgoing, visible
  w.PutEdge(MakeEdge(1, 2, 0));                  // incoming, visible
  w.PutEdge(MakeEdge(2, 0, 3));                  // becomes invisible below
  w.PutEdge(MakeEdge(3, 4, 4, BondType::sigma));  // self-loop bond
  // A self-loop bond is listed once for each end, hence twice under node 4.
  EXPECT_THAT(impl->bond_adjacency.find(4), ElementsAre(3u, 3u));
  EXPECT_EQ(impl->live_edge_count, 4u);

  w.Delete(3);
  EXPECT_EQ(impl->live_edge_count, 3u);
  // The count goes from 3 to 1: edges 0 and 1 lose their endpoint, while edge 2 was already taken
  // off when node 3 went. Counting it again would give 0 and lose the live self-loop.
  w.Delete(0);  // two visible edges and one already invisible
  EXPECT_EQ(impl->live_edge_count, 1u);
  EXPECT_EQ(impl->live_node_count, 3u);
  EXPECT_EQ(impl->coordinate_map.count(cell), 0u);
  EXPECT_THAT(impl->metadata_postings_verified("k", "v"), ElementsAre(0u, 1u, 2u, 3u, 4u));
  w.Delete(4);  // the self-loop counts once
  EXPECT_EQ(impl->live_edge_count, 0u);

  // The freed cell can be taken again by a later node.
  w.PutNode(MakeNode(5, {0, 1}, cell));
  ASSERT_NE(impl->coordinate_map.find(cell), impl->coordinate_map.end());
  EXPECT_EQ(impl->coordinate_map.find(cell)->second, 5u);

  // The counters stop at zero.
  w.PutEdge(MakeEdge(4, 5, 5));
  // Both counters are forced to zero while a node and its self-loop are still live. An unsigned
  // counter lowered past zero would wrap to a huge number.
  impl->live_edge_count = 0;
  impl->live_node_count = 0;
  w.Delete(5);
  EXPECT_EQ(impl->live_edge_count, 0u);
  EXPECT_EQ(impl->live_node_count, 0u);
}

TEST(TablesTest, RebuildOnEmptyTablesKeepsVersionCounters) {
  struct Case {
    uint64_t next_version_before, next_txid_before, next_version_after, next_txid_after;
  };
  // The rebuild raises the version to at least 1 and the transaction id to at least one past the
  // version, and lowers neither. So (7, 3) becomes (7, 8), (7, 50) stays as it is, and (0, 1)
  // becomes (1, 2).
  for (const Case& c : {Case{0, 1, 1, 2}, Case{1, 1, 1, 2}, Case{7, 3, 7, 8}, Case{7, 50, 7, 50}}) {
    VeloraDB db;
    auto* impl = internal_state(db);
    impl->next_version = c.next_version_before;
    impl->next_txid = c.next_txid_before;
    impl->rebuild_indexes();
    EXPECT_EQ(impl->next_version, c.next_version_after);
    EXPECT_EQ(impl->next_txid, c.next_txid_after);
    EXPECT_EQ(impl->next_node_id, 0u);
    EXPECT_EQ(impl->next_edge_id, 0u);
  }
}

TEST(TablesTest, VectorValidMessages) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  struct Case {
    uint32_t dimension;
    std::vector<float> vector;
    const char* message;  // null: valid
  };
  // The rows fix the order of the checks: a zero dimension is reported before the NaN is looked
  // at, and a wrong length before the values are. The largest finite floats and negative zero are
  // accepted.
  const Case cases[] = {
      {0, {}, "database dimension is zero"},
      {0, {nan}, "database dimension is zero"},
      {4, {1, 2, 3}, "expected dimension 4, got 3"},
      {4, {}, "expected dimension 4, got 0"},
      {4, {1, nan, 3, 4}, "vector contains NaN or infinity"},
      {4, {1, 2, 3, inf}, "vector contains NaN or infinity"},
      {4, {-inf, 2, 3, 4}, "vector contains NaN or infinity"},
      {4, {big, -big, 0, -0.0f}, nullptr},
  };
  for (const Case& c : cases) {
    VeloraDB db;
    auto* impl = internal_state(db);
    impl->options.dimension = c.dimension;
    // The preset text shows that a valid vector leaves the caller's message alone.
    std::string message = "untouched";
    EXPECT_EQ(impl->vector_valid(c.vector, &message), c.message == nullptr);
    EXPECT_EQ(message, c.message == nullptr ? "untouched" : c.message);
    // The message pointer may be null; the verdict must be the same without it.
    EXPECT_EQ(impl->vector_valid(c.vector, nullptr), c.message == nullptr);
  }
}

TEST(TablesTest, RebuildChoosesTheVectorIndex) {
  struct Case {
    VectorIndexKind kind;
    uint32_t dimension;
    const char* name;
  };
  // Automatic choice switches between dimension 32 and 33, whereas an explicit kdtree or flat
  // holds at any dimension tried here. The faiss kind and a value outside the enum both end up as
  // flat.
  const Case cases[] = {
      {VectorIndexKind::auto_select, 32, "kdtree"}, {VectorIndexKind::auto_select, 33, "flat"},
      {VectorIndexKind::kdtree, 300, "kdtree"},     {VectorIndexKind::flat, 2, "flat"},
      {VectorIndexKind::faiss, 2, "flat"},          {static_cast<VectorIndexKind>(9), 2, "flat"},
  };
  for (const Case& c : cases) {
    VeloraDB db;
    auto* impl = internal_state(db);
    impl->options.vector_index = c.kind;
    impl->options.dimension = c.dimension;
    impl->rebuild_indexes();
    ASSERT_NE(impl->index, nullptr);
    EXPECT_STREQ(impl->index->name(), c.name) << static_cast<int>(c.kind) << " / " << c.dimension;
  }
}

// ------------------------------------------------------ metadata postings ----

TEST(MetadataPostingsTest, VerifiedLookupSeparatesJoinedKeyCollisions) {
  VeloraDB db;
  auto* impl = internal_state(db);
  impl->options.dimension = 1;
  impl->rebuild_indexes();
  Writer w(impl);
  // "a\x1F" + "b" and "a" + "\x1Fb" join to the same posting key.
  w.PutNode(MakeNode(0, {1}, std::nullopt, {{"a\x1F", "b"}}));
  w.PutNode(MakeNode(1, {1}, std::nullopt, {{"a", "\x1F" "b"}}));
  w.PutNode(MakeNode(2, {1}, std::nullopt, {{"a\x1F", "b"}, {"a", "\x1F" "b"}}));
  w.PutNode(MakeNode(3, {1}, std::nullopt, {{"a", "b"}}));
  impl->apply_committed_node(impl->nodes[0]);  // a repeated apply lists 0 twice
  // The five entries are one each from nodes 0 and 1, two from node 2, whose two pairs join to the
  // same key, and one more from the repeated apply.
  ASSERT_EQ(impl->metadata_index.at(std::string("a\x1F\x1F" "b")).size(), 5u);

  // The lookup compares the real key and value of each listed node and drops repeats: of the five
  // entries, 0 and 2 hold this pair, and both are returned once.
  EXPECT_THAT(impl->metadata_postings_verified("a\x1F", "b"), ElementsAre(0u, 2u));
  EXPECT_THAT(impl->metadata_postings_verified("a", "\x1F" "b"), ElementsAre(1u, 2u));
  EXPECT_THAT(impl->metadata_postings_verified("a", "b"), ElementsAre(3u));
  EXPECT_THAT(impl->metadata_postings_verified("a", "c"), IsEmpty());

  // Deleted nodes stay in the result; callers filter by their snapshot.
  w.Delete(2);
  EXPECT_THAT(impl->metadata_postings_verified("a\x1F", "b"), ElementsAre(0u, 2u));
  // The rebuild lists deleted nodes too, so node 2 is still found afterwards.
  impl->rebuild_indexes();
  EXPECT_THAT(impl->metadata_postings_verified("a", "\x1F" "b"), ElementsAre(1u, 2u));
}

}  // namespace
}  // namespace velora
