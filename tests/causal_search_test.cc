// causal_search: abstentions, anchor selection, root walks per query mode,
// group scoring, lattice activation, snapshots and closed handles, on real
// databases written through the public write operations.
//
// The query is (1, 0) throughout, and node vectors are chosen so that the
// cosines are exact: (1,0) -> 1, (4,3) -> 0.8, (3,4) -> 0.6, (0,1) -> 0.
// A symptom or impact adds 0.15. A group of P paths with D distinct edges,
// X contradicting paths and path-score sum S scores
//   S/P + 0.35 min(P/3, 1) + 0.25 min(D/P/4, 1) - 0.25 X/P.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "tests/temp_dir.h"

// The graphs below are spelled with designated initializers that leave the
// defaulted fields out on purpose; g++ would flag every one of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::TempDir;

const std::vector<float> kQuery = {1, 0};
const std::vector<float> kExact = {1, 0};  // cosine 1
const std::vector<float> kFour = {4, 3};   // cosine 0.8
const std::vector<float> kThree = {3, 4};  // cosine 0.6
const std::vector<float> kOrth = {0, 1};   // cosine 0

const char* const kWhySemantic = "semantic similarity to candidate memories";
const char* const kWhySignature = "signature-plane candidate reduction";
const char* const kWhyPath = "causal path from root memory to anchor memory";
const char* const kWhyLattice = "lattice propagation through velora-inspired neighbor bonds";
const char* const kWhyContradiction = "contains contradiction path; confidence reduced";

struct NewNode {
  std::vector<float> vector;
  bool root = false;
  bool symptom = false;
  bool impact = false;
  uint32_t incident = 1;
  uint64_t signature = 0;
  std::optional<LatticeCoord> cell;
};

struct NewEdge {
  uint32_t from = 0;
  uint32_t to = 0;
  double confidence = 1.0;
  EdgeOrigin origin = EdgeOrigin::observed;
  EdgeRole role = EdgeRole::causal;
  BondType bond = BondType::none;
  double strength = 1.0;
  DefectType defect = DefectType::none;
};

// One database in its own temporary directory, dimension 2 unless changed.
class GraphDb {
 public:
  explicit GraphDb(const std::function<void(DBOptions&)>& tweak = {}) {
    DBOptions options;
    options.dimension = 2;
    options.sync_wal = false;
    if (tweak) tweak(options);
    const Status s = db.open(dir.path(), options);
    EXPECT_TRUE(s.ok()) << s.message;
  }

  uint32_t Add(const NewNode& node) {
    NodeInput input;
    input.content = "node";
    input.vector = node.vector;
    input.is_root = node.root;
    input.is_symptom = node.symptom;
    input.is_impact = node.impact;
    input.incident = node.incident;
    input.signature = node.signature;
    input.lattice = node.cell;
    uint32_t id = 0;
    const Status s = db.put_node(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }

  uint32_t Link(const NewEdge& edge) {
    EdgeInput input;
    input.from = edge.from;
    input.to = edge.to;
    input.confidence = edge.confidence;
    input.origin = edge.origin;
    input.role = edge.role;
    input.bond_type = edge.bond;
    input.bond_strength = edge.strength;
    input.defect_type = edge.defect;
    uint32_t id = 0;
    const Status s = db.put_edge(input, &id);
    EXPECT_TRUE(s.ok()) << s.message;
    return id;
  }

  MemoryBundle Search(QueryMode mode = QueryMode::empirical, uint64_t signature = 0,
                      uint64_t snapshot = kLatestSnapshot) const {
    return db.causal_search(kQuery, signature, mode, snapshot);
  }

  TempDir dir;
  VeloraDB db;
};

std::vector<std::vector<uint32_t>> PathNodes(const MemoryBundle& bundle) {
  std::vector<std::vector<uint32_t>> out;
  for (const MemoryPath& path : bundle.paths) out.push_back(path.nodes);
  return out;
}

std::vector<std::vector<uint32_t>> PathEdges(const MemoryBundle& bundle) {
  std::vector<std::vector<uint32_t>> out;
  for (const MemoryPath& path : bundle.paths) out.push_back(path.edges);
  return out;
}

void ExpectOnlyVerdictFields(const MemoryBundle& bundle) {
  EXPECT_EQ(bundle.root_node, 0u);
  EXPECT_THAT(bundle.paths, IsEmpty());
  EXPECT_THAT(bundle.anchors, IsEmpty());
  EXPECT_THAT(bundle.why, IsEmpty());
  EXPECT_EQ(bundle.confidence, 0.0);
  EXPECT_EQ(bundle.degeneracy, 0.0);
  EXPECT_EQ(bundle.diversity, 0.0);
  EXPECT_EQ(bundle.contradiction_ratio, 0.0);
  EXPECT_EQ(bundle.lattice_activation, 0.0);
  EXPECT_THAT(bundle.activated_nodes, IsEmpty());
  EXPECT_THAT(bundle.lattice_notes, IsEmpty());
}

TEST(CausalSearchTest, EachAbstentionCode) {
  struct Case {
    const char* name;
    std::function<void(DBOptions&)> tweak;
    std::function<void(GraphDb&)> build;
    std::vector<float> query;
    QueryMode mode;
    std::string reason;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"query of the wrong size", {}, [](GraphDb& g) { g.Add({.vector = kExact, .root = true}); }, {1, 0, 0},
       QueryMode::empirical, "VECTOR_DIMENSION_MISMATCH: expected dimension 2, got 3"},
      {"query holding NaN", {}, [](GraphDb& g) { g.Add({.vector = kExact, .root = true}); }, {nan, 0},
       QueryMode::theoretical, "VECTOR_DIMENSION_MISMATCH: vector contains NaN or infinity"},
      {"empty database", {}, [](GraphDb&) {}, kQuery, QueryMode::theoretical, "NO_STABLE_ANCHOR"},
      {"best anchor 0.41 is below the floor", {},
       [](GraphDb& g) { g.Add({.vector = {0.41f, std::sqrt(1.0f - 0.41f * 0.41f)}, .root = true}); }, kQuery,
       QueryMode::theoretical, "NO_STABLE_ANCHOR"},
      {"zero signature and no cosine fallback", [](DBOptions& o) { o.min_candidates = 0; },
       [](GraphDb& g) { g.Add({.vector = kExact, .root = true}); }, kQuery, QueryMode::theoretical,
       "NO_STABLE_ANCHOR"},
      {"anchors spread over twelve incidents", {},
       [](GraphDb& g) {
         for (uint32_t i = 0; i < 12; ++i) g.Add({.vector = kFour, .root = true, .incident = i});
       },
       kQuery, QueryMode::balanced, "AMBIGUOUS"},
      {"root only behind an inferred edge", [](DBOptions& o) { o.max_anchors = 1; },
       [](GraphDb& g) {
         const uint32_t root = g.Add({.vector = kOrth, .root = true});
         const uint32_t symptom = g.Add({.vector = kFour, .symptom = true});
         g.Link({.from = root, .to = symptom, .origin = EdgeOrigin::inferred});
       },
       kQuery, QueryMode::empirical, "NO_PATH"},
      {"no anchors at all", [](DBOptions& o) { o.max_anchors = 0; },
       [](GraphDb& g) { g.Add({.vector = kExact, .root = true}); }, kQuery, QueryMode::theoretical, "NO_PATH"},
      // One path: 0.1 x 1.0 = 0.1; 0.1 + 0.35/3 + 0.25 x 1/4 = 0.279 < 0.45.
      {"weak group", [](DBOptions& o) { o.max_anchors = 1; },
       [](GraphDb& g) {
         const uint32_t root = g.Add({.vector = kOrth, .root = true});
         const uint32_t anchor = g.Add({.vector = kExact});
         g.Link({.from = root, .to = anchor, .confidence = 0.1});
       },
       kQuery, QueryMode::empirical, "LOW_STABILITY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDb g(c.tweak);
    c.build(g);
    const MemoryBundle bundle = g.db.causal_search(c.query, 0, c.mode, kLatestSnapshot);
    EXPECT_TRUE(bundle.abstain);
    EXPECT_EQ(bundle.reason, c.reason);
    const bool bad_query = c.reason.rfind("VECTOR_DIMENSION_MISMATCH", 0) == 0;
    EXPECT_EQ(bundle.snapshot, bad_query ? 0u : g.db.snapshot());
    if (c.reason == "LOW_STABILITY") {
      // The weak winner is still reported, without explanation lines.
      EXPECT_EQ(bundle.root_node, 0u);
      EXPECT_THAT(PathNodes(bundle), ElementsAre(ElementsAre(0u, 1u)));
      EXPECT_DOUBLE_EQ(bundle.confidence, 0.1 + 0.35 / 3 + 0.0625);
      EXPECT_THAT(bundle.why, IsEmpty());
    } else {
      ExpectOnlyVerdictFields(bundle);
    }
  }
}

TEST(CausalSearchTest, WrongSizeMessageNamesBothSizes) {
  GraphDb g([](DBOptions& o) { o.dimension = 8; });
  const MemoryBundle bundle = g.db.causal_search({1, 2, 3}, 0, QueryMode::empirical, kLatestSnapshot);
  EXPECT_TRUE(bundle.abstain);
  EXPECT_EQ(bundle.reason, "VECTOR_DIMENSION_MISMATCH: expected dimension 8, got 3");
}

// Root R -> M -> symptom S -> impact I, all in incident 1:
//   e0 R->M 0.9, e1 M->S 0.8, e2 S->I 0.5.
// Zero signature, so every node is a candidate through the cosine fallback.
// Anchor scores: S 0.8+0.15 = 0.95, I 0.6+0.15 = 0.75, R 0, M 0 (equal
// scores rank by id), all four are anchors (max_anchors 12).
// Walks: S -> [R,M,S] 0.9*0.8 = 0.72, times 0.95 = 0.684
//        I -> [R,M,S,I] 0.9*0.8*0.5 = 0.36, times 0.75 = 0.27
//        R -> [R] 1 * 0 = 0;  M -> [R,M] 0.9 * 0 = 0.
// One group, P = 4, D = 3 (diversity 0.75), S = 0.954:
//   0.954/4 + 0.35*1 + 0.25*(0.75/4) = 0.2385 + 0.35 + 0.046875 = 0.635375.
TEST(CausalSearchTest, SmallGraphAnswer) {
  GraphDb g;
  const uint32_t r = g.Add({.vector = kOrth, .root = true});
  const uint32_t m = g.Add({.vector = kOrth});
  const uint32_t s = g.Add({.vector = kFour, .symptom = true});
  const uint32_t i = g.Add({.vector = kThree, .impact = true});
  g.Link({.from = r, .to = m, .confidence = 0.9});
  g.Link({.from = m, .to = s, .confidence = 0.8});
  g.Link({.from = s, .to = i, .confidence = 0.5});

  const MemoryBundle bundle = g.Search(QueryMode::empirical);
  EXPECT_FALSE(bundle.abstain);
  EXPECT_EQ(bundle.reason, "");
  EXPECT_EQ(bundle.root_node, r);
  EXPECT_EQ(bundle.snapshot, 7u);
  EXPECT_THAT(bundle.anchors, ElementsAre(s, i, r, m));
  EXPECT_THAT(PathNodes(bundle), ElementsAre(ElementsAre(r, m, s), ElementsAre(r, m, s, i), ElementsAre(r),
                                             ElementsAre(r, m)));
  EXPECT_THAT(PathEdges(bundle),
              ElementsAre(ElementsAre(0u, 1u), ElementsAre(0u, 1u, 2u), IsEmpty(), ElementsAre(0u)));
  ASSERT_EQ(bundle.paths.size(), 4u);
  EXPECT_DOUBLE_EQ(bundle.paths[0].score, 0.684);
  EXPECT_DOUBLE_EQ(bundle.paths[1].score, 0.27);
  EXPECT_EQ(bundle.paths[2].score, 0.0);
  EXPECT_EQ(bundle.paths[3].score, 0.0);
  EXPECT_DOUBLE_EQ(bundle.confidence, 0.635375);
  EXPECT_EQ(bundle.degeneracy, 4.0);
  EXPECT_EQ(bundle.diversity, 0.75);
  EXPECT_EQ(bundle.contradiction_ratio, 0.0);
  EXPECT_EQ(bundle.lattice_activation, 0.0);
  EXPECT_THAT(bundle.activated_nodes, IsEmpty());
  EXPECT_THAT(bundle.lattice_notes, IsEmpty());
  EXPECT_THAT(bundle.why, ElementsAre(kWhySemantic, kWhySignature, kWhyPath));
}

// Single-anchor groups (max_anchors 1), so each score is one path's.
TEST(CausalSearchTest, GroupScores) {
  struct Case {
    const char* name;
    std::function<void(GraphDb&)> build;  // node 0 is the root
    double confidence;
    std::vector<std::string> why;
  };
  const std::vector<std::string> plain_why = {kWhySemantic, kWhySignature, kWhyPath};
  const Case cases[] = {
      // Path 1 x 1 x 0.8 = 0.8 over two edges: 0.8 + 0.35/3 + 0.25 x 0.5 =
      // 25/24, reported as 1.
      {"two-edge path above one is clamped",
       [](GraphDb& g) {
         g.Add({.vector = kOrth, .root = true});
         g.Add({.vector = kOrth});
         g.Add({.vector = kFour});
         g.Link({.from = 0, .to = 1});
         g.Link({.from = 1, .to = 2});
       },
       1.0, plain_why},
      // An anchor that is a root: one node, no edge, score 0.8; D = 0.
      {"anchor that is itself a root",
       [](GraphDb& g) { g.Add({.vector = kFour, .root = true}); }, 0.8 + 0.35 / 3, plain_why},
      // A contradicting path 0.6 x 1: 0.6 + 0.35/3 + 0.0625 - 0.25.
      {"contradiction costs a quarter",
       [](GraphDb& g) {
         g.Add({.vector = kOrth, .root = true});
         g.Add({.vector = kExact});
         g.Link({.from = 0, .to = 1, .confidence = 0.6, .role = EdgeRole::contradicts});
       },
       0.6 + 0.35 / 3 + 0.0625 - 0.25, {kWhySemantic, kWhySignature, kWhyPath, kWhyContradiction}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDb g([](DBOptions& o) { o.max_anchors = 1; });
    c.build(g);
    const MemoryBundle bundle = g.Search();
    EXPECT_FALSE(bundle.abstain) << bundle.reason;
    EXPECT_EQ(bundle.root_node, 0u);
    EXPECT_DOUBLE_EQ(bundle.confidence, c.confidence);
    EXPECT_EQ(bundle.why, c.why);
  }
}

// Anchors X (id 2) and Y (id 3) both score 0.8, so X ranks first; X leads to
// root 1, Y to root 0, each over one 0.9 edge. Both groups score
// 0.72 + 0.35/3 + 0.0625: the lower root id wins, not the better anchor.
TEST(CausalSearchTest, EqualGroupsGoToTheLowerRootId) {
  GraphDb g([](DBOptions& o) { o.max_anchors = 2; });
  g.Add({.vector = kOrth, .root = true});
  g.Add({.vector = kOrth, .root = true});
  g.Add({.vector = kFour});
  g.Add({.vector = kFour});
  g.Link({.from = 1, .to = 2, .confidence = 0.9});
  g.Link({.from = 0, .to = 3, .confidence = 0.9});
  const MemoryBundle bundle = g.Search();
  EXPECT_FALSE(bundle.abstain) << bundle.reason;
  EXPECT_EQ(bundle.root_node, 0u);
  EXPECT_THAT(bundle.anchors, ElementsAre(3u));
  EXPECT_DOUBLE_EQ(bundle.confidence, 0.72 + 0.35 / 3 + 0.0625);
}

TEST(CausalSearchTest, AnchorFloorAndSymptomBoost) {
  struct Case {
    double cosine;
    bool symptom;
    bool answers;
  };
  const Case cases[] = {{0.41, false, false}, {0.30, false, false}, {0.30, true, true}, {0.42, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cosine << (c.symptom ? " symptom" : ""));
    GraphDb g;
    // A touch above the nominal cosine, so float rounding cannot drop 0.42
    // below the floor.
    const float x = static_cast<float>(c.cosine + 1e-6);
    g.Add({.vector = {x, std::sqrt(1.0f - x * x)}, .root = true, .symptom = c.symptom});
    const MemoryBundle bundle = g.Search();
    EXPECT_EQ(bundle.abstain, !c.answers);
    EXPECT_EQ(bundle.reason, c.answers ? "" : "NO_STABLE_ANCHOR");
  }
}

// Twelve root anchors in twelve incidents: dominance 1/12.
TEST(CausalSearchTest, IncidentDominance) {
  struct Case {
    std::vector<float> best;
    QueryMode mode;
    std::string reason;
  };
  const Case cases[] = {
      {kFour, QueryMode::empirical, "AMBIGUOUS"},
      {kFour, QueryMode::balanced, "AMBIGUOUS"},
      {kFour, QueryMode::theoretical, ""},  // goes on to the walks
      {kExact, QueryMode::empirical, ""},   // a decisive best anchor (1 >= 0.97)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + " mode " + std::to_string(static_cast<int>(c.mode)));
    GraphDb g;
    g.Add({.vector = c.best, .root = true, .incident = 0});
    for (uint32_t i = 1; i < 12; ++i) g.Add({.vector = kFour, .root = true, .incident = i});
    const MemoryBundle bundle = g.Search(c.mode);
    EXPECT_EQ(bundle.reason, c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(bundle.root_node, 0u);
    }
  }
}

// Root 0 (sig 0), anchors 1 (0.8, bits {1,2}), 2 (0.6, bit {1}), 3 (1.0,
// sig 0), each one edge from the root, so the one group lists every anchor.
TEST(CausalSearchTest, SignaturePlanesAndCosineFallback) {
  struct Case {
    const char* name;
    uint64_t signature;
    uint64_t min_candidates;
    std::vector<uint32_t> anchors;  // empty: NO_STABLE_ANCHOR
  };
  const Case cases[] = {
      {"three query bits need two shared", 0b1110, 0, {1}},
      {"one query bit needs that bit", 0b10, 0, {1, 2}},
      {"no stored signature shares the bit", 0b1000, 0, {}},
      {"zero signature selects no plane", 0, 0, {}},
      {"fallback adds the best cosine", 0, 1, {3}},
      {"fallback joins the plane candidates", 0b1110, 2, {3, 1}},
      {"default fallback takes every visible node", 0, 64, {3, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDb g([&c](DBOptions& o) { o.min_candidates = c.min_candidates; });
    g.Add({.vector = kOrth, .root = true});
    g.Add({.vector = kFour, .signature = 0b110});
    g.Add({.vector = kThree, .signature = 0b10});
    g.Add({.vector = kExact});
    for (uint32_t to = 1; to <= 3; ++to) g.Link({.from = 0, .to = to});
    const MemoryBundle bundle = g.Search(QueryMode::empirical, c.signature);
    if (c.anchors.empty()) {
      EXPECT_EQ(bundle.reason, "NO_STABLE_ANCHOR");
    } else {
      EXPECT_EQ(bundle.reason, "");
      EXPECT_EQ(bundle.anchors, c.anchors);
    }
  }
}

// Root 0 -> anchor 1 over one edge of the given kind; max_anchors 1.
TEST(CausalSearchTest, ModesAdmitEdges) {
  struct Case {
    EdgeOrigin origin;
    EdgeRole role;
    bool empirical, balanced, theoretical;
  };
  const Case cases[] = {
      {EdgeOrigin::observed, EdgeRole::causal, true, true, true},
      {EdgeOrigin::discovered, EdgeRole::mechanistic, true, true, true},
      {EdgeOrigin::inferred, EdgeRole::causal, false, true, true},
      {EdgeOrigin::reinforced, EdgeRole::causal, false, true, true},
      {EdgeOrigin::observed, EdgeRole::analogical, false, true, true},
      {EdgeOrigin::hypothetical, EdgeRole::causal, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "origin " << static_cast<int>(c.origin) << " role "
                                    << static_cast<int>(c.role));
    GraphDb g([](DBOptions& o) { o.max_anchors = 1; });
    g.Add({.vector = kOrth, .root = true});
    g.Add({.vector = kExact});
    g.Link({.from = 0, .to = 1, .origin = c.origin, .role = c.role});
    const std::pair<QueryMode, bool> modes[] = {
        {QueryMode::empirical, c.empirical}, {QueryMode::balanced, c.balanced}, {QueryMode::theoretical, c.theoretical}};
    for (const auto& [mode, walks] : modes) {
      const MemoryBundle bundle = g.Search(mode);
      EXPECT_EQ(bundle.reason, walks ? "" : "NO_PATH") << "mode " << static_cast<int>(mode);
      if (!walks) continue;
      ASSERT_EQ(bundle.paths.size(), 1u);
      EXPECT_THAT(bundle.paths[0].nodes, ElementsAre(0u, 1u));
      EXPECT_EQ(bundle.paths[0].contains_hypothetical, c.origin == EdgeOrigin::hypothetical);
    }
  }
}

// Root 0 -> 1 -> anchor 2: the root sits at queue position 2.
TEST(CausalSearchTest, VisitBudgetBoundsTheWalk) {
  struct Case {
    uint64_t budget;
    bool anchor_is_root;
    bool found;
  };
  const Case cases[] = {{0, true, false}, {1, true, true}, {1, false, false}, {2, false, false}, {3, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << c.budget << (c.anchor_is_root ? " root anchor" : ""));
    GraphDb g([&c](DBOptions& o) {
      o.max_visited_states = c.budget;
      o.max_anchors = 1;
    });
    g.Add({.vector = kOrth, .root = true});
    g.Add({.vector = kOrth});
    g.Add({.vector = kExact, .root = c.anchor_is_root});
    g.Link({.from = 0, .to = 1});
    g.Link({.from = 1, .to = 2});
    const MemoryBundle bundle = g.Search(QueryMode::theoretical);
    EXPECT_EQ(bundle.reason, c.found ? "" : "NO_PATH");
    if (c.found) {
      EXPECT_EQ(bundle.root_node, c.anchor_is_root ? 2u : 0u);
    }
  }
}

// Root 0 -> 1 -> symptom 2, and root 3 -> 2 directly. The walk from 2 meets
// root 3 first (one edge). Deleting 3 leaves the longer path; deleting 1 as
// well leaves none. Older snapshots still see what was there.
TEST(CausalSearchTest, DeletionsAndOlderSnapshots) {
  GraphDb g([](DBOptions& o) { o.max_anchors = 1; });
  g.Add({.vector = kOrth, .root = true});
  g.Add({.vector = kOrth});
  g.Add({.vector = kFour, .symptom = true});
  g.Add({.vector = kOrth, .root = true});
  const uint64_t nodes_only = g.db.snapshot();
  g.Link({.from = 0, .to = 1});
  g.Link({.from = 1, .to = 2});
  g.Link({.from = 3, .to = 2});
  const uint64_t complete = g.db.snapshot();
  ASSERT_TRUE(g.db.delete_node(3).ok());
  const uint64_t without_near_root = g.db.snapshot();
  ASSERT_TRUE(g.db.delete_node(1).ok());

  struct Case {
    uint64_t snapshot;
    std::string reason;
    std::vector<uint32_t> path;
  };
  const Case cases[] = {
      {0, "NO_STABLE_ANCHOR", {}},  // nothing written yet
      {nodes_only, "NO_PATH", {}},  // the edges came later
      {complete, "", {3, 2}},
      {without_near_root, "", {0, 1, 2}},
      {kLatestSnapshot, "NO_PATH", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot);
    const MemoryBundle bundle = g.Search(QueryMode::empirical, 0, c.snapshot);
    EXPECT_EQ(bundle.reason, c.reason);
    EXPECT_EQ(bundle.snapshot, c.snapshot == kLatestSnapshot ? g.db.snapshot() : c.snapshot);
    if (!c.path.empty()) {
      ASSERT_EQ(bundle.paths.size(), 1u);
      EXPECT_EQ(bundle.paths[0].nodes, c.path);
    }
  }
}

// Root R at cell (0,0,0) -> symptom S at (1,0,0), confidence 0.8, the edge
// also a sigma bond of strength 1. Anchors S 0.95 and R 0.
// Without lattice: paths [R,S] 0.76 and [R] 0; P = 2, D = 1:
//   0.38 + 0.35*2/3 + 0.25*(0.5/4).
// With lattice: S holds 0.95, R receives 0.95*0.65 = 0.6175; the group's
// activation is 0.95, adding 0.25*0.95.
TEST(CausalSearchTest, LatticeActivationLiftsTheGroup) {
  const double without = 0.38 + 0.35 * 2 / 3 + 0.25 * 0.125;
  for (const bool lattice : {false, true}) {
    SCOPED_TRACE(lattice ? "lattice on" : "lattice off");
    GraphDb g([lattice](DBOptions& o) { o.lattice_retrieval = lattice; });
    g.Add({.vector = kOrth, .root = true, .cell = LatticeCoord{0, 0, 0}});
    g.Add({.vector = kFour, .symptom = true, .cell = LatticeCoord{1, 0, 0}});
    g.Link({.from = 0, .to = 1, .confidence = 0.8, .bond = BondType::sigma});
    const MemoryBundle bundle = g.Search();
    EXPECT_FALSE(bundle.abstain) << bundle.reason;
    if (!lattice) {
      EXPECT_DOUBLE_EQ(bundle.confidence, without);
      EXPECT_EQ(bundle.lattice_activation, 0.0);
      EXPECT_THAT(bundle.activated_nodes, IsEmpty());
      EXPECT_THAT(bundle.lattice_notes, IsEmpty());
      EXPECT_THAT(bundle.why, ElementsAre(kWhySemantic, kWhySignature, kWhyPath));
    } else {
      EXPECT_DOUBLE_EQ(bundle.confidence, without + 0.25 * 0.95);
      EXPECT_DOUBLE_EQ(bundle.lattice_activation, 0.95);
      EXPECT_THAT(bundle.activated_nodes, ElementsAre(0u, 1u));
      EXPECT_THAT(bundle.lattice_notes, ElementsAre("activation propagated through velora-inspired lattice bonds"));
      EXPECT_THAT(bundle.why, ElementsAre(kWhySemantic, kWhySignature, kWhyPath, kWhyLattice));
    }
  }
}

// Cells A (0,0,0), B (1,0,0), C (2,0,0) in a row and D (0,0,1) above A; one
// seed A with score 1. Each step multiplies by decay 0.65 and the step's
// weight.
TEST(CausalSearchTest, ActivationSpread) {
  using Activation = std::unordered_map<uint32_t, double>;
  struct Case {
    const char* name;
    bool dense;
    uint32_t hops;
    QueryMode mode;
    std::vector<NewEdge> bonds;
    Activation expected;
    std::vector<SearchResult> seeds = {{0, 1.0}, {1, 0.5}};  // only the first is a seed by default
    size_t seed_count = 1;
  };
  const double d = 0.65;
  const Case cases[] = {
      // Bond mode follows lattice-bond edges only.
      {"bond chain", false, 3, QueryMode::empirical,
       {{.from = 0, .to = 1, .bond = BondType::sigma}, {.from = 1, .to = 2, .bond = BondType::sigma, .strength = 0.5}},
       {{0, 1.0}, {1, d}, {2, d * d * 0.5}}},
      {"bond chain, one hop", false, 1, QueryMode::empirical,
       {{.from = 0, .to = 1, .bond = BondType::sigma}, {.from = 1, .to = 2, .bond = BondType::sigma, .strength = 0.5}},
       {{0, 1.0}, {1, d}}},
      {"bond against edge direction", false, 3, QueryMode::empirical,
       {{.from = 1, .to = 0, .bond = BondType::sigma}}, {{0, 1.0}, {1, d}}},
      // A defect bond across layers: 0.4 x 0.25.
      {"defect bond across layers", false, 3, QueryMode::empirical, {{.from = 0, .to = 3, .bond = BondType::defect}},
       {{0, 1.0}, {3, d * 0.1}}},
      {"defect type on a sigma bond", false, 3, QueryMode::empirical,
       {{.from = 0, .to = 1, .bond = BondType::sigma, .defect = DefectType::strain}}, {{0, 1.0}, {1, d * 0.4}}},
      {"empirical refuses an inferred bond", false, 3, QueryMode::empirical,
       {{.from = 0, .to = 1, .origin = EdgeOrigin::inferred, .bond = BondType::sigma}}, {{0, 1.0}}},
      {"balanced follows an inferred bond", false, 3, QueryMode::balanced,
       {{.from = 0, .to = 1, .origin = EdgeOrigin::inferred, .bond = BondType::sigma}}, {{0, 1.0}, {1, d}}},
      // Seed A (0.1) reaches B with 0.065; seed C (1.0) then raises B to 0.65
      // before B is taken, and B hands 0.65 x 0.65 back to A.
      {"a stronger raise before the node is taken", false, 2, QueryMode::empirical,
       {{.from = 0, .to = 1, .bond = BondType::sigma}, {.from = 1, .to = 2, .bond = BondType::sigma}},
       {{0, d * d}, {1, d}, {2, 1.0}}, {{0, 0.1}, {2, 1.0}}, 2},
      // Dense mode follows occupied adjacent cells of one layer, 0.85 each
      // unless an admitted bond is stronger.
      {"dense cells without edges", true, 3, QueryMode::empirical, {},
       {{0, 1.0}, {1, d * 0.85}, {2, d * 0.85 * d * 0.85}}},
      {"dense cells with a strong bond", true, 3, QueryMode::empirical,
       {{.from = 0, .to = 1, .bond = BondType::sigma}}, {{0, 1.0}, {1, d}, {2, d * d * 0.85}}},
      {"dense pair blocked by a refused bond", true, 3, QueryMode::empirical,
       {{.from = 0, .to = 1, .origin = EdgeOrigin::hypothetical, .bond = BondType::sigma}}, {{0, 1.0}}},
      {"dense pair with a weak bond", true, 3, QueryMode::empirical,
       {{.from = 0, .to = 1, .bond = BondType::sigma, .strength = 0.5}},
       {{0, 1.0}, {1, d * 0.85}, {2, d * 0.85 * d * 0.85}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDb g([&c](DBOptions& o) {
      o.lattice_retrieval = true;
      o.lattice_activation_hops = c.hops;
      o.physical_lattice_storage = c.dense;
    });
    g.Add({.vector = kExact, .cell = LatticeCoord{0, 0, 0}});
    g.Add({.vector = kExact, .cell = LatticeCoord{1, 0, 0}});
    g.Add({.vector = kExact, .cell = LatticeCoord{2, 0, 0}});
    g.Add({.vector = kExact, .cell = LatticeCoord{0, 0, 1}});
    for (const NewEdge& bond : c.bonds) g.Link(bond);
    const auto& impl = *internal_state(g.db);
    const Activation got =
        impl.propagate_lattice_activation(c.seeds, c.seed_count, c.mode, g.db.snapshot());
    ASSERT_EQ(got.size(), c.expected.size());
    for (const auto& [node, value] : c.expected) {
      ASSERT_EQ(got.count(node), 1u) << "node " << node;
      EXPECT_DOUBLE_EQ(got.at(node), value) << "node " << node;
    }
  }
}

TEST(CausalSearchTest, ActivationNeedsTheSwitchHopsAndSeeds) {
  struct Case {
    bool retrieval;
    uint32_t hops;
    size_t seeds;
    bool spreads;
  };
  const Case cases[] = {{false, 3, 1, false}, {true, 0, 1, false}, {true, 3, 0, false}, {true, 3, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retrieval << " hops " << c.hops << " seeds " << c.seeds);
    GraphDb g([&c](DBOptions& o) {
      o.lattice_retrieval = c.retrieval;
      o.lattice_activation_hops = c.hops;
    });
    g.Add({.vector = kExact, .cell = LatticeCoord{0, 0, 0}});
    g.Add({.vector = kExact, .cell = LatticeCoord{1, 0, 0}});
    g.Link({.from = 0, .to = 1, .bond = BondType::sigma});
    const auto& impl = *internal_state(g.db);
    const auto got = impl.propagate_lattice_activation({{0, 1.0}}, c.seeds, QueryMode::theoretical, g.db.snapshot());
    EXPECT_EQ(got.size(), c.spreads ? 2u : 0u);
  }
}

// A closed handle keeps its in-memory tables and answers as before; a handle
// that never opened has dimension 0, so every query is refused.
TEST(CausalSearchTest, ClosedAndNeverOpenedHandles) {
  GraphDb g;
  g.Add({.vector = kOrth, .root = true});
  g.Add({.vector = kFour, .symptom = true});
  g.Link({.from = 0, .to = 1, .confidence = 0.8});
  const MemoryBundle open_answer = g.Search();
  ASSERT_FALSE(open_answer.abstain) << open_answer.reason;
  ASSERT_TRUE(g.db.close().ok());
  const MemoryBundle closed_answer = g.Search();
  EXPECT_FALSE(closed_answer.abstain);
  EXPECT_EQ(closed_answer.root_node, open_answer.root_node);
  EXPECT_EQ(closed_answer.anchors, open_answer.anchors);
  EXPECT_EQ(closed_answer.confidence, open_answer.confidence);
  EXPECT_EQ(closed_answer.snapshot, open_answer.snapshot);

  VeloraDB never_opened;
  const MemoryBundle refused = never_opened.causal_search(kQuery, 0, QueryMode::theoretical, kLatestSnapshot);
  EXPECT_TRUE(refused.abstain);
  EXPECT_EQ(refused.reason, "VECTOR_DIMENSION_MISMATCH: database dimension is zero");
  EXPECT_EQ(refused.snapshot, 0u);
}

}  // namespace
}  // namespace velora
