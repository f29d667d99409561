// Bundle retrieval's walk on small hand-made graphs: hop limits, modes,
// validity times, paths per target, contradiction attachment, edges that an
// id scan bounded by the live edge count would miss, and the work budget.
#include "server/bundle_retrieval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/db.h"
#include "tests/temp_dir.h"

namespace velora::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds small graphs in a database opened in a temporary directory, then checks the walk from an
// anchor node and the JSON text that describes it. Tests add nodes before the edges that join
// them, and mostly name both by literal ids, which relies on a fresh database numbering them from
// 0 in insertion order. The walk's result is read through Targets for the reached nodes in order,
// and through Find for one target's paths and contradictions. The last two tests compare the whole
// JSON string instead, so key order and number format count as well.
class BundleWalkTest : public ::testing::Test {
 protected:
  // The dimension must match the two-element vector that Node stores. A failed open is fatal here,
  // so the test body does not run on a closed database.
  void SetUp() override {
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    ASSERT_TRUE(db_.open(dir_.path(), options).ok());
  }
  // Content and vector are the same for all nodes, so only metadata and edges can make the walk
  // treat them differently. A failed insert is reported but does not stop the test.
  uint32_t Node(Metadata metadata = {}) {
    NodeInput input;
    input.content = "n";
    input.vector = {1.0f, 0.0f};
    input.metadata = std::move(metadata);
    uint32_t id = 0;
    EXPECT_TRUE(db_.put_node(input, &id).ok());
    return id;
  }
  // Drops the ids: callers go on to use 0 to count - 1 as literals, so call it before any other
  // insert.
  void Nodes(int count) {
    for (int i = 0; i < count; ++i) Node();
  }
  // The defaults describe an edge that the walk follows in balanced mode; a test overrides just
  // the property it is about.
  uint32_t EdgeOf(uint32_t from, uint32_t to, double confidence = 0.9, EdgeOrigin origin = EdgeOrigin::observed,
                  EdgeRole role = EdgeRole::causal, Metadata metadata = {}) {
    EdgeInput input;
    input.from = from;
    input.to = to;
    input.confidence = confidence;
    input.origin = origin;
    input.role = role;
    input.metadata = std::move(metadata);
    uint32_t id = 0;
    const Status s = db_.put_edge(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }
  // Keeps the walk's own order, so comparisons with ElementsAre check the order of targets as well
  // as their set.
  std::vector<uint32_t> Targets(const BundleWalk& walk) {
    std::vector<uint32_t> out;
    for (const BundleTarget& t : walk.targets) out.push_back(t.target);
    return out;
  }
  // The result points into the walk passed in, so keep that walk in a named variable for as long
  // as the pointer is used. Null means the target was not reached.
  const BundleTarget* Find(const BundleWalk& walk, uint32_t target) {
    for (const BundleTarget& t : walk.targets) {
      if (t.target == target) return &t;
    }
    return nullptr;
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the database's files must outlive it.
  test_support::TempDir dir_;
  VeloraDB db_;
};

TEST_F(BundleWalkTest, ChainWithinTheHopLimit) {
  Nodes(3);
  EdgeOf(0, 1, 0.9);
  EdgeOf(1, 2, 0.8);
  const BundleWalk walk = walk_bundle(db_, 0, 3, "balanced", "");
  ASSERT_TRUE(walk.anchor_usable);
  EXPECT_THAT(Targets(walk), ElementsAre(1, 2));
  const BundleTarget* two = Find(walk, 2);
  ASSERT_EQ(two->paths.size(), 1u);
  EXPECT_THAT(two->paths[0].nodes, ElementsAre(0, 1, 2));
  EXPECT_THAT(two->paths[0].edges, ElementsAre(0, 1));
  // Confidence multiplies along the path: 0.9 * 0.8 = 0.72. The comparison allows for rounding in
  // the last digits.
  EXPECT_DOUBLE_EQ(two->paths[0].confidence, 0.72);
  EXPECT_THAT(walk.warnings, IsEmpty());
  EXPECT_THAT(Targets(walk_bundle(db_, 0, 1, "balanced", "")), ElementsAre(1));
}

TEST_F(BundleWalkTest, ModeDecidesWhichOriginsAreFollowed) {
  Nodes(4);
  EdgeOf(0, 1, 0.9, EdgeOrigin::inferred);
  EdgeOf(0, 2, 0.9, EdgeOrigin::hypothetical);
  EdgeOf(0, 3, 0.9, EdgeOrigin::discovered);
  struct Case {
    std::string mode;
    std::vector<uint32_t> targets;
  };
  // Edge origins by target: 1 inferred, 2 hypothetical, 3 discovered. Empirical keeps only 3,
  // balanced adds 1, and theoretical and exploratory add 2. Case is ignored, and an empty or
  // unknown mode acts as balanced.
  const std::vector<Case> cases = {
      {"empirical", {3}},      {"EMPIRICAL", {3}},          {"balanced", {1, 3}},
      {"", {1, 3}},            {"unknown", {1, 3}},         {"theoretical", {1, 2, 3}},
      {"Exploratory", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Targets(walk_bundle(db_, 0, 2, c.mode, "")), c.targets) << c.mode;
  }
  const BundleWalk all = walk_bundle(db_, 0, 1, "theoretical", "");
  EXPECT_TRUE(Find(all, 2)->paths[0].contains_hypothetical);
  EXPECT_FALSE(Find(all, 1)->paths[0].contains_hypothetical);
}

TEST_F(BundleWalkTest, ValidityWindowsAtAnInstant) {
  const Metadata expired = {{"valid_until", "2019-12-31T23:59:59Z"}};
  const uint32_t a = Node();
  const uint32_t expired_node = Node(expired);
  const uint32_t b = Node();
  const uint32_t c = Node();
  // This window ends before it starts, so no instant can lie inside it.
  const uint32_t backwards = Node({{"valid_from", "2021-01-01T00:00:00Z"}, {"valid_until", "2020-01-01T00:00:00Z"}});
  EdgeOf(a, expired_node);
  EdgeOf(a, b, 0.9, EdgeOrigin::observed, EdgeRole::causal, expired);
  EdgeOf(a, c);
  EdgeOf(a, backwards);
  // One second after the expired window ends. That rules out expired_node by its own window and b
  // by the window of the edge to it, leaving c.
  const std::string at = "2020-01-01T00:00:00Z";
  EXPECT_THAT(Targets(walk_bundle(db_, a, 2, "balanced", at)), ElementsAre(c));
  EXPECT_FALSE(walk_bundle(db_, expired_node, 2, "balanced", at).anchor_usable);
  // Without an instant every well-formed window passes; a backwards one never does.
  EXPECT_THAT(Targets(walk_bundle(db_, a, 2, "balanced", "")), ElementsAre(expired_node, b, c));
  EXPECT_FALSE(walk_bundle(db_, backwards, 2, "balanced", "").anchor_usable);
  // An instant that cannot be parsed makes the anchor unusable, rather than being treated like an
  // empty one.
  EXPECT_FALSE(walk_bundle(db_, a, 2, "balanced", "yesterday").anchor_usable);
  EXPECT_FALSE(walk_bundle(db_, 999, 2, "balanced", "").anchor_usable);
}

TEST_F(BundleWalkTest, EveryRouteToATargetIsAPath) {
  Nodes(3);
  EdgeOf(0, 1);  // 0: depth 1
  EdgeOf(0, 2);  // 1
  EdgeOf(2, 1);  // 2: reaches 1 again at depth 2
  EdgeOf(0, 1);  // 3: parallel to edge 0
  EdgeOf(1, 0);  // 4: back to the anchor, never a target
  const BundleWalk walk = walk_bundle(db_, 0, 3, "balanced", "");
  EXPECT_THAT(Targets(walk), ElementsAre(1, 2));
  const BundleTarget* one = Find(walk, 1);
  // Shorter paths come first, and those of equal length follow edge id: edge 0, then edge 3, then
  // the two-hop route over edges 1 and 2.
  ASSERT_EQ(one->paths.size(), 3u);
  EXPECT_THAT(one->paths[0].edges, ElementsAre(0));
  EXPECT_THAT(one->paths[1].edges, ElementsAre(3));
  EXPECT_THAT(one->paths[2].edges, ElementsAre(1, 2));
}

TEST_F(BundleWalkTest, ContradictionsTouchingAnyPathNodeAreAttached) {
  Nodes(4);
  EdgeOf(0, 1);                                                            // 0
  EdgeOf(1, 2, 0.5, EdgeOrigin::observed, EdgeRole::contradicts);          // 1: on the path to 2
  // Balanced mode does not follow a hypothetical edge, yet this one is still attached as a
  // contradiction, and node 3 does not become a target through it.
  EdgeOf(3, 0, 0.7, EdgeOrigin::hypothetical, EdgeRole::contradicts);      // 2: anchor and an unrelated node
  const BundleWalk walk = walk_bundle(db_, 0, 2, "balanced", "");
  const BundleTarget* one = Find(walk, 1);
  const BundleTarget* two = Find(walk, 2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // The flag looks only at the path's own edges, here edge 0, while attachment looks at edges
  // touching the path's nodes. The two can therefore differ for one target.
  EXPECT_FALSE(one->paths[0].contains_contradiction);
  ASSERT_EQ(one->attached_contradictions.size(), 2u);  // edge 1 touches node 1, edge 2 the anchor
  EXPECT_EQ(one->attached_contradictions[0].id, 1u);
  EXPECT_EQ(one->attached_contradictions[1].id, 2u);
  EXPECT_TRUE(two->paths[0].contains_contradiction);
  // Edge 1 touches both node 1 and node 2 on this path but is attached once.
  ASSERT_EQ(two->attached_contradictions.size(), 2u);
}

// The live edge count says nothing about where the edge ids of a node lie:
// here 40 dead edges come first and the live edges sit past them.
TEST_F(BundleWalkTest, EdgesPastALongRunOfDeadIdsAreReached) {
  Nodes(3);
  const uint32_t doomed = Node();
  for (int i = 0; i < 40; ++i) EdgeOf(0, doomed);
  // Deleting the node also removes its 40 edges from the live count, which the check for 3 below
  // relies on.
  ASSERT_TRUE(db_.delete_node(doomed).ok());
  const uint32_t forward = EdgeOf(0, 1);
  EdgeOf(1, 2);
  // Leads back to the anchor, so it adds no target, but it touches node 0 and is thus attached to
  // the paths starting there.
  const uint32_t contradiction = EdgeOf(2, 0, 0.9, EdgeOrigin::observed, EdgeRole::contradicts);
  ASSERT_EQ(db_.edge_count(), 3u);
  const BundleWalk walk = walk_bundle(db_, 0, 3, "balanced", "");
  EXPECT_THAT(Targets(walk), ElementsAre(1, 2));
  EXPECT_EQ(Find(walk, 1)->paths[0].edges[0], forward);
  ASSERT_EQ(Find(walk, 1)->attached_contradictions.size(), 1u);
  EXPECT_EQ(Find(walk, 1)->attached_contradictions[0].id, contradiction);
}

TEST_F(BundleWalkTest, BudgetCutsTheWalkAndSaysSo) {
  Nodes(6);
  for (uint32_t to = 1; to <= 5; ++to) EdgeOf(0, to);
  struct Case {
    // Edge visits come first, then paths: {3, 100} stops after three of the five edges, {100, 2}
    // after two paths.
    BundleBudget budget;
    size_t targets;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {{3, 100}, 3, {kEdgeBudgetWarning}},
      {{100, 2}, 2, {kPathBudgetWarning}},
      {{100, 100}, 5, {}},
  };
  for (const Case& c : cases) {
    const BundleWalk walk = walk_bundle(db_, 0, 3, "balanced", "", c.budget);
    EXPECT_EQ(walk.targets.size(), c.targets);
    EXPECT_EQ(walk.warnings, c.warnings);
  }
}

// ------------------------------------------------------------- JSON ----

TEST_F(BundleWalkTest, AnswerTextIsExact) {
  Nodes(3);
  EdgeOf(0, 1, 0.9);
  EdgeOf(1, 2, 0.8);
  // Both paths end in the same three flags. There is no warnings key in the expected text, as
  // nothing was cut.
  const std::string path_tail = ",\"temporal_consistent\":true,\"contains_contradiction\":false,"
                                "\"contains_hypothetical\":false}";
  EXPECT_EQ(build_bundle_json(db_, 0, 3, "balanced", ""),
            "{\"anchor\":0,\"mode\":\"balanced\",\"as_of\":\"\",\"max_hops\":3,\"targets\":["
            "{\"target\":1,\"degeneracy\":1,\"best_confidence\":0.9,\"has_contradiction\":false,"
            "\"attached_contradictions\":[],\"paths\":[{\"nodes\":[0,1],\"edges\":[0],\"roles\":[\"causal\"],"
            "\"origins\":[\"observed\"],\"confidence\":0.9" + path_tail + "]},"
            "{\"target\":2,\"degeneracy\":1,\"best_confidence\":0.72,\"has_contradiction\":false,"
            "\"attached_contradictions\":[],\"paths\":[{\"nodes\":[0,1,2],\"edges\":[0,1],"
            "\"roles\":[\"causal\",\"causal\"],\"origins\":[\"observed\",\"observed\"],\"confidence\":0.72" +
                path_tail + "]}]}");
}

TEST_F(BundleWalkTest, WarningAndContradictionTexts) {
  Nodes(3);
  EdgeOf(0, 1, 0.5, EdgeOrigin::inferred, EdgeRole::contradicts);
  struct Case {
    uint32_t anchor;
    std::string mode;
    std::string as_of;
    std::string json;
  };
  // Node 7 does not exist, and its empty mode is reported as balanced. An unusable anchor's answer
  // has no max_hops. In the empirical case the inferred edge is not followed, which gives empty
  // targets without a warning. In the last case the same edge is both the path and its attached
  // contradiction.
  const std::vector<Case> cases = {
      {7, "", "", "{\"anchor\":7,\"mode\":\"balanced\",\"as_of\":\"\",\"targets\":[],"
                  "\"warnings\":[\"anchor_not_found_or_not_temporally_valid\"]}"},
      {0, "x", "yesterday", "{\"anchor\":0,\"mode\":\"x\",\"as_of\":\"yesterday\",\"targets\":[],"
                             "\"warnings\":[\"anchor_not_found_or_not_temporally_valid\"]}"},
      // The mode is echoed as given and compared in lower case.
      {0, "EMPIRICAL", "", "{\"anchor\":0,\"mode\":\"EMPIRICAL\",\"as_of\":\"\",\"max_hops\":2,\"targets\":[]}"},
      {0, "balanced", "2020-01-01T00:00:00Z",
       "{\"anchor\":0,\"mode\":\"balanced\",\"as_of\":\"2020-01-01T00:00:00Z\",\"max_hops\":2,\"targets\":["
       "{\"target\":1,\"degeneracy\":1,\"best_confidence\":0.5,\"has_contradiction\":true,"
       "\"attached_contradictions\":[{\"edge\":0,\"from\":0,\"to\":1,\"origin\":\"inferred\","
       "\"role\":\"contradicts\",\"confidence\":0.5}],\"paths\":[{\"nodes\":[0,1],\"edges\":[0],"
       "\"roles\":[\"contradicts\"],\"origins\":[\"inferred\"],\"confidence\":0.5,"
       "\"temporal_consistent\":true,\"contains_contradiction\":true,\"contains_hypothetical\":false}]}]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_bundle_json(db_, c.anchor, 2, c.mode, c.as_of), c.json) << c.mode;
  }
  // With no edge visits allowed the walk is cut before its first target. Unlike the unusable
  // anchor, this answer still carries max_hops.
  const std::string cut = build_bundle_json(db_, 0, 2, "balanced", "", BundleBudget{0, 10});
  EXPECT_EQ(cut,
            "{\"anchor\":0,\"mode\":\"balanced\",\"as_of\":\"\",\"max_hops\":2,\"targets\":[],"
            "\"warnings\":[\"edge_visit_budget_exhausted\"]}");
}

}  // namespace
}  // namespace velora::server
