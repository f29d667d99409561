// Evidence expansion and the dialectic engine over small stored graphs: a
// chain, edge kinds per query mode, a contradiction, hyperedge groups, time
// windows, seeds and signatures, the budgets (including the bound on queued
// states with a very large hyperedge group), and convergence, opposition and
// the synthesis of a dialectic run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/dialectic_internal.h"
#include "reasoning/epistemic.h"
#include "storage/db.h"
#include "tests/temp_dir.h"
#include "tests/thresholds.h"

// The expansion's helpers must stay private to it: were one of these
// exported, this definition would clash with it at link time.
namespace velora {
// These stubs need external linkage, so they stand outside the unnamed namespace; moved into it,
// they would link whatever the library exports and the check would be void. No test calls them, so
// their bodies are arbitrary. A clash depends on name, namespace and parameter types, so a stub
// guards a helper only while its signature matches the helper's.
double unit_score(double value) { return value; }
double rankable_score(double value) { return value; }
void widen(DialecticOptions*) {}
namespace expansion {
const std::string& metadata_value(const Metadata&, const std::string& key) { return key; }
bool edge_allowed(const Edge&, QueryMode) { return false; }
double step_factor(double value) { return value; }
std::string group_key(const Edge&, const std::string& id) { return id; }
}  // namespace expansion
}  // namespace velora

namespace velora {
namespace {

using test_support::kNaN;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Equals the vector that anchor() stores, so an anchor enters the walk with similarity 1.0 and
// path scores below are plain products of the edge factors.
const std::vector<float> kQuery{1.0f, 0.0f};

// The confidence of a root from its metrics, written out as documented.
double root_confidence(double paths, double mean_score, double diversity, double coverage,
                       double contradiction, double risk) {
  // The positive weights sum to 0.95, so even a perfect root stays below 1. Paths and diversity
  // saturate at 3. Example: one path of score 1.0 without edges, diversity 0 and coverage 1 gives
  // 0.05 + 0.6 + 0 + 0.1 = 0.75.
  const double c = 0.15 * std::min(1.0, paths / 3.0) + 0.6 * mean_score +
                   0.1 * std::min(1.0, diversity / 3.0) + 0.1 * coverage - 0.2 * contradiction -
                   0.15 * risk;
  // The two penalties can outweigh the rest: a root of weak paths with full contradiction and risk
  // loses 0.35 and would go negative.
  return std::clamp(c, 0.0, 1.0);
}

// A database of two-dimensional vectors. Anchors point along the query and
// are the only vector hits; every other node has a zero vector, which the
// flat index and the scan of an older snapshot never return.
class Graph {
 public:
  // Setup failures are reported with EXPECT, because the ASSERT macros return from the function
  // and cannot be used in a constructor.
  Graph() {
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    options.vector_index = VectorIndexKind::flat;
    EXPECT_TRUE(db_.open(dir_.path(), options).ok());
  }

  uint32_t node(bool is_root, Metadata metadata = {}, uint64_t signature = 0) {
    return add_node(is_root, {0.0f, 0.0f}, std::move(metadata), signature);
  }
  uint32_t anchor(bool is_root = false, Metadata metadata = {}, uint64_t signature = 0) {
    return add_node(is_root, {1.0f, 0.0f}, std::move(metadata), signature);
  }
  uint32_t add_node(bool is_root, std::vector<float> vector, Metadata metadata, uint64_t signature) {
    NodeInput input;
    input.is_root = is_root;
    input.vector = std::move(vector);
    input.metadata = std::move(metadata);
    input.signature = signature;
    // In a fresh graph ids count up from 0 in the order of the calls. Several tests write ids as
    // literals in hyperedge metadata, so the order in which they create nodes matters.
    uint32_t id = 0;
    EXPECT_TRUE(db_.put_node(input, &id).ok());
    return id;
  }

  // Edges carry a source by default, so that they raise no finding.
  uint32_t edge(uint32_t from, uint32_t to, double confidence = 0.9,
                Metadata metadata = {{"source_id", "doc"}}, EdgeOrigin origin = EdgeOrigin::observed,
                EdgeRole role = EdgeRole::causal) {
    // An edge points from cause to effect, while the expansion walks it backwards, from `to` to
    // `from`. A root is therefore found upstream of its anchor, and a path lists its nodes root
    // first.
    EdgeInput input;
    input.from = from;
    input.to = to;
    input.confidence = confidence;
    input.metadata = std::move(metadata);
    input.origin = origin;
    input.role = role;
    uint32_t id = 0;
    EXPECT_TRUE(db_.put_edge(input, &id).ok());
    return id;
  }

  BundleSet expand(const DialecticOptions& options = {}, uint64_t signature = 0,
                   const std::vector<float>& query = kQuery) const {
    // A new expander is made for each call, so two calls in one test share nothing but the stored
    // graph. A signature of 0 leaves the signature filter off.
    return VeloraEvidenceExpander(db_).expand(query, signature, options, kLatestSnapshot);
  }
  DialecticResult reason(const DialecticOptions& options = {},
                         uint64_t snapshot = kLatestSnapshot) const {
    // The signature is fixed at 0, so no node is filtered out by it. The snapshot can be chosen,
    // which lets a test reason over the graph as it was before later writes.
    return DialecticEngine(db_).reason(kQuery, 0, options, snapshot);
  }

  // Gives tests the snapshot number and batch writes, which the helpers above do not cover.
  VeloraDB& db() { return db_; }

 private:
  // Must be declared before db_: members are destroyed in reverse order, so the database goes
  // first, while its directory still exists.
  test_support::TempDir dir_;
  VeloraDB db_;
};

// Bundles hold their roots in rank order. Sorting by id lets a test list the expected roots in the
// order it created them, without depending on confidences.
std::vector<uint32_t> root_ids(const BundleSet& bundle) {
  std::vector<uint32_t> ids;
  for (const RootBundle& root : bundle.roots) ids.push_back(root.root_node);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Returns a pointer into the bundle, or null if the root was not reached. The bundle must outlive
// the pointer, so do not pass a temporary and keep the result.
const RootBundle* find_root(const BundleSet& bundle, uint32_t id) {
  for (const RootBundle& root : bundle.roots) {
    if (root.root_node == id) return &root;
  }
  return nullptr;
}

// Joins each finding to its edge, as in "1:MISSING_EVIDENCE", and keeps the order of the path, so
// one comparison checks the code, the edge and the sequence.
std::vector<std::string> finding_codes(const DialecticPath& path) {
  std::vector<std::string> codes;
  for (const ProvenanceFinding& f : path.provenance_findings) {
    codes.push_back(std::to_string(f.edge_id) + ":" + f.code);
  }
  return codes;
}

// ------------------------------------------------------------------ chain ----

TEST(EvidenceExpansionTest, ChainGivesOneExactPathWithItsMetrics) {
  // The smallest graph with every metric away from its trivial value: two edges of different
  // confidence, of which one has a source and the other has none.
  Graph g;
  const uint32_t root = g.node(true);
  const uint32_t middle = g.node(false);
  const uint32_t anchor = g.anchor();
  const uint32_t sourced = g.edge(root, middle, 0.8, {{"source_id", "doc-1"}, {"span", "s"}});
  const uint32_t unsourced = g.edge(middle, anchor, 0.5, {});

  const BundleSet bundle = g.expand();
  EXPECT_EQ(bundle.snapshot_version, g.db().snapshot());
  EXPECT_THAT(bundle.semantic_candidates, ElementsAre(anchor));
  // One state each for the anchor, the middle node and the root.
  EXPECT_EQ(bundle.visited_states, 3u);
  EXPECT_FALSE(bundle.truncated);
  EXPECT_THAT(bundle.warnings, IsEmpty());
  ASSERT_EQ(bundle.roots.size(), 1u);

  const RootBundle& r = bundle.roots[0];
  EXPECT_EQ(r.root_node, root);
  ASSERT_EQ(r.paths.size(), 1u);
  const DialecticPath& path = r.paths[0];
  EXPECT_EQ(path.root_node, root);
  EXPECT_EQ(path.anchor_node, anchor);
  EXPECT_THAT(path.nodes, ElementsAre(root, middle, anchor));
  EXPECT_THAT(path.edges, ElementsAre(sourced, unsourced));
  // Compared exactly, so the order of the factors counts: similarity first, then the edge next to
  // the anchor (0.5), then the one next to the root (0.8). Floating-point products in another
  // order may differ in the last bit.
  EXPECT_EQ(path.score, 1.0 * 0.5 * 0.8);
  EXPECT_FALSE(path.contains_contradiction);
  EXPECT_FALSE(path.contains_hypothetical);
  EXPECT_TRUE(path.temporal_window_valid);
  // Evidence and findings run anchor side first.
  ASSERT_EQ(path.evidence.size(), 1u);
  EXPECT_EQ(path.evidence[0].source_id, "doc-1");
  EXPECT_EQ(path.evidence[0].span, "s");
  EXPECT_THAT(finding_codes(path), ElementsAre(std::to_string(unsourced) + ":MISSING_EVIDENCE"));
  EXPECT_THAT(path.joint_requirements, IsEmpty());
  EXPECT_EQ(path.verifier_verdict, PathVerdict::none);

  // Degeneracy is the number of paths. Diversity is the number of distinct edges divided by the
  // number of paths, here 2 / 1. Coverage and risk are shares of the path's edges: one of two has
  // evidence, one of two raises a finding.
  EXPECT_EQ(r.degeneracy, 1.0);
  EXPECT_EQ(r.diversity, 2.0);
  EXPECT_EQ(r.contradiction_ratio, 0.0);
  EXPECT_EQ(r.evidence_coverage, 0.5);
  EXPECT_EQ(r.provenance_risk, 0.5);
  // The mean score is 0.4, so the sum is 0.05 + 0.24 + 0.2 / 3 + 0.05 - 0.075, about 0.332.
  EXPECT_DOUBLE_EQ(r.confidence, root_confidence(1, 0.4, 2.0, 0.5, 0.0, 0.5));
}

// With no edge to cross, the score is the bare similarity. Coverage counts as complete and risk as
// zero, where dividing by the number of edges would be 0 / 0. Diversity is 0, which is why the
// confidence is 0.75 and not higher.
TEST(EvidenceExpansionTest, AnchorThatIsARootIsAPathOfOneNode) {
  Graph g;
  const uint32_t root = g.anchor(true);
  const BundleSet bundle = g.expand();
  ASSERT_EQ(bundle.roots.size(), 1u);
  const DialecticPath& path = bundle.roots[0].paths.at(0);
  EXPECT_THAT(path.nodes, ElementsAre(root));
  EXPECT_THAT(path.edges, IsEmpty());
  EXPECT_EQ(path.score, 1.0);
  EXPECT_EQ(bundle.roots[0].evidence_coverage, 1.0);
  EXPECT_EQ(bundle.roots[0].provenance_risk, 0.0);
  EXPECT_DOUBLE_EQ(bundle.roots[0].confidence, 0.75);
}

TEST(EvidenceExpansionTest, CyclesAreNotFollowed) {
  Graph g;
  const uint32_t anchor = g.anchor();
  const uint32_t a = g.node(false);
  const uint32_t b = g.node(false);
  const uint32_t root = g.node(true);
  // The walk runs anchor, a, b, root. At b there are three incoming edges, from a, the anchor and
  // root; the first two lead to nodes already on the path and are dropped.
  g.edge(a, anchor);
  g.edge(b, a);
  g.edge(a, b);       // back to a node on the path
  g.edge(anchor, b);  // back to the anchor
  g.edge(root, b);
  const BundleSet bundle = g.expand();
  ASSERT_EQ(bundle.roots.size(), 1u);
  EXPECT_THAT(bundle.roots[0].paths.at(0).nodes, ElementsAre(root, b, a, anchor));
  // The refused steps back to a and to the anchor make no state, so the count equals the four
  // nodes of the path.
  EXPECT_EQ(bundle.visited_states, 4u);
}

// ------------------------------------------------------------ query modes ----

TEST(EvidenceExpansionTest, EachQueryModeFollowsItsEdgeKinds) {
  // One anchor with eight roots, each joined to it by a single edge of its own kind. The set of
  // roots reached is then exactly the set of edge kinds the mode admits.
  Graph g;
  const uint32_t anchor = g.anchor();
  const uint32_t observed = g.node(true);
  const uint32_t hypothetical = g.node(true);
  const uint32_t inferred = g.node(true);
  const uint32_t reinforced = g.node(true);
  const uint32_t analogical = g.node(true);
  const uint32_t compressed_bare = g.node(true);
  const uint32_t compressed_derived = g.node(true);
  const uint32_t discovered = g.node(true);
  const Metadata sourced{{"source_id", "doc"}};
  // The derivation matters for compressed edges: empirical mode takes the compressed edge that
  // names what it was derived from and refuses the bare one. It does not help the inferred edge,
  // which empirical mode refuses even with a derivation.
  const Metadata derived{{"source_id", "doc"}, {"derived_from", "mechanism-7"}};
  g.edge(observed, anchor, 0.9, sourced);
  g.edge(hypothetical, anchor, 0.9, sourced, EdgeOrigin::hypothetical);
  g.edge(inferred, anchor, 0.9, derived, EdgeOrigin::inferred);
  g.edge(reinforced, anchor, 0.9, sourced, EdgeOrigin::reinforced);
  g.edge(analogical, anchor, 0.9, sourced, EdgeOrigin::observed, EdgeRole::analogical);
  g.edge(compressed_bare, anchor, 0.9, sourced, EdgeOrigin::observed, EdgeRole::compressed);
  g.edge(compressed_derived, anchor, 0.9, derived, EdgeOrigin::observed, EdgeRole::compressed);
  g.edge(discovered, anchor, 0.9, sourced, EdgeOrigin::discovered, EdgeRole::supports);

  struct Case {
    QueryMode mode;
    std::vector<uint32_t> roots;
  };
  // Each mode here admits a superset of the one before: empirical takes three kinds, balanced adds
  // inferred, reinforced, analogical and bare compressed edges, and theoretical adds the
  // hypothetical one. The last two rows are values outside these modes; they must admit nothing
  // rather than fall through to some default.
  const Case cases[] = {
      {QueryMode::empirical, {observed, compressed_derived, discovered}},
      {QueryMode::balanced,
       {observed, inferred, reinforced, analogical, compressed_bare, compressed_derived, discovered}},
      {QueryMode::theoretical,
       {observed, hypothetical, inferred, reinforced, analogical, compressed_bare,
        compressed_derived, discovered}},
      {static_cast<QueryMode>(3), {}},
      {static_cast<QueryMode>(255), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    DialecticOptions options;
    options.mode = c.mode;
    const BundleSet bundle = g.expand(options);
    // The expected lists name the roots in order of creation, which is ascending id order, as
    // root_ids returns them.
    EXPECT_EQ(root_ids(bundle), c.roots);
    // The anchor plus one state per admitted root: a refused edge costs no visit.
    EXPECT_EQ(bundle.visited_states, 1 + c.roots.size());
    if (c.roots.empty()) {
      EXPECT_THAT(bundle.warnings, ElementsAre("NO_CAUSAL_ROOT"));
    }
    // Null in the modes that refuse hypothetical edges, so the check runs just where the root was
    // reached.
    if (const RootBundle* r = find_root(bundle, hypothetical)) {
      EXPECT_TRUE(r->paths.at(0).contains_hypothetical);
    }
  }
}

TEST(EvidenceExpansionTest, UnknownModeAdmitsNoSeedNeighbour) {
  // Seeds bring in their neighbours by a step of their own, apart from the walk. The edge filter
  // must hold there too, or an unknown mode would let `effect` in as a candidate.
  Graph g;
  const uint32_t seed = g.node(true);
  const uint32_t effect = g.node(false);
  g.edge(seed, effect);
  DialecticOptions options;
  options.mode = static_cast<QueryMode>(9);
  options.seed_nodes = {seed};
  // The empty query has the wrong dimension and yields no vector hits, which leaves the seed as
  // the one source of candidates.
  const BundleSet bundle = g.expand(options, 0, {});
  // The neighbour is refused, so the root seed stands for itself.
  EXPECT_THAT(bundle.semantic_candidates, ElementsAre(seed));
  EXPECT_THAT(root_ids(bundle), ElementsAre(seed));
}

TEST(EvidenceExpansionTest, InferredEdgeWithoutDerivationIsARiskInBalancedMode) {
  Graph g;
  const uint32_t root = g.node(true);
  const uint32_t anchor = g.anchor();
  // No source and no derivation, yet a single finding: the edge is reported for the missing
  // derivation and not for missing evidence as well.
  const uint32_t inferred = g.edge(root, anchor, 0.9, {}, EdgeOrigin::inferred);
  const BundleSet bundle = g.expand();
  ASSERT_EQ(bundle.roots.size(), 1u);
  const RootBundle& r = bundle.roots[0];
  EXPECT_THAT(finding_codes(r.paths.at(0)),
              ElementsAre(std::to_string(inferred) + ":INFERRED_WITHOUT_DERIVATION"));
  // Only observed and discovered edges can lack evidence; the finding is a
  // risk, not an uncovered edge.
  EXPECT_EQ(r.evidence_coverage, 1.0);
  // One finding on one edge.
  EXPECT_EQ(r.provenance_risk, 1.0);

  // The same graph yields no root at all here, since empirical mode does not cross inferred edges.
  DialecticOptions empirical;
  empirical.mode = QueryMode::empirical;
  EXPECT_THAT(g.expand(empirical).roots, IsEmpty());
}

// ---------------------------------------------------------- contradiction ----

TEST(EvidenceExpansionTest, ContradictionLowersItsRootBelowTheCleanOne) {
  Graph g;
  const uint32_t anchor = g.anchor();
  // Created first and linked first, so neither id order nor edge order would put the clean root
  // ahead; the ranking has to come from the confidence.
  const uint32_t contradicting = g.node(true);
  const uint32_t clean = g.node(true);
  g.edge(contradicting, anchor, 0.9, {{"source_id", "doc"}}, EdgeOrigin::observed,
         EdgeRole::contradicts);
  g.edge(clean, anchor, 0.9);

  const BundleSet bundle = g.expand();
  ASSERT_EQ(bundle.roots.size(), 2u);
  EXPECT_EQ(bundle.roots[0].root_node, clean);
  EXPECT_EQ(bundle.roots[1].root_node, contradicting);
  EXPECT_TRUE(bundle.roots[1].paths.at(0).contains_contradiction);
  EXPECT_EQ(bundle.roots[1].contradiction_ratio, 1.0);
  // About 0.723 for the clean root against 0.523 for the other: the two differ by the
  // contradiction weight of 0.2 alone, as scores, diversity and coverage are the same.
  EXPECT_DOUBLE_EQ(bundle.roots[0].confidence, root_confidence(1, 0.9, 1, 1, 0, 0));
  EXPECT_DOUBLE_EQ(bundle.roots[1].confidence, root_confidence(1, 0.9, 1, 1, 1, 0));
}

// -------------------------------------------------------------- hyperedges ----

Metadata hyperedge(const std::string& sources, const std::string& arity = "2",
                   const std::string& group = "g1", const std::string& id = "h1",
                   const std::string& semantics = "all_sources") {
  // Builds the metadata of one member edge. Members form a group when these values agree, so tests
  // pass the same call for each member and change a single argument to break the group.
  Metadata m{{"source_id", "doc"},
             {"hyperedge_id", id},
             {"hyperedge_semantics", semantics},
             {"hyperedge_sources", sources},
             {"hyperedge_arity", arity}};
  // An empty argument leaves the key out altogether, which is how a member without a group id is
  // made.
  if (!group.empty()) m["hyperedge_group_id"] = group;
  return m;
}

TEST(EvidenceExpansionTest, CompleteHyperedgeGroupIsCrossedJointly) {
  // Both sources are roots, so the joint step yields two paths, one ending in each source, and
  // both must carry the whole group.
  Graph g;
  const uint32_t target = g.anchor();
  const uint32_t s1 = g.node(true);
  const uint32_t s2 = g.node(true);
  const std::string sources = std::to_string(s1) + "," + std::to_string(s2);
  // The factors give 0.64 * 0.81 = 0.5184, whose square root is 0.72: the group scores the
  // geometric mean of its members, not their product.
  const uint32_t e1 = g.edge(s1, target, 0.64, hyperedge(sources));
  const uint32_t e2 = g.edge(s2, target, 0.81, hyperedge(sources));

  const BundleSet bundle = g.expand();
  EXPECT_THAT(bundle.warnings, IsEmpty());
  // The target and one state per source. The step is counted by the nodes it reaches, not by its
  // two member edges for each of them.
  EXPECT_EQ(bundle.visited_states, 3u);
  ASSERT_EQ(root_ids(bundle), (std::vector<uint32_t>{s1, s2}));
  for (uint32_t source : {s1, s2}) {
    // The bundle is a local that outlives this reference, so it is fine to hold a path found
    // through the returned pointer.
    const DialecticPath& path = find_root(bundle, source)->paths.at(0);
    EXPECT_THAT(path.nodes, ElementsAre(source, target));
    EXPECT_THAT(path.edges, ElementsAre(e2, e1));  // members together, highest id first
    EXPECT_EQ(path.score, std::pow(0.64 * 0.81, 1.0 / 2.0));
    // Both members have a source and both are crossed, so each of the two paths shows the evidence
    // of the full group.
    EXPECT_EQ(path.evidence.size(), 2u);
    ASSERT_EQ(path.joint_requirements.size(), 1u);
    const JointRequirement& joint = path.joint_requirements[0];
    EXPECT_EQ(joint.hyperedge_id, "h1");
    EXPECT_EQ(joint.target_node, target);
    EXPECT_THAT(joint.source_nodes, ElementsAre(s1, s2));
    // Here the members are listed in ascending order, the reverse of path.edges above. Code that
    // compares the two lists has to allow for that.
    EXPECT_THAT(joint.member_edges, ElementsAre(e1, e2));
    EXPECT_TRUE(joint.all_sources_present);
  }
}

TEST(EvidenceExpansionTest, HyperedgeGroupsThatCannotBeCrossed) {
  // Each case stores member edges s1 -> target and s2 -> target with the
  // given metadata; `complete` says whether the group is crossed.
  struct Case {
    // Shown by SCOPED_TRACE when a row fails; the rows share their assertions, so the line number
    // alone would not tell them apart.
    const char* name;
    // Some rows are numbers that would pass if they were cut to size: 4294967298 is 2^32 + 2 and
    // becomes node 2 in 32 bits, and the arity 18446744073709551618 is 2^64 + 2 and becomes 2.
    // Either would make the group look complete, so overflow has to be refused, not wrapped.
    Metadata first;
    Metadata second;  // empty: no second member
    bool complete;
  };
  // Node ids in every fresh graph: target 0, s1 1, s2 2.
  const Case cases[] = {
      {"complete", hyperedge("1,2"), hyperedge("1,2"), true},
      {"one trailing comma", hyperedge("1,2,"), hyperedge("1,2,"), true},
      {"unordered sources", hyperedge("2,1"), hyperedge("2,1"), true},
      {"only one member", hyperedge("1,2"), {}, false},
      {"arity 3", hyperedge("1,2", "3"), hyperedge("1,2", "3"), false},
      {"repeated source", hyperedge("1,1"), hyperedge("1,1"), false},
      {"sources name a third node", hyperedge("1,2,3", "3"), hyperedge("1,2,3", "3"), false},
      {"no group id, stored apart", hyperedge("1,2", "2", ""), hyperedge("1,2", "2", ""), false},
      {"other hyperedge id", hyperedge("1,2"), hyperedge("1,2", "2", "g1", "h2"), false},
      {"other sources text", hyperedge("1,2"), hyperedge("2,1"), false},
      {"letter", hyperedge("1,x"), hyperedge("1,x"), false},
      {"sign", hyperedge("+1,2"), hyperedge("+1,2"), false},
      {"space", hyperedge("1, 2"), hyperedge("1, 2"), false},
      {"two trailing commas", hyperedge("1,2,,"), hyperedge("1,2,,"), false},
      {"empty piece", hyperedge("1,,2"), hyperedge("1,,2"), false},
      {"leading comma", hyperedge(",1,2"), hyperedge(",1,2"), false},
      {"only a comma", hyperedge(","), hyperedge(","), false},
      {"empty sources", hyperedge(""), hyperedge(""), false},
      {"source beyond 32 bits", hyperedge("1,4294967298"), hyperedge("1,4294967298"), false},
      {"huge source", hyperedge("1,99999999999999999999999"),
       hyperedge("1,99999999999999999999999"), false},
      {"arity with space", hyperedge("1,2", " 2"), hyperedge("1,2", " 2"), false},
      {"negative arity", hyperedge("1,2", "-2"), hyperedge("1,2", "-2"), false},
      {"arity beyond 64 bits", hyperedge("1,2", "18446744073709551618"),
       hyperedge("1,2", "18446744073709551618"), false},
      {"empty arity", hyperedge("1,2", ""), hyperedge("1,2", ""), false},
      {"bad time window of a member", hyperedge("1,2"),
       [] {
         // Only the second member has an unreadable window. Dropping that one member leaves the
         // group short of a source, so the sound member may not be crossed on its own.
         Metadata m = hyperedge("1,2");
         m["valid_until"] = "later";
         return m;
       }(),
       false},
  };
  // A fresh graph per row keeps the ids at 0, 1 and 2, which the sources texts rely on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    const uint32_t target = g.anchor();
    const uint32_t s1 = g.node(true);
    const uint32_t s2 = g.node(true);
    // The literals in the table are meaningless unless the ids are these. Ids are handed out in
    // sequence, so checking the first and the last covers s1 as well.
    ASSERT_EQ(target, 0u);
    ASSERT_EQ(s2, 2u);
    g.edge(s1, target, 0.9, c.first);
    if (!c.second.empty()) g.edge(s2, target, 0.9, c.second);

    BundleSet bundle;
    // Malformed or oversized numbers must end as an incomplete group; an exception from parsing
    // must not leave the expansion.
    ASSERT_NO_THROW(bundle = g.expand());
    if (c.complete) {
      EXPECT_EQ(root_ids(bundle), (std::vector<uint32_t>{s1, s2}));
      EXPECT_THAT(bundle.warnings, IsEmpty());
    } else {
      EXPECT_THAT(bundle.roots, IsEmpty());
      // The target alone was visited: a group that fails makes no state, not even for the sources
      // that are present.
      EXPECT_EQ(bundle.visited_states, 1u);
      // Once, however many groups of the id fail.
      ASSERT_FALSE(bundle.warnings.empty());
      // Counted rather than compared as a list, because some rows add more warnings, such as one
      // for h2 or for the bad window. Members without a group id fail as two groups of h1 and
      // still give one line.
      EXPECT_EQ(std::count(bundle.warnings.begin(), bundle.warnings.end(),
                           "INCOMPLETE_HYPEREDGE: h1"),
                1);
      EXPECT_EQ(bundle.warnings.back(), "NO_CAUSAL_ROOT");
    }
  }
}

// The group has both its members and its arity is right, but source 0 is the target itself,
// through a self-loop, and so lies on the path already. Crossing would repeat a node, and since
// all sources are needed, s1 is not reached either.
TEST(EvidenceExpansionTest, HyperedgeSourceOnThePathBlocksTheGroup) {
  Graph g;
  const uint32_t target = g.anchor();  // 0
  const uint32_t s1 = g.node(true);    // 1
  g.edge(target, target, 0.9, hyperedge("0,1"));
  g.edge(s1, target, 0.9, hyperedge("0,1"));
  const BundleSet bundle = g.expand();
  EXPECT_THAT(bundle.roots, IsEmpty());
  EXPECT_THAT(bundle.warnings, ElementsAre("INCOMPLETE_HYPEREDGE: h1", "NO_CAUSAL_ROOT"));
}

TEST(EvidenceExpansionTest, HyperedgeOfOtherSemanticsIsAPlainEdge) {
  Graph g;
  const uint32_t target = g.anchor();
  const uint32_t s1 = g.node(true);
  const uint32_t s2 = g.node(true);
  // With semantics other than "all_sources" the remaining hyperedge keys are ignored. The arity of
  // 7 on the second edge would break a joint group, but here each edge is crossed alone.
  const uint32_t e1 = g.edge(s1, target, 0.9, hyperedge("1,2", "2", "g1", "h1", "any_source"));
  g.edge(s2, target, 0.9, hyperedge("1,2", "7", "g1", "h1", "any_source"));
  const BundleSet bundle = g.expand();
  EXPECT_THAT(bundle.warnings, IsEmpty());
  EXPECT_EQ(root_ids(bundle), (std::vector<uint32_t>{s1, s2}));
  const DialecticPath& path = find_root(bundle, s1)->paths.at(0);
  EXPECT_THAT(path.edges, ElementsAre(e1));
  EXPECT_THAT(path.joint_requirements, IsEmpty());
}

TEST(HyperedgeMetadataTest, SourcesAndArityParseByHand) {
  // The old value 99 must vanish in both outcomes: success replaces the output with the sorted ids
  // and failure leaves it empty, so a caller cannot pick up stale sources.
  std::vector<uint32_t> sources{99};
  // Covers the largest 32-bit id, the id 0, one trailing comma and unsorted input in a single
  // text.
  EXPECT_TRUE(parse_hyperedge_sources("4294967295,0,7,", &sources));
  EXPECT_THAT(sources, ElementsAre(0u, 7u, 4294967295u));
  // 4294967296 is 2^32 and would wrap to the valid id 0. The rest are empty pieces, a duplicate, a
  // hexadecimal prefix, a foreign separator and a space, none of which may be skipped over.
  for (const char* bad : {"", ",", "4294967296", "1,,2", "1,1", "0x1", "1;2", "1,2,,", " 1"}) {
    SCOPED_TRACE(bad);
    sources = {99};
    EXPECT_FALSE(parse_hyperedge_sources(bad, &sources));
    EXPECT_THAT(sources, IsEmpty());
  }
  // Leading zeros are harmless, as the comparison is by value and not by text.
  EXPECT_TRUE(hyperedge_arity_equals("0003", 3));
  EXPECT_TRUE(hyperedge_arity_equals("18446744073709551615", UINT64_MAX));
  // 2^64 wraps to 0 in 64 bits, so this fails only if overflow is noticed. The empty text must
  // likewise not count as 0.
  EXPECT_FALSE(hyperedge_arity_equals("18446744073709551616", 0));
  EXPECT_FALSE(hyperedge_arity_equals("", 0));
  EXPECT_FALSE(hyperedge_arity_equals("3 ", 3));
}

// A group's step factor is the geometric mean of its members' factors. While
// their product is a normal double it is the root of the product, to the bit;
// a product that would underflow must not turn a group whose mean is 0.5
// into a group that scores 0.
TEST(HyperedgeMetadataTest, GroupStepFactorIsTheGeometricMeanAtAnySize) {
  // The smallest normal double, 2^-1022, which is also the exact product of 1,022 factors of 0.5.
  const double two_pow_minus_1022 = std::numeric_limits<double>::min();
  EXPECT_EQ(hyperedge_step_factor({0.64, 0.81}), std::pow(0.64 * 0.81, 1.0 / 2.0));
  // An empty product is 1, so no members leave a score unchanged, and the root with exponent 1 / 0
  // is never taken.
  EXPECT_EQ(hyperedge_step_factor({}), 1.0);
  // 1,022 members of 0.5 still give a normal product: the root of it.
  EXPECT_EQ(hyperedge_step_factor(std::vector<double>(1022, 0.5)),
            std::pow(two_pow_minus_1022, 1.0 / 1022.0));

  // Groups whose plain product leaves the normal range: 0.5^1075 rounds to 0 and 0.5^1030 is
  // subnormal. They are held to a relative tolerance instead of exact equality.
  struct Case {
    const char* name;
    std::vector<double> factors;
    double mean;
  };
  // The product is 0.25^3000 = 2^-6000 over 6,000 members, so the mean is 2^-1 = 0.5. Leaving the
  // ones out of the count would give 0.25.
  std::vector<double> mixed(3000, 0.25);
  mixed.insert(mixed.end(), 3000, 1.0);
  std::vector<double> with_zero(2000, 0.5);
  // A real zero has to stay zero, as opposed to a product that merely underflows to it.
  with_zero[1000] = 0.0;
  const Case cases[] = {
      {"1,075 members of 0.5", std::vector<double>(1075, 0.5), 0.5},
      {"5,000 members of 0.5", std::vector<double>(5000, 0.5), 0.5},
      {"a subnormal product", std::vector<double>(1030, 0.5), 0.5},
      {"two tiny members", {1e-300, 1e-300}, 1e-300},
      {"quarters and ones", mixed, 0.5},
      {"a zero member", with_zero, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tolerance scales with the mean, so 1e-300 is checked as strictly as 0.5. For the zero
    // member it is 0 and the result must be exactly 0.
    EXPECT_NEAR(hyperedge_step_factor(c.factors), c.mean, c.mean * 1e-12);
  }
}

// A group of a thousand members, each from a source of its own that is
// a root. Every state the group's step makes stands for every member edge, so
// the queue must hold no more states than the visit budget can still take,
// and the states must share their path instead of each copying it. (Every
// member stores the full sources list, so the stored metadata grows with the
// square of the group's size; this size keeps the fixture quick to write.)
TEST(EvidenceExpansionTest, HugeHyperedgeGroupStaysWithinTheVisitBudget) {
  // Far above the visit limit of 3 set below, and also above the path limit of 256 in the second
  // run, so each limit is what stops its run.
  constexpr uint32_t kMembers = 1000;
  Graph g;
  const uint32_t target = g.anchor();
  BatchInput sources_batch;
  // Both nodes and edges are written as one batch each, not one call per item.
  sources_batch.nodes.resize(kMembers);
  for (NodeInput& n : sources_batch.nodes) {
    n.is_root = true;
    n.vector = {0.0f, 0.0f};
  }
  BatchResult sources;
  ASSERT_TRUE(g.db().put_batch(sources_batch, &sources).ok());
  std::string text;
  // Leaves a trailing comma after the last id, which the sources parser accepts.
  for (uint32_t id : sources.node_ids) text += std::to_string(id) + ",";
  // Inferred members with a derivation carry neither evidence nor findings.
  Metadata metadata = hyperedge(text, std::to_string(kMembers));
  // Without a source there is no evidence to copy, and with a derivation an inferred edge raises
  // no finding, so paths carry little besides the group itself.
  metadata.erase("source_id");
  metadata["derived_from"] = "d";
  BatchInput members;
  for (uint32_t id : sources.node_ids) {
    EdgeInput e;
    e.from = id;
    e.to = target;
    // All factors are 1, so the geometric mean and the path score are exactly 1.0 whatever the
    // size of the group.
    e.confidence = 1.0;
    e.origin = EdgeOrigin::inferred;
    e.metadata = metadata;
    members.edges.push_back(std::move(e));
  }
  BatchResult member_ids;
  ASSERT_TRUE(g.db().put_batch(members, &member_ids).ok());

  DialecticOptions options;
  // Room for the target and two of the thousand sources.
  options.max_visited_states = 3;
  const BundleSet bundle = g.expand(options);
  EXPECT_EQ(bundle.visited_states, 3u);
  EXPECT_TRUE(bundle.truncated);
  EXPECT_THAT(bundle.warnings, ElementsAre("VISIT_BUDGET_EXHAUSTED"));
  // The first two members' sources were taken after the target.
  ASSERT_EQ(root_ids(bundle), (std::vector<uint32_t>{sources.node_ids[0], sources.node_ids[1]}));
  // A path lists the members of a group from the highest edge id down, while the joint requirement
  // below lists them ascending.
  std::vector<uint32_t> descending(member_ids.edge_ids.rbegin(), member_ids.edge_ids.rend());
  for (const RootBundle& root : bundle.roots) {
    // Even a walk cut short reports whole groups: each path has all thousand member edges and the
    // full joint requirement, though only two sources were visited.
    ASSERT_EQ(root.paths.size(), 1u);
    const DialecticPath& path = root.paths[0];
    EXPECT_THAT(path.nodes, ElementsAre(root.root_node, target));
    EXPECT_THAT(path.edges, ElementsAreArray(descending));
    EXPECT_EQ(path.score, 1.0);
    ASSERT_EQ(path.joint_requirements.size(), 1u);
    EXPECT_THAT(path.joint_requirements[0].source_nodes, ElementsAreArray(sources.node_ids));
    EXPECT_THAT(path.joint_requirements[0].member_edges, ElementsAreArray(member_ids.edge_ids));
  }

  // With room for every member the group still reaches every source.
  options.max_visited_states = 200000;
  // Now the path limit binds: the walk visits the target and 256 sources, each of which completes
  // a path, and stops at 257 visits.
  options.max_paths = 256;
  const BundleSet wide = g.expand(options);
  EXPECT_EQ(wide.roots.size(), 256u);
  EXPECT_EQ(wide.visited_states, 257u);
  EXPECT_THAT(wide.warnings, ElementsAre("PATH_BUDGET_EXHAUSTED"));
}

// ------------------------------------------------------------ time windows ----

TEST(EvidenceExpansionTest, TimeWindowsFilterAndBadOnesWarnOnce) {
  // The ids noted at the nodes show the order of creation. Each root hangs on the anchor through a
  // different kind of window: an open one on an edge, a closed one on a node in between, and
  // unreadable ones on an edge and on a node.
  Graph g;
  const uint32_t anchor = g.anchor();                                     // 0
  const uint32_t current = g.node(true);                                  // 1
  const uint32_t expired = g.node(false, {{"valid_until", "2020-01-01T00:00:00Z"}});  // 2
  const uint32_t behind_expired = g.node(true);                           // 3
  const uint32_t bad_edge_root = g.node(true);                            // 4
  const uint32_t bad_node = g.node(true, {{"valid_from", "yesterday"}});  // 5
  const uint32_t middle = g.node(false);                                  // 6
  g.edge(current, anchor, 0.9, {{"source_id", "doc"}, {"valid_from", "2019-01-01T00:00:00Z"}});
  g.edge(expired, anchor);
  g.edge(behind_expired, expired);
  // Unreadable is not the same as unbounded: the edge is not crossed, and bad_edge_root is missing
  // from every expected list below.
  const uint32_t bad_edge = g.edge(bad_edge_root, anchor, 0.9, {{"valid_until", "soon"}});
  g.edge(bad_node, anchor);
  g.edge(bad_node, middle);  // the bad node is met a second time from here
  g.edge(middle, anchor);

  // Each warning names the element and the field. The bad node is reached both directly from the
  // anchor and through `middle`, yet it is reported once.
  const std::vector<std::string> warnings{
      "INVALID_TEMPORAL_METADATA: edge " + std::to_string(bad_edge) +
          ": invalid valid_until: timestamp is not RFC3339",
      "INVALID_TEMPORAL_METADATA: node " + std::to_string(bad_node) +
          ": invalid valid_from: timestamp is not RFC3339"};

  DialecticOptions at;
  at.as_of = "2021-06-01T00:00:00Z";
  BundleSet bundle = g.expand(at);
  // In mid-2021 the expired node is closed, which also cuts off behind_expired: its own edge and
  // node have no window, but the one way to it leads through the closed node.
  EXPECT_EQ(root_ids(bundle), (std::vector<uint32_t>{current}));
  EXPECT_EQ(bundle.warnings, warnings);

  // Before the first edge's window opens nothing is reachable.
  at.as_of = "2018-06-01T00:00:00Z";
  bundle = g.expand(at);
  // In 2018 the window of the edge from `current` has not opened, while the expired node is still
  // valid, so the root behind it is the one that is reached.
  EXPECT_EQ(root_ids(bundle), (std::vector<uint32_t>{behind_expired}));

  // Without a time filter only the malformed windows prune.
  bundle = g.expand();
  // With no as_of the closed window does not prune, so both roots appear, and the malformed
  // windows give the same warnings as before.
  EXPECT_EQ(root_ids(bundle), (std::vector<uint32_t>{current, behind_expired}));
  EXPECT_EQ(bundle.warnings, warnings);

  // An instant of a window bound lies in the window.
  at.as_of = "2020-01-01T00:00:00Z";
  // This is exactly the valid_until of the expired node, so the upper bound is inclusive; the edge
  // from `current` has been open since 2019.
  EXPECT_EQ(root_ids(g.expand(at)), (std::vector<uint32_t>{current, behind_expired}));
}

TEST(EvidenceExpansionTest, InvalidAsOfOrNoCandidatesEndAtOnce) {
  Graph g;
  const uint32_t root = g.anchor(true);
  DialecticOptions options;
  // Well formed as text, but February has no 30th day, so the date itself must be checked. The
  // anchor would be a root if the walk ran, which makes the empty result meaningful.
  options.as_of = "2021-02-30T00:00:00Z";
  BundleSet bundle = g.expand(options);
  EXPECT_EQ(bundle.snapshot_version, g.db().snapshot());
  EXPECT_THAT(bundle.warnings,
              ElementsAre("INVALID_AS_OF: timestamp contains an invalid date or time"));
  EXPECT_THAT(bundle.semantic_candidates, IsEmpty());
  EXPECT_THAT(bundle.roots, IsEmpty());
  EXPECT_EQ(bundle.visited_states, 0u);

  bundle = g.expand({}, 0, {1.0f});  // a query of the wrong size finds nothing
  EXPECT_THAT(bundle.warnings, ElementsAre("NO_SEMANTIC_CANDIDATES"));
  EXPECT_THAT(bundle.roots, IsEmpty());
  EXPECT_EQ(bundle.visited_states, 0u);

  // Drops the invalid as_of, which would otherwise end this call too. The seed then supplies the
  // candidate that the ill-sized query cannot.
  options = {};
  options.seed_nodes = {root};
  EXPECT_THAT(root_ids(g.expand(options, 0, {1.0f})), ElementsAre(root));
}

// -------------------------------------------------- seeds and signatures ----

TEST(EvidenceExpansionTest, SeedsAdmitTheirNeighboursFirst) {
  // The ids noted at the nodes matter: the expected candidates follow ascending seed ids, although
  // the seeds are passed in another order and one of them twice.
  Graph g;
  const uint32_t root_seed = g.node(true);         // 0
  const uint32_t plain_seed = g.node(false);       // 1
  const uint32_t effect = g.node(false);           // 2
  const uint32_t similar_seed = g.anchor(false);   // 3
  const uint32_t lonely_root_seed = g.node(true);  // 4
  const uint32_t other_effect = g.node(false);     // 5
  g.edge(root_seed, effect);
  g.edge(plain_seed, other_effect);
  g.edge(lonely_root_seed, effect);  // its neighbour is admitted already

  DialecticOptions options;
  options.minimum_confidence = 0.7;
  // Taken by id: root_seed brings in `effect` and does not stand for itself; plain_seed brings in
  // other_effect and is admitted too; similar_seed has no neighbour; lonely_root_seed finds
  // `effect` already taken and stands for itself. Were the list taken as given, the lonely seed
  // would claim `effect` first.
  options.seed_nodes = {lonely_root_seed, similar_seed, plain_seed, root_seed, root_seed};
  const BundleSet bundle = g.expand(options);
  EXPECT_THAT(bundle.semantic_candidates,
              ElementsAre(effect, other_effect, plain_seed, similar_seed, lonely_root_seed));

  // The lonely root seed is its own path, with the seed score; the similar
  // seed carries its similarity.
  const RootBundle* lonely = find_root(bundle, lonely_root_seed);
  // Must stop the test here, since the loop below follows the pointer.
  ASSERT_NE(lonely, nullptr);
  // This root also has a two-node path through `effect`, so its one-node path is searched for
  // instead of being taken from a fixed position.
  bool seen_lonely_alone = false;
  for (const DialecticPath& path : lonely->paths) {
    if (path.nodes.size() == 1) {
      seen_lonely_alone = true;
      // The seed's zero vector has no similarity to offer, so its score comes from the options,
      // here equal to the minimum confidence of 0.7.
      EXPECT_EQ(path.score, 0.7);
    }
  }
  EXPECT_TRUE(seen_lonely_alone);

  options.minimum_confidence = 0.1;
  // The limit covers candidates from seeds as well, and the neighbours are what remains when it
  // cuts the list.
  options.semantic_candidates = 2;
  EXPECT_THAT(g.expand(options).semantic_candidates, ElementsAre(effect, other_effect));
}

TEST(EvidenceExpansionTest, SignatureMayMissOneQueryBit) {
  struct Case {
    uint64_t node_signature;
    bool admitted;
  };
  // The query has three bits set. 1110 misses none and 0110 misses one, so both pass; 0100 misses
  // two and 0001 all three. A node signature of 0 passes although it misses three, as it is
  // treated as unset.
  const Case cases[] = {{0b1110, true}, {0b0110, true}, {0b0100, false}, {0, true}, {0b0001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_signature);
    Graph g;
    const uint32_t id = g.anchor(true, {}, c.node_signature);
    const BundleSet bundle = g.expand({}, 0b1110);
    EXPECT_EQ(bundle.semantic_candidates, c.admitted ? std::vector<uint32_t>{id} : std::vector<uint32_t>{});
    // A zero query signature never filters.
    EXPECT_THAT(g.expand({}, 0).semantic_candidates, ElementsAre(id));
  }
}

// ---------------------------------------------------------------- budgets ----

TEST(EvidenceExpansionTest, BudgetsStopTheWalk) {
  // The walk takes the anchor, r1, r2, middle and r3 in this order, by distance and then by edge
  // id. The expected visits and roots in the table are prefixes of this sequence.
  Graph g;
  const uint32_t anchor = g.anchor();
  const uint32_t r1 = g.node(true);
  const uint32_t r2 = g.node(true);
  const uint32_t r3 = g.node(true);
  const uint32_t middle = g.node(false);
  g.edge(r1, anchor);
  g.edge(r2, anchor);
  g.edge(middle, anchor);
  g.edge(r3, middle);

  struct Case {
    const char* name;
    uint64_t max_visited_states = 20000;
    uint32_t max_hops = 6;
    uint64_t max_paths = 32;
    std::vector<uint32_t> roots;
    uint64_t visited = 0;
    std::vector<std::string> warnings;
  };
  // With one hop `middle` is visited but not expanded, and that limit gives no warning. A path
  // budget of 3 warns even though the three roots are all there are: reaching the limit ends the
  // walk before it can tell that nothing is left.
  const Case cases[] = {
      {.name = "one visit", .max_visited_states = 1, .max_hops = 6, .max_paths = 32,
       .roots = {}, .visited = 1, .warnings = {"VISIT_BUDGET_EXHAUSTED", "NO_CAUSAL_ROOT"}},
      // A state beyond the budget stays queued and says the walk was cut.
      {.name = "two visits", .max_visited_states = 2, .max_hops = 6, .max_paths = 32,
       .roots = {r1}, .visited = 2, .warnings = {"VISIT_BUDGET_EXHAUSTED"}},
      {.name = "four visits", .max_visited_states = 4, .max_hops = 6, .max_paths = 32,
       .roots = {r1, r2}, .visited = 4, .warnings = {"VISIT_BUDGET_EXHAUSTED"}},
      // The walk ends with the queue exactly when the budget runs out.
      {.name = "five visits", .max_visited_states = 5, .max_hops = 6, .max_paths = 32,
       .roots = {r1, r2, r3}, .visited = 5, .warnings = {}},
      {.name = "one hop", .max_visited_states = 20000, .max_hops = 1, .max_paths = 32,
       .roots = {r1, r2}, .visited = 4, .warnings = {}},
      {.name = "one path", .max_visited_states = 20000, .max_hops = 6, .max_paths = 1,
       .roots = {r1}, .visited = 2, .warnings = {"PATH_BUDGET_EXHAUSTED"}},
      {.name = "exactly all paths", .max_visited_states = 20000, .max_hops = 6, .max_paths = 3,
       .roots = {r1, r2, r3}, .visited = 5, .warnings = {"PATH_BUDGET_EXHAUSTED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialecticOptions options;
    options.max_visited_states = c.max_visited_states;
    options.max_hops = c.max_hops;
    options.max_paths = c.max_paths;
    const BundleSet bundle = g.expand(options);
    EXPECT_EQ(root_ids(bundle), c.roots);
    EXPECT_EQ(bundle.visited_states, c.visited);
    EXPECT_EQ(bundle.warnings, c.warnings);
    // Truncation means that a budget stopped the walk. Finding no root is not truncation by
    // itself, and the budget warning comes first when both are present.
    EXPECT_EQ(bundle.truncated, !c.warnings.empty() && c.warnings.front() != "NO_CAUSAL_ROOT");
  }
}

TEST(EvidenceExpansionTest, PathsPerRootAndRepeatedSequences) {
  // a2 plays two parts: it is an anchor itself and also a step on the longer way from a1 to the
  // root.
  Graph g;
  const uint32_t a1 = g.anchor();
  const uint32_t a2 = g.anchor();
  const uint32_t root = g.node(true);
  g.edge(root, a1);
  g.edge(root, a2);
  g.edge(a2, a1);

  BundleSet bundle = g.expand();
  ASSERT_EQ(bundle.roots.size(), 1u);
  // From a1: root->a1 and root->a2->a1; from a2: root->a2.
  EXPECT_EQ(bundle.roots[0].paths.size(), 3u);
  // Three paths over three distinct edges. The edge from root to a2 occurs in two of the paths and
  // counts once, so diversity is 3 / 3.
  EXPECT_EQ(bundle.roots[0].degeneracy, 3.0);
  EXPECT_DOUBLE_EQ(bundle.roots[0].diversity, 1.0);

  DialecticOptions options;
  // Of the three paths found, one is kept and two are refused. Counting the refused ones would
  // reach max_paths = 2 and mark the bundle as truncated.
  options.max_paths_per_root = 1;
  options.max_paths = 2;
  bundle = g.expand(options);
  ASSERT_EQ(bundle.roots.size(), 1u);
  EXPECT_EQ(bundle.roots[0].paths.size(), 1u);
  // Refused paths do not count towards the path budget.
  EXPECT_FALSE(bundle.truncated);
  EXPECT_THAT(bundle.warnings, IsEmpty());
}

// --------------------------------------------------------------- converge ----

DialecticPath scored(std::vector<uint32_t> edges, double score) {
  // A path with just the fields that ranking needs, the score and the edge list; nodes and
  // findings stay empty.
  DialecticPath p;
  p.edges = std::move(edges);
  p.score = score;
  return p;
}

// A root with full coverage and its degeneracy taken from the paths given. Confidence is set by
// hand, so it need not agree with the path scores, and tests overwrite other metrics afterwards.
RootBundle root_with(uint32_t id, double confidence, std::vector<DialecticPath> paths) {
  RootBundle r;
  r.root_node = id;
  r.confidence = confidence;
  r.paths = std::move(paths);
  r.degeneracy = static_cast<double>(r.paths.size());
  r.evidence_coverage = 1.0;
  return r;
}

// An index is the position in the root's stored path list, not a rank, so the order of the result
// shows how the paths were ranked.
std::vector<uint64_t> indices(const std::vector<PathReference>& refs) {
  std::vector<uint64_t> out;
  for (const PathReference& r : refs) out.push_back(r.path_index);
  return out;
}

TEST(DialecticEngineTest, ConvergeWithoutRootsAbstains) {
  // The database is never opened: converge and oppose are tested here on hand-made bundles alone.
  VeloraDB db;
  const DialecticEngine engine(db);
  BundleSet bundle;
  bundle.truncated = true;
  const ConvergedAnswer answer = engine.converge(bundle, {});
  EXPECT_FALSE(answer.has_answer);
  EXPECT_EQ(answer.primary_node, 0u);
  EXPECT_EQ(answer.confidence, 0.0);
  EXPECT_THAT(answer.residual_uncertainty, ElementsAre("no causal root reached"));

  const OppositionReport report = engine.oppose(bundle, answer, {});
  EXPECT_THAT(report.challenged_claims,
              ElementsAre("no answer satisfies the convergence threshold",
                          "the expansion budget may have hidden additional paths"));
  EXPECT_THAT(report.falsification_questions,
              ElementsAre("What additional evidence would establish a stable causal root?",
                          "Does a bounded re-expansion reveal a materially different explanation?"));
  EXPECT_THAT(report.reopen_nodes, IsEmpty());
  // The score is 0.18 per claim plus 0.04 per node to reopen. Here it is 2 * 0.18 with no node;
  // without the truncation claim it falls to 0.18.
  EXPECT_DOUBLE_EQ(report.opposition_score, 0.36);
  // With no root to reopen there would be nothing to seed a new expansion with, so none is
  // requested despite the two claims.
  EXPECT_FALSE(report.requests_reexpansion);

  bundle.truncated = false;
  EXPECT_DOUBLE_EQ(engine.oppose(bundle, answer, {}).opposition_score, 0.18);
}

TEST(DialecticEngineTest, ConvergeRanksSelectsAndDiscards) {
  VeloraDB db;
  const DialecticEngine engine(db);
  BundleSet bundle;
  // Order of the selected paths: index 3 leads with 0.9. Indices 6, 2 and 1 tie near 0.8 and sort
  // by edges, {4} before {4, 9} before {9}. Four are selected; 0, 5 and the NaN path 4 follow as
  // discarded.
  bundle.roots.push_back(root_with(
      7, 0.8,
      {scored({5, 6}, 0.5), scored({9}, 0.8 + 1e-13), scored({4, 9}, 0.8), scored({1}, 0.9),
       scored({2}, kNaN), scored({3}, 0.1), scored({4}, 0.8 - 1e-13)}));
  bundle.roots.push_back(root_with(8, 0.6, {scored({11}, 0.9), scored({12}, 0.9)}));
  bundle.roots[0].provenance_risk = 0.25;

  const ConvergedAnswer answer = engine.converge(bundle, {});
  EXPECT_TRUE(answer.has_answer);
  EXPECT_EQ(answer.primary_node, 7u);
  EXPECT_EQ(answer.confidence, 0.8);
  EXPECT_EQ(answer.false_promotion_risk, 0.25);
  // Scores within 1e-12 tie and go by their edge lists; NaN ranks as 0.
  EXPECT_THAT(indices(answer.selected_paths), ElementsAre(3u, 6u, 2u, 1u));
  EXPECT_EQ(answer.selected_paths[0].reason, "selected by bounded convergence");
  EXPECT_THAT(indices(answer.discarded_paths), ElementsAre(0u, 5u, 4u, 0u, 1u));
  EXPECT_EQ(answer.discarded_paths[0].reason, "lower-ranked path retained in immutable bundle");
  // Paths of the other root come after the discarded ones of the chosen root, even though they
  // score 0.9: they lose with their root.
  EXPECT_EQ(answer.discarded_paths[3].root_node, 8u);
  EXPECT_EQ(answer.discarded_paths[3].reason, "competing causal root retained for opposition");
  // The union of the edges of the selected paths, sorted, with 4 and 9 listed once although two
  // paths use each.
  EXPECT_THAT(answer.evidence_edges, ElementsAre(1u, 4u, 9u));
  EXPECT_THAT(answer.residual_uncertainty,
              ElementsAre("selected root contains provenance risks", "competing causal roots remain"));

  DialecticOptions options;
  options.minimum_confidence = 0.8;  // equal is enough
  EXPECT_TRUE(engine.converge(bundle, options).has_answer);
  options.minimum_confidence = kNaN;  // bounded to 0
  EXPECT_TRUE(engine.converge(bundle, options).has_answer);
  // Just above the root's confidence of 0.8. The other uncertainties stay, and the threshold is
  // added as a third.
  options.minimum_confidence = 0.81;
  EXPECT_THAT(engine.converge(bundle, options).residual_uncertainty,
              ElementsAre("selected root contains provenance risks", "competing causal roots remain",
                          "confidence is below the convergence threshold"));
}

TEST(DialecticEngineTest, OpposeRaisesPairedClaims) {
  VeloraDB db;
  const DialecticEngine engine(db);
  struct Case {
    const char* name;
    double contradiction_ratio;
    double coverage;
    double risk;
    double degeneracy;
    bool truncated;
    size_t claims;
    double score;
    bool reexpand;
  };
  // Scores follow 0.18 per claim plus 0.04 for the one reopened root: 0.22, 0.40 and 0.76 for one,
  // two and four claims. The last row has five blemishes but four claims, since incomplete
  // coverage and provenance risk are raised as one.
  const Case cases[] = {
      {.name = "one clean path",
       .contradiction_ratio = 0, .coverage = 1, .risk = 0, .degeneracy = 1, .truncated = false,
       .claims = 1, .score = 0.22, .reexpand = false},
      {.name = "incomplete coverage",
       .contradiction_ratio = 0, .coverage = 0.5, .risk = 0, .degeneracy = 1, .truncated = false,
       .claims = 2, .score = 0.40, .reexpand = true},
      {.name = "two clean paths",
       .contradiction_ratio = 0, .coverage = 1, .risk = 0, .degeneracy = 2, .truncated = false,
       .claims = 0, .score = 0.0, .reexpand = false},
      {.name = "everything",
       .contradiction_ratio = 0.5, .coverage = 0.5, .risk = 0.5, .degeneracy = 1, .truncated = true,
       .claims = 4, .score = 0.76, .reexpand = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleSet bundle;
    RootBundle root = root_with(3, 0.9, {scored({1}, 0.9)});
    root.contradiction_ratio = c.contradiction_ratio;
    root.evidence_coverage = c.coverage;
    root.provenance_risk = c.risk;
    // Overrides the count set by root_with. The "two clean paths" row holds a single stored path,
    // so the claim about lone support follows this field and not the size of the path list.
    root.degeneracy = c.degeneracy;
    bundle.roots.push_back(root);
    bundle.truncated = c.truncated;
    const ConvergedAnswer answer = engine.converge(bundle, {});
    ASSERT_TRUE(answer.has_answer);
    const OppositionReport report = engine.oppose(bundle, answer, {});
    EXPECT_EQ(report.challenged_claims.size(), c.claims);
    EXPECT_EQ(report.falsification_questions.size(), c.claims);
    // One root is reopened once, however many claims are raised against it.
    EXPECT_EQ(report.reopen_nodes, c.claims == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{3});
    EXPECT_DOUBLE_EQ(report.opposition_score, c.score);
    EXPECT_EQ(report.requests_reexpansion, c.reexpand);
    EXPECT_FALSE(report.material_opposition);
    EXPECT_THAT(report.challenged_targets, IsEmpty());
  }

  // A NaN threshold is bounded to 0: any reopen node asks for re-expansion.
  BundleSet bundle;
  // The same case as "one clean path" above, whose score of 0.22 does not reach the default
  // threshold.
  bundle.roots.push_back(root_with(3, 0.9, {scored({1}, 0.9)}));
  DialecticOptions options;
  options.reexpansion_threshold = kNaN;
  const ConvergedAnswer answer = engine.converge(bundle, options);
  EXPECT_TRUE(engine.oppose(bundle, answer, options).requests_reexpansion);
}

TEST(DialecticEngineTest, OpposeWithoutAnswerReopensEveryRoot) {
  VeloraDB db;
  const DialecticEngine engine(db);
  BundleSet bundle;
  // Both confidences lie below the default threshold. The primary node is still named, so that
  // opposition has a root to challenge, and has_answer alone tells whether it counts.
  bundle.roots.push_back(root_with(5, 0.3, {scored({1}, 0.3)}));
  bundle.roots.push_back(root_with(2, 0.2, {scored({2}, 0.2), scored({3}, 0.2)}));
  const ConvergedAnswer answer = engine.converge(bundle, {});
  ASSERT_FALSE(answer.has_answer);
  EXPECT_EQ(answer.primary_node, 5u);
  const OppositionReport report = engine.oppose(bundle, answer, {});
  EXPECT_THAT(report.challenged_claims,
              ElementsAre("no answer satisfies the convergence threshold",
                          "the selected root is supported by only one retrieved path",
                          "convergence selected one root while competing roots remain"));
  // The primary root first, then its competitor; the list is not sorted by id.
  EXPECT_THAT(report.reopen_nodes, ElementsAre(5u, 2u));
  // Three claims and two nodes: 3 * 0.18 + 2 * 0.04.
  EXPECT_DOUBLE_EQ(report.opposition_score, 0.62);
}

// ------------------------------------------------------------------ reason ----

TEST(DialecticEngineTest, ReasonReexpandsWithTheOpposedRootsAsSeeds) {
  // The clean root wins at first with one path, about 0.723 against 0.523. That leaves two claims,
  // lone support and a competing root, which is enough for a second look.
  Graph g;
  const uint32_t anchor = g.anchor();
  const uint32_t contradicting = g.node(true);
  const uint32_t clean = g.node(true);
  g.edge(contradicting, anchor, 0.9, {{"source_id", "doc"}}, EdgeOrigin::observed,
         EdgeRole::contradicts);
  const uint32_t clean_edge = g.edge(clean, anchor, 0.9);

  const DialecticResult result = g.reason();
  EXPECT_FALSE(result.durable_writes);
  EXPECT_EQ(result.initial_convergence.primary_node, clean);
  EXPECT_THAT(result.initial_opposition.reopen_nodes, ElementsAre(clean, contradicting));
  // 2 * 0.18 for the claims plus 2 * 0.04 for the two roots to reopen.
  EXPECT_DOUBLE_EQ(result.initial_opposition.opposition_score, 0.44);
  ASSERT_TRUE(result.initial_opposition.requests_reexpansion);

  // The flag tells whether reopened_bundle was filled, so it is checked before the bundle is read.
  ASSERT_TRUE(result.has_reopened_bundle);
  EXPECT_EQ(result.rounds, 1u);
  const BundleSet& reopened = result.reopened_bundle;
  EXPECT_EQ(reopened.snapshot_version, result.initial_bundle.snapshot_version);
  // The first seed's neighbour (the anchor) is admitted through it; the
  // second seed's neighbour is not new, so that seed stands for itself.
  EXPECT_THAT(reopened.semantic_candidates, ElementsAre(anchor, clean));
  const RootBundle* clean_root = find_root(reopened, clean);
  ASSERT_NE(clean_root, nullptr);
  // The path from the anchor, scoring 0.9, and the seed on its own with 0.5. The mean is 0.7, and
  // one distinct edge over two paths gives a diversity of 0.5.
  ASSERT_EQ(clean_root->paths.size(), 2u);
  EXPECT_EQ(clean_root->paths[1].score, 0.5);
  EXPECT_DOUBLE_EQ(clean_root->confidence, root_confidence(2, 0.7, 0.5, 1, 0, 0));

  EXPECT_EQ(result.final_convergence.primary_node, clean);
  // The clean root now has two paths, so the claim of lone support is gone. One claim and one node
  // to reopen make 0.22, too little for another round.
  EXPECT_THAT(result.final_opposition.challenged_claims,
              ElementsAre("convergence selected one root while competing roots remain"));
  EXPECT_DOUBLE_EQ(result.final_opposition.opposition_score, 0.22);
  EXPECT_FALSE(result.final_opposition.requests_reexpansion);

  const DialecticSynthesis& synthesis = result.synthesis;
  EXPECT_TRUE(synthesis.has_answer);
  EXPECT_EQ(synthesis.primary_node, clean);
  // Taken from the last expansion, so it is lower than the confidence of the first: the extra path
  // of 0.5 pulls the mean down from 0.9 to 0.7.
  EXPECT_EQ(synthesis.confidence, clean_root->confidence);
  EXPECT_THAT(synthesis.evidence_edges, ElementsAre(clean_edge));
  EXPECT_THAT(synthesis.residual_uncertainty, ElementsAre("competing causal roots remain"));
  // There is an answer, but opposition remains. With none the status is "supported", as a later
  // test shows.
  EXPECT_EQ(synthesis.epistemic_status, "provisional");

  DialecticOptions no_rounds;
  // With no rounds allowed the final opposition is the initial one, even though it asks for a new
  // expansion.
  no_rounds.max_opposition_rounds = 0;
  const DialecticResult initial_only = g.reason(no_rounds);
  EXPECT_FALSE(initial_only.has_reopened_bundle);
  EXPECT_EQ(initial_only.rounds, 0u);
  EXPECT_DOUBLE_EQ(initial_only.final_opposition.opposition_score, 0.44);
  EXPECT_EQ(initial_only.synthesis.epistemic_status, "provisional");
}

TEST(DialecticEngineTest, ReasonWidensItsLimitsEveryRound) {
  // The far root lies 8 steps from the anchor: beyond the initial 6 hops and
  // the first round's 7, within the second round's 8. The near root has one
  // unsourced edge, so its opposition always asks to look again.
  Graph g;
  // The near root keeps an answer and an objection alive in every round; without it the first
  // expansion would find no root, and there would be nothing to reopen.
  const uint32_t anchor = g.anchor();
  const uint32_t near = g.node(true);
  g.edge(near, anchor, 0.95, {});
  uint32_t previous = anchor;
  // Seven middle nodes make seven edges, and the edge from the far root below is the eighth.
  for (int i = 0; i < 7; ++i) {
    const uint32_t middle = g.node(false);
    g.edge(middle, previous);
    previous = middle;
  }
  const uint32_t far = g.node(true);
  g.edge(far, previous);

  DialecticOptions options;
  options.max_opposition_rounds = 2;
  EXPECT_THAT(root_ids(g.reason(options).initial_bundle), ElementsAre(near));
  // One round allows 7 hops and stops one edge short of the far root, which shows that the limit
  // grows by one step at a time.
  options.max_opposition_rounds = 1;
  EXPECT_THAT(root_ids(g.reason(options).reopened_bundle), ElementsAre(near));
  options.max_opposition_rounds = 7;  // bounded to 2
  const DialecticResult result = g.reason(options);
  EXPECT_EQ(result.rounds, 2u);
  EXPECT_THAT(root_ids(result.reopened_bundle), ElementsAre(near, far));
}

TEST(DialecticEngineTest, ReasonStatusFollowsAnswerAndOpposition) {
  {
    Graph g;  // no node at all: nothing to converge on
    // No root means no node to reopen, so the run ends without a round even though opposition has
    // something to say.
    const DialecticResult result = g.reason();
    EXPECT_THAT(result.initial_bundle.warnings, ElementsAre("NO_SEMANTIC_CANDIDATES"));
    EXPECT_EQ(result.synthesis.epistemic_status, "abstain");
    EXPECT_FALSE(result.synthesis.has_answer);
    EXPECT_EQ(result.rounds, 0u);
  }
  {
    // Two clean independent paths to one root: nothing to oppose.
    Graph g;
    // Two anchors give the root two paths with separate, sourced edges. That avoids the claim of
    // lone support, and with a single root there is no competitor either.
    const uint32_t a1 = g.anchor();
    const uint32_t a2 = g.anchor();
    const uint32_t root = g.node(true);
    g.edge(root, a1);
    g.edge(root, a2);
    const DialecticResult result = g.reason();
    EXPECT_EQ(result.final_opposition.opposition_score, 0.0);
    EXPECT_THAT(result.synthesis.residual_uncertainty, IsEmpty());
    EXPECT_EQ(result.synthesis.epistemic_status, "supported");
  }
  {
    // A single contradicting, unsourced path: three claims, contested.
    Graph g;
    const uint32_t anchor = g.anchor();
    const uint32_t root = g.node(true);
    // Confidence is about 0.05 + 0.6 + 0.033 - 0.2 - 0.15 = 0.333, which is why the threshold is
    // set to 0 below: a contested status needs an answer to contest.
    g.edge(root, anchor, 1.0, {}, EdgeOrigin::observed, EdgeRole::contradicts);
    DialecticOptions options;
    options.minimum_confidence = 0.0;
    // Keeps the opposition at its first reading. A further round would seed the root, and its
    // one-node path could remove the claim of lone support.
    options.max_opposition_rounds = 0;
    const DialecticResult result = g.reason(options);
    EXPECT_TRUE(result.synthesis.has_answer);
    // 3 * 0.18 for the contradiction, the missing evidence and the single path, plus 0.04 for the
    // root.
    EXPECT_DOUBLE_EQ(result.final_opposition.opposition_score, 0.58);
    EXPECT_EQ(result.synthesis.epistemic_status, "contested");
  }
}

TEST(DialecticEngineTest, ReasonReadsOneSnapshot) {
  Graph g;
  const uint32_t anchor = g.anchor();
  const uint32_t root = g.node(true);
  // Left without a source on purpose of the test: coverage and lone support make two claims, 0.40
  // in all, so a re-expansion takes place and its snapshot can be checked too.
  g.edge(root, anchor, 0.9, {});
  const uint64_t before = g.db().snapshot();
  // Written after the snapshot number was taken, so a run at `before` must not see this node or
  // its edge.
  const uint32_t later_root = g.node(true);
  g.edge(later_root, anchor, 0.9, {});

  const DialecticResult past = g.reason({}, before);
  EXPECT_EQ(past.initial_bundle.snapshot_version, before);
  ASSERT_TRUE(past.has_reopened_bundle);
  // The second expansion must read the version the first one used. Falling back to the latest
  // would mix two states of the graph in one result and bring in later_root.
  EXPECT_EQ(past.reopened_bundle.snapshot_version, before);
  EXPECT_THAT(root_ids(past.reopened_bundle), ElementsAre(root));

  // The same call without a snapshot sees both roots, so the absence above is due to the snapshot
  // and not to a filter.
  const DialecticResult now = g.reason();
  EXPECT_EQ(now.initial_bundle.snapshot_version, g.db().snapshot());
  EXPECT_THAT(root_ids(now.initial_bundle), ElementsAre(root, later_root));
}

}  // namespace
}  // namespace velora
