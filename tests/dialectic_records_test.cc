// Reasoning records: their defaults, the bounding of retrieval options and
// the ranking of causal roots with its near-tie rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/dialectic_internal.h"
#include "reasoning/epistemic.h"
#include "tests/thresholds.h"

// The helpers of the records' sources must stay private to them: were one
// of these exported, this definition would clash with it at link time.
namespace velora {
double bound_unit(double value) { return value; }
}  // namespace velora

namespace velora {
namespace {

using test_support::kInf;
using test_support::kNaN;

using ::testing::IsEmpty;

auto fields(const DialecticOptions& o) {
  return std::make_tuple(static_cast<int>(o.mode), o.semantic_candidates, o.max_hops, o.max_paths,
                         o.max_paths_per_root, o.max_visited_states, o.max_selected_paths,
                         o.max_opposition_rounds, o.minimum_confidence, o.reexpansion_threshold,
                         o.seed_nodes, o.as_of);
}

TEST(ReasoningRecordsTest, DefaultsOfTheRecords) {
  const DialecticOptions options;
  EXPECT_EQ(fields(options),
            fields(DialecticOptions{QueryMode::balanced, 12, 6, 32, 8, 20000, 4, 1, 0.45, 0.25, {}, ""}));

  const DialecticPath path;
  EXPECT_TRUE(path.temporal_window_valid);
  EXPECT_FALSE(path.contains_contradiction);
  EXPECT_EQ(path.score, 0.0);
  EXPECT_EQ(path.verifier_query_relevance, 1.0);
  EXPECT_EQ(path.verifier_target_relevance, 1.0);
  EXPECT_EQ(path.verifier_completeness, 1.0);
  EXPECT_EQ(path.verifier_verdict, PathVerdict::none);
  EXPECT_EQ(path.semantic_verification, SemanticVerification::unverified);
  EXPECT_THAT(path.verifier_version, IsEmpty());

  const DialecticResult result;
  EXPECT_FALSE(result.has_reopened_bundle);
  EXPECT_EQ(result.rounds, 0u);
  EXPECT_FALSE(result.durable_writes);
  EXPECT_THAT(result.reopened_bundle.roots, IsEmpty());
  EXPECT_EQ(result.synthesis.epistemic_status, "abstain");
  EXPECT_FALSE(result.synthesis.has_answer);
  EXPECT_EQ(result.final_convergence.primary_node, 0u);
  EXPECT_EQ(result.final_opposition.opposition_score, 0.0);

  const BundleSet bundle;
  EXPECT_EQ(bundle.snapshot_version, 0u);
  EXPECT_FALSE(bundle.truncated);

  const EvidenceRef ref;
  EXPECT_THAT(ref.evidence_state, IsEmpty());
  EXPECT_FALSE(JointRequirement{}.all_sources_present);
}

TEST(ReasoningRecordsTest, EnumerationValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(PathVerdict::opposition), 2);
  EXPECT_EQ(static_cast<int>(PathVerdict::noise), 3);
  EXPECT_EQ(static_cast<int>(SemanticVerification::contradicted), 2);
  EXPECT_EQ(static_cast<int>(SemanticVerification::inconclusive), 3);
  EXPECT_EQ(sizeof(PathVerdict), 1u);
  EXPECT_EQ(sizeof(SemanticVerification), 1u);
}

struct BoundCase {
  const char* name;
  std::function<void(DialecticOptions&)> given;     // applied to defaults
  std::function<void(DialecticOptions&)> expected;  // applied to defaults
};

TEST(BoundedOptionsTest, BringsEveryFieldIntoRange) {
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  const auto unchanged = [](DialecticOptions&) {};
  std::vector<uint32_t> twenty(20);
  std::iota(twenty.rbegin(), twenty.rend(), 1u);  // 20, 19, ..., 1
  std::vector<uint32_t> first_sixteen(16);
  std::iota(first_sixteen.begin(), first_sixteen.end(), 1u);

  const std::vector<BoundCase> cases = {
      {"defaults", unchanged, unchanged},
      {"candidates 0", [](auto& o) { o.semantic_candidates = 0; }, [](auto& o) { o.semantic_candidates = 1; }},
      {"candidates 100", [](auto& o) { o.semantic_candidates = 100; }, [](auto& o) { o.semantic_candidates = 64; }},
      {"candidates 64", [](auto& o) { o.semantic_candidates = 64; }, [](auto& o) { o.semantic_candidates = 64; }},
      {"hops 0", [](auto& o) { o.max_hops = 0; }, [](auto& o) { o.max_hops = 1; }},
      {"hops max", [=](auto& o) { o.max_hops = kMax32; }, [](auto& o) { o.max_hops = 16; }},
      {"paths 0", [](auto& o) { o.max_paths = 0; }, [](auto& o) { o.max_paths = 1; }},
      {"paths 257", [](auto& o) { o.max_paths = 257; }, [](auto& o) { o.max_paths = 256; }},
      {"per root 0", [](auto& o) { o.max_paths_per_root = 0; }, [](auto& o) { o.max_paths_per_root = 1; }},
      {"per root max", [=](auto& o) { o.max_paths_per_root = kMax64; }, [](auto& o) { o.max_paths_per_root = 64; }},
      {"visits 0", [](auto& o) { o.max_visited_states = 0; }, [](auto& o) { o.max_visited_states = 1; }},
      {"visits 300000", [](auto& o) { o.max_visited_states = 300000; }, [](auto& o) { o.max_visited_states = 200000; }},
      {"selected 0", [](auto& o) { o.max_selected_paths = 0; }, [](auto& o) { o.max_selected_paths = 1; }},
      {"selected 17", [](auto& o) { o.max_selected_paths = 17; }, [](auto& o) { o.max_selected_paths = 16; }},
      {"rounds 0 stays", [](auto& o) { o.max_opposition_rounds = 0; }, [](auto& o) { o.max_opposition_rounds = 0; }},
      {"rounds 5", [](auto& o) { o.max_opposition_rounds = 5; }, [](auto& o) { o.max_opposition_rounds = 2; }},
      {"confidence -0.3", [](auto& o) { o.minimum_confidence = -0.3; }, [](auto& o) { o.minimum_confidence = 0; }},
      {"confidence 1.7", [](auto& o) { o.minimum_confidence = 1.7; }, [](auto& o) { o.minimum_confidence = 1; }},
      {"confidence NaN", [](auto& o) { o.minimum_confidence = kNaN; }, [](auto& o) { o.minimum_confidence = 0; }},
      {"confidence -inf", [](auto& o) { o.minimum_confidence = -kInf; }, [](auto& o) { o.minimum_confidence = 0; }},
      {"confidence +inf", [](auto& o) { o.minimum_confidence = kInf; }, [](auto& o) { o.minimum_confidence = 1; }},
      {"threshold NaN", [](auto& o) { o.reexpansion_threshold = kNaN; }, [](auto& o) { o.reexpansion_threshold = 0; }},
      {"threshold 2", [](auto& o) { o.reexpansion_threshold = 2; }, [](auto& o) { o.reexpansion_threshold = 1; }},
      {"threshold 1 stays", [](auto& o) { o.reexpansion_threshold = 1; }, [](auto& o) { o.reexpansion_threshold = 1; }},
      {"seeds sorted and distinct", [](auto& o) { o.seed_nodes = {30, 5, 5, 12}; },
       [](auto& o) { o.seed_nodes = {5, 12, 30}; }},
      {"seeds keep the 16 smallest", [=](auto& o) { o.seed_nodes = twenty; },
       [=](auto& o) { o.seed_nodes = first_sixteen; }},
      {"seed 0 is kept", [](auto& o) { o.seed_nodes = {0, 0}; }, [](auto& o) { o.seed_nodes = {0}; }},
      {"theoretical mode", [](auto& o) { o.mode = QueryMode::theoretical; },
       [](auto& o) { o.mode = QueryMode::theoretical; }},
      // A mode outside the three is carried as it is; it simply admits no edge.
      {"unknown mode kept", [](auto& o) { o.mode = static_cast<QueryMode>(7); },
       [](auto& o) { o.mode = static_cast<QueryMode>(7); }},
      {"as_of passes unparsed", [](auto& o) { o.as_of = "not a time"; }, [](auto& o) { o.as_of = "not a time"; }},
  };

  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialecticOptions given;
    c.given(given);
    DialecticOptions expected;
    c.expected(expected);
    const DialecticOptions caller_copy = given;
    EXPECT_EQ(fields(bounded_options(given)), fields(expected));
    // The caller's record stays as it was.
    EXPECT_EQ(given.seed_nodes, caller_copy.seed_nodes);
    EXPECT_EQ(given.max_paths, caller_copy.max_paths);
  }
}

TEST(BoundedOptionsTest, IsIdempotent) {
  DialecticOptions wild{static_cast<QueryMode>(9), 0, 99, 0, 1000, 0, 0, 9, kNaN, -1, {9, 3, 3}, "x"};
  const DialecticOptions once = bounded_options(wild);
  EXPECT_EQ(fields(bounded_options(once)), fields(once));
}

RootBundle root(uint32_t id, double confidence) {
  RootBundle r;
  r.root_node = id;
  r.confidence = confidence;
  return r;
}

std::vector<uint32_t> ids(const std::vector<RootBundle>& roots) {
  std::vector<uint32_t> out;
  for (const RootBundle& r : roots) out.push_back(r.root_node);
  return out;
}

TEST(RootRankingTest, HigherConfidenceFirstAndNearTiesByLowerId) {
  struct Case {
    const char* name;
    std::vector<RootBundle> roots;  // in ascending id, as the expansion hands them over
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"separated", {root(1, 0.2), root(2, 0.9), root(3, 0.5)}, {2, 3, 1}},
      {"exact tie", {root(4, 0.7), root(8, 0.7)}, {4, 8}},
      {"within 1e-12, higher id higher", {root(3, 0.7), root(5, 0.7 + 1e-13)}, {3, 5}},
      {"within 1e-12, lower id higher", {root(3, 0.7 + 1e-13), root(5, 0.7)}, {3, 5}},
      {"just beyond 1e-12", {root(3, 0.7), root(5, 0.7 + 3e-12)}, {5, 3}},
      // Consistent although three lie close: 1 ~ 2, 1 ~ 3, and 3 is well
      // above 2, so 1 goes first, then 3, then 2.
      {"three close, consistent", {root(1, 0.5 + 0.8e-12), root(2, 0.5), root(3, 0.5 + 1.6e-12)}, {1, 3, 2}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RootBundle> roots = c.roots;
    rank_roots(&roots);
    EXPECT_EQ(ids(roots), c.expected);
  }
}

TEST(RootRankingTest, NonTransitiveNearTiesStayWellDefined) {
  // Confidences 1e-12 apart chain "equal" pairs into a cycle with the rule's
  // strict pairs; the ranking must still be a permutation, the same on every
  // run, and never touch memory out of bounds (sanitizer builds check that).
  std::vector<RootBundle> roots;
  for (uint32_t id = 0; id < 200; ++id) roots.push_back(root(id, 0.5 + (id % 7) * 0.6e-12));
  std::vector<RootBundle> first = roots;
  rank_roots(&first);
  std::vector<RootBundle> second = roots;
  rank_roots(&second);
  EXPECT_EQ(ids(first), ids(second));
  std::vector<uint32_t> sorted_ids = ids(first);
  std::sort(sorted_ids.begin(), sorted_ids.end());
  std::vector<uint32_t> all(200);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(sorted_ids, all);
}

TEST(RootRankingTest, MatchesAnExactSortWhenNoNearTiesExist) {
  // Well-separated confidences with exact ties: the rule is a strict weak
  // order here, and the ranking must equal the plain sort by it.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> level(0, 20);
  std::vector<RootBundle> roots;
  for (uint32_t id = 0; id < 150; ++id) roots.push_back(root(id, level(random) / 20.0));
  std::vector<RootBundle> expected = roots;
  std::stable_sort(expected.begin(), expected.end(), [](const RootBundle& a, const RootBundle& b) {
    return a.confidence != b.confidence ? a.confidence > b.confidence : a.root_node < b.root_node;
  });
  rank_roots(&roots);
  EXPECT_EQ(ids(roots), ids(expected));
}

}  // namespace
}  // namespace velora
