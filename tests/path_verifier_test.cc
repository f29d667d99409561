// The path verifier hook: how a verifier's results merge into the paths of a
// bundle, the version warnings, idempotence and a verifier that throws.
#include "reasoning/path_verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "reasoning/dialectic.h"
#include "tests/thresholds.h"

// The verifier unit's helpers must stay private to it: were one of these
// exported, this definition would clash with it at link time.
namespace velora {
double verifier_score(double value) { return value; }
void sort_distinct(std::vector<std::string>*) {}
}  // namespace velora

namespace velora {
namespace {

using test_support::kNaN;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Call {
  uint32_t root_node;
  uint32_t anchor_node;
  // Holds the address of the query, so a test can tell the caller's own vector from a copy with
  // equal contents.
  const std::vector<float>* query;
  uint64_t signature;
  uint64_t snapshot_version;
  QueryMode mode;
};

// Answers every path with `respond(path)` and records what it was given.
class ScriptedVerifier : public PathVerifier {
 public:
  explicit ScriptedVerifier(std::function<PathVerification(const DialecticPath&)> respond)
      : respond_(std::move(respond)) {}

  PathVerification verify(const DialecticPath& path,
                          const PathVerificationContext& context) const override {
    // The call is recorded before respond_ runs. A callback therefore sees calls.size() as the
    // number of the current path counted from 1, and a callback that throws still leaves its call
    // on record.
    calls.push_back({context.root_node, path.anchor_node, &context.query, context.signature,
                     context.snapshot_version, context.mode});
    return respond_(path);
  }

  // Mutable because verify() is const in the interface but has to record its calls.
  mutable std::vector<Call> calls;

 private:
  std::function<PathVerification(const DialecticPath&)> respond_;
};

// Sets the anchor alone; the other fields keep their defaults, which tests use as the picture of
// an untouched path.
DialecticPath path_from(uint32_t anchor) {
  DialecticPath path;
  path.anchor_node = anchor;
  return path;
}

// Two roots: 4 with anchors 10 and 11, 9 with anchor 12.
BundleSet two_roots() {
  BundleSet set;
  set.snapshot_version = 77;
  RootBundle a;
  a.root_node = 4;
  a.paths = {path_from(10), path_from(11)};
  RootBundle b;
  b.root_node = 9;
  b.paths = {path_from(12)};
  set.roots = {a, b};
  return set;
}

// Ties the fields a merge can change into one comparable value. NaN is unequal to itself, so two
// tuples that compare equal also show that no NaN was stored in the three scores.
auto verifier_fields(const DialecticPath& p) {
  return std::make_tuple(p.verifier_query_relevance, p.verifier_target_relevance,
                         p.verifier_completeness, p.verifier_verdict, p.semantic_verification,
                         p.verifier_version, p.verifier_findings);
}

// Lives at namespace scope, so its address stays the same for the whole run and can be compared
// with the recorded pointer.
const std::vector<float> kQuery = {0.25f, 0.5f};

TEST(PathVerifierTest, NullSetIsLeftAloneAndNothingIsVerified) {
  ScriptedVerifier verifier([](const DialecticPath&) { return PathVerification{}; });
  apply_path_verifier(nullptr, verifier, kQuery, 1, QueryMode::balanced);
  EXPECT_THAT(verifier.calls, IsEmpty());
}

TEST(PathVerifierTest, VisitsEveryPathInRootAndPathOrderWithItsContext) {
  BundleSet set = two_roots();
  ScriptedVerifier verifier([](const DialecticPath&) { return PathVerification{}; });
  apply_path_verifier(&set, verifier, kQuery, 0xABCD, QueryMode::empirical);

  ASSERT_EQ(verifier.calls.size(), 3u);
  // The order is depth first: both paths of root 4 come before the single path of root 9.
  const uint32_t expected_roots[] = {4, 4, 9};
  const uint32_t expected_anchors[] = {10, 11, 12};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(verifier.calls[i].root_node, expected_roots[i]);
    EXPECT_EQ(verifier.calls[i].anchor_node, expected_anchors[i]);
    EXPECT_EQ(verifier.calls[i].query, &kQuery);  // borrowed, not copied
    EXPECT_EQ(verifier.calls[i].signature, 0xABCDu);
    EXPECT_EQ(verifier.calls[i].snapshot_version, 77u);
    EXPECT_EQ(verifier.calls[i].mode, QueryMode::empirical);
  }
  // A default result changes nothing.
  for (const RootBundle& root : set.roots) {
    for (const DialecticPath& path : root.paths) {
      EXPECT_EQ(verifier_fields(path), verifier_fields(DialecticPath{}));
    }
  }
}

TEST(PathVerifierTest, ScoresTakeTheMinimumOfClampedValuesAndNaNCountsAsZero) {
  struct Case {
    double old_value;
    double reported;
    double expected;
  };
  // The rule behind the rows: both values are clamped to the range 0 to 1 with NaN read as 0, then
  // the smaller one is kept. For 1.5 with 1.2 both become 1.0, so the result is 1.0, where a plain
  // minimum would give 1.2.
  const Case cases[] = {
      {1.0, 1.7, 1.0},   // a verifier cannot raise a score
      {1.0, -0.2, 0.0},  // clamped below
      {0.6, 0.8, 0.6},
      {0.8, 0.3, 0.3},
      {1.0, kNaN, 0.0},  // fails closed
      {0.7, kNaN, 0.0},
      {kNaN, 0.9, 0.0},
      {1.5, 1.2, 1.0},   // an out-of-range old value is clamped too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old_value << " with " << c.reported);
    BundleSet set;
    set.roots.resize(1);
    DialecticPath path;
    // The three scores start from the same value and get the same report, so one row checks that
    // they share one merge rule.
    path.verifier_query_relevance = c.old_value;
    path.verifier_target_relevance = c.old_value;
    path.verifier_completeness = c.old_value;
    set.roots[0].paths = {path};
    ScriptedVerifier verifier([&](const DialecticPath&) {
      PathVerification r;
      r.query_relevance = c.reported;
      r.target_relevance = c.reported;
      r.completeness = c.reported;
      return r;
    });
    apply_path_verifier(&set, verifier, kQuery, 0, QueryMode::balanced);
    const DialecticPath& merged = set.roots[0].paths[0];
    // Exact comparison of doubles works here because the result is one of the inputs or a bound of
    // the range, with no arithmetic that could round.
    EXPECT_EQ(merged.verifier_query_relevance, c.expected);
    EXPECT_EQ(merged.verifier_target_relevance, c.expected);
    EXPECT_EQ(merged.verifier_completeness, c.expected);
  }
}

TEST(PathVerifierTest, SemanticStatesCombineWithContradictionWinning) {
  using S = SemanticVerification;
  struct Case {
    S path;
    S reported;
    S expected;
  };
  // Contradicted on either side wins. Verified survives only when both sides say so, verified with
  // inconclusive falls back to unverified, and unverified gives way to inconclusive. Rows with
  // their sides swapped show that the order of the two does not matter.
  const Case cases[] = {
      {S::verified, S::verified, S::verified},
      {S::verified, S::inconclusive, S::unverified},  // disagreement
      {S::inconclusive, S::verified, S::unverified},
      {S::unverified, S::inconclusive, S::inconclusive},
      {S::inconclusive, S::unverified, S::inconclusive},
      {S::unverified, S::unverified, S::unverified},
      {S::contradicted, S::verified, S::contradicted},
      {S::verified, S::contradicted, S::contradicted},
      {S::contradicted, S::unverified, S::contradicted},
      {S::unverified, S::contradicted, S::contradicted},
  };
  for (const Case& c : cases) {
    // Cast to int so that the trace can print the states as numbers.
    SCOPED_TRACE(testing::Message() << int(c.path) << " with " << int(c.reported));
    BundleSet set;
    set.roots.resize(1);
    set.roots[0].paths.resize(1);
    set.roots[0].paths[0].semantic_verification = c.path;
    ScriptedVerifier verifier([&](const DialecticPath&) {
      PathVerification r;
      r.semantic_verification = c.reported;
      return r;
    });
    apply_path_verifier(&set, verifier, kQuery, 0, QueryMode::balanced);
    EXPECT_EQ(set.roots[0].paths[0].semantic_verification, c.expected);
  }
}

TEST(PathVerifierTest, VerdictVersionAndFindingsMerge) {
  BundleSet set;
  set.roots.resize(1);
  DialecticPath path;
  path.verifier_verdict = PathVerdict::support;
  path.verifier_version = "v0";
  // Stored out of order, so that the sorted result on the path without new findings can be told
  // from the input.
  path.verifier_findings = {"m", "c"};
  set.roots[0].paths = {path, path};
  // The first path gets "nothing to say"; the second a verdict, a version and
  // findings that overlap the old ones.
  ScriptedVerifier verifier([&](const DialecticPath&) {
    PathVerification r;
    // The current call is already recorded, so a size of 2 means the second path is being
    // verified; the first gets a default result.
    if (verifier.calls.size() == 2) {
      r.verdict = PathVerdict::opposition;
      r.version = "v1";
      // Repeats one finding within the report and one that the path already has. The old m and c
      // joined with z, c, a, a must give a, c, m, z.
      r.findings = {"z", "c", "a", "a"};
    }
    return r;
  });
  apply_path_verifier(&set, verifier, kQuery, 0, QueryMode::balanced);

  const DialecticPath& kept = set.roots[0].paths[0];
  EXPECT_EQ(kept.verifier_verdict, PathVerdict::support);
  EXPECT_EQ(kept.verifier_version, "v0");
  EXPECT_THAT(kept.verifier_findings, ElementsAre("c", "m"));  // sorted even without new ones

  const DialecticPath& changed = set.roots[0].paths[1];
  EXPECT_EQ(changed.verifier_verdict, PathVerdict::opposition);
  EXPECT_EQ(changed.verifier_version, "v1");
  EXPECT_THAT(changed.verifier_findings, ElementsAre("a", "c", "m", "z"));
  // Only versions reported in this run give a warning: v0 was already on the paths and the first
  // path got no version, so v1 stands alone.
  EXPECT_THAT(set.warnings, ElementsAre("PATH_VERIFIER_VERSION:v1"));
}

TEST(PathVerifierTest, OneWarningPerVersionMergedIntoSortedDistinctWarnings) {
  BundleSet set = two_roots();
  set.warnings = {"NO_CAUSAL_ROOT", "INCOMPLETE_HYPEREDGE: h1", "NO_CAUSAL_ROOT"};
  // One version for each of the three paths in visiting order: b for anchor 10, a for 11 and 12.
  // The repeated a must give one warning, and a must come before b although it was reported later.
  const std::vector<std::string> versions = {"b", "a", "a"};
  ScriptedVerifier verifier([&](const DialecticPath&) {
    PathVerification r;
    // The current call is already in the list, so its index is one less than the size.
    r.version = versions[verifier.calls.size() - 1];
    return r;
  });
  apply_path_verifier(&set, verifier, kQuery, 0, QueryMode::balanced);
  EXPECT_THAT(set.warnings,
              ElementsAre("INCOMPLETE_HYPEREDGE: h1", "NO_CAUSAL_ROOT", "PATH_VERIFIER_VERSION:a",
                          "PATH_VERIFIER_VERSION:b"));
}

TEST(PathVerifierTest, SetWithoutRootsStillHasItsWarningsNormalised) {
  BundleSet set;
  // Unsorted and with a repeat, so both sorting and removal of duplicates must happen even when no
  // path leads to a verifier call.
  set.warnings = {"VISIT_BUDGET_EXHAUSTED", "NO_CAUSAL_ROOT", "VISIT_BUDGET_EXHAUSTED"};
  ScriptedVerifier verifier([](const DialecticPath&) { return PathVerification{}; });
  apply_path_verifier(&set, verifier, kQuery, 0, QueryMode::balanced);
  EXPECT_THAT(verifier.calls, IsEmpty());
  EXPECT_THAT(set.warnings, ElementsAre("NO_CAUSAL_ROOT", "VISIT_BUDGET_EXHAUSTED"));
}

TEST(PathVerifierTest, ApplyingTwiceEqualsApplyingOnce) {
  using S = SemanticVerification;
  // Results depend on the path (its anchor), not on how often it was seen.
  auto respond = [](const DialecticPath& path) {
    PathVerification r;
    // Gives about 0.6, 0.7 and 0.8 for anchors 10, 11 and 12, all inside the valid range, so
    // clamping does not hide a difference between the paths.
    r.query_relevance = 0.1 * path.anchor_node - 0.4;
    r.target_relevance = 0.3;
    // The first pass has to turn this into 0. Were NaN stored, the comparison of the tuples below
    // would fail even for two identical paths.
    r.completeness = kNaN;
    r.verdict = path.anchor_node == 11 ? PathVerdict::noise : PathVerdict::none;
    // For anchor 10 the second pass meets inconclusive with inconclusive, a pair the table of
    // states above does not have; it must stay inconclusive.
    r.semantic_verification = path.anchor_node == 10 ? S::inconclusive : S::verified;
    // Anchor 12 reports no version, so a path without one goes through both passes too.
    r.version = path.anchor_node == 12 ? "" : "v" + std::to_string(path.anchor_node);
    r.findings = {"F" + std::to_string(path.anchor_node % 2), "shared"};
    return r;
  };
  BundleSet once = two_roots();
  once.warnings = {"w2", "w1"};
  ScriptedVerifier verifier(respond);
  apply_path_verifier(&once, verifier, kQuery, 0, QueryMode::balanced);
  // Copied after the first pass, so the next call is the second pass for the copy while the source
  // keeps the result of one pass.
  BundleSet twice = once;
  apply_path_verifier(&twice, verifier, kQuery, 0, QueryMode::balanced);

  EXPECT_EQ(twice.warnings, once.warnings);
  for (size_t r = 0; r < once.roots.size(); ++r) {
    for (size_t p = 0; p < once.roots[r].paths.size(); ++p) {
      SCOPED_TRACE(testing::Message() << "root " << r << " path " << p);
      EXPECT_EQ(verifier_fields(twice.roots[r].paths[p]), verifier_fields(once.roots[r].paths[p]));
    }
  }
  // Shows that the first pass did change something; a merge that did nothing would pass the
  // comparisons above as well.
  EXPECT_EQ(once.roots[0].paths[1].verifier_verdict, PathVerdict::noise);
  EXPECT_EQ(once.roots[0].paths[0].semantic_verification, S::inconclusive);
}

TEST(PathVerifierTest, ThrowingVerifierLeavesDonePathsMergedAndTheRestUntouched) {
  BundleSet set = two_roots();
  // Out of order on purpose: any sorting before or despite the throw would show as a changed
  // order.
  set.warnings = {"z-unsorted", "a-unsorted"};
  ScriptedVerifier verifier([&](const DialecticPath&) -> PathVerification {
    // Throws on the second path of root 4, so one path is finished, one is interrupted and the
    // path of root 9 is never reached.
    if (verifier.calls.size() == 2) throw std::runtime_error("verifier failed");
    PathVerification r;
    r.query_relevance = 0.2;
    r.version = "v9";
    r.findings = {"seen"};
    return r;
  });
  EXPECT_THROW(apply_path_verifier(&set, verifier, kQuery, 0, QueryMode::balanced),
               std::runtime_error);

  const DialecticPath& done = set.roots[0].paths[0];
  EXPECT_EQ(done.verifier_query_relevance, 0.2);
  EXPECT_EQ(done.verifier_version, "v9");
  EXPECT_THAT(done.verifier_findings, ElementsAre("seen"));
  // The result is merged after verify() returns, so a path whose verifier throws keeps its
  // defaults in every field compared here.
  EXPECT_EQ(verifier_fields(set.roots[0].paths[1]), verifier_fields(DialecticPath{}));
  EXPECT_EQ(verifier_fields(set.roots[1].paths[0]), verifier_fields(DialecticPath{}));
  // No version warning, and the warnings were not touched at all.
  EXPECT_THAT(set.warnings, ElementsAre("z-unsorted", "a-unsorted"));
}

}  // namespace
}  // namespace velora
