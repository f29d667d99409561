// Stability critic: the fixed early assessments, the metrics, total, flags
// and reasons of hand-built fiber bundles, the mode adjustments, and the
// Lyapunov state, energy and trajectory certificate.
#include "runtime/stability_critic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "reasoning/fiber_bundle.h"
#include "tests/thresholds.h"

// The critic's helpers must stay private to it: were one of these exported,
// this definition would clash with it at link time.
namespace velora {
// These stubs sit directly in velora and not in the unnamed namespace below, so they have external
// linkage. Moved down there they would become local to the test and the check would vanish without
// a sound. The parameter types matter as well: an overload with another parameter list is a
// different symbol, so a stub whose list drifts from the helper's no longer guards it. The return
// values are placeholders, and no test calls these functions.
double clamp01(double) { return 0.0; }
LyapunovTargets adjusted(LyapunovTargets, QueryMode) { return {}; }
std::vector<double> weight_values(const LyapunovWeights&) { return {}; }
bool positive_weights(const std::vector<double>&) { return false; }
bool bounded(const LyapunovState&) { return false; }
double pattern_lock(const std::vector<double>&, double) { return 0.0; }
const FiberPath* representative_path(const TargetFiber&, const EvidenceCorrelationGroup&) {
  return nullptr;
}
StabilityWeights mode_weights(StabilityWeights, QueryMode) { return {}; }
}  // namespace velora

namespace velora {
namespace {

using test_support::kInf;
using test_support::kNaN;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The reason texts are compared whole and in order by ElementsAre and ElementsAreArray, so a
// change of wording or of the order in which reasons are appended fails the tests. The rows below
// fix, for example, material before unresolved, low diversity before pattern lock, and the energy
// reason at the end.
constexpr char kNoFibers[] = "no causal fibers were produced";
constexpr char kNoSupport[] = "no support-eligible evidence groups remain";
constexpr char kLowDiversity[] = "relevant independent route diversity is low";
constexpr char kWeakFamilies[] = "independent evidence-family support is weak";
constexpr char kMaterial[] = "material contradictory evidence is present";
constexpr char kUnresolved[] = "unresolved material contradiction blocks resolution";
constexpr char kPatternLock[] = "the bundle shows premature pattern lock";
constexpr char kIncomplete[] = "the evidence chain is incomplete or under-sourced";
constexpr char kQuarantined[] = "irrelevant retrieval paths were quarantined";
constexpr char kOutsideSet[] = "Lyapunov energy remains outside the practical stability set";

// ---------------------------------------------------------------------------
// Hand-built bundles.

// A support-eligible path with full relevance, provenance and completeness.
FiberPath support(uint64_t fingerprint, double score = 0.9,
                  std::vector<std::string> families = {"family:f"}) {
  FiberPath p;
  p.fingerprint = fingerprint;
  p.role = FiberPathRole::support;
  p.support_eligible = true;
  p.score = score;
  // Full marks here keep the averages over support paths at 1, so a test that lowers one field of
  // one path sees just that field move.
  p.temporal_consistency = 1.0;
  p.provenance = 1.0;
  p.query_relevance = 1.0;
  p.target_relevance = 1.0;
  p.critical_path_completeness = 1.0;
  // An empty list makes the path unsourced, which counts towards missing evidence: one such path
  // among three assessed ones adds 1/3 in MetricsOfAHandBuiltBundle.
  p.evidence_families = std::move(families);
  return p;
}

// The eligibility flag is a parameter because an opposition group counts towards the contradiction
// share only when its representative is eligible. Fields not set here keep FiberPath's defaults;
// the expected support averages and the pattern lock leave opposition paths out altogether.
FiberPath opposition(uint64_t fingerprint, bool eligible) {
  FiberPath p;
  p.fingerprint = fingerprint;
  p.role = FiberPathRole::opposition;
  p.opposition_eligible = eligible;
  p.score = 0.7;
  return p;
}

// The role is what fiber() counts as noise. The path needs no group, since the retrieval noise is
// a share of paths, not of groups.
FiberPath noise(uint64_t fingerprint) {
  FiberPath p;
  p.fingerprint = fingerprint;
  p.role = FiberPathRole::noise;
  p.quarantined = true;
  p.query_relevance = 0.1;
  return p;
}

// The id mixes in the role so that groups sharing a representative still differ, as the unknown
// and noise groups for fingerprint 2 do below. Two groups with the same role and representative
// would get the same id.
EvidenceCorrelationGroup group(FiberPathRole role, uint64_t representative) {
  EvidenceCorrelationGroup g;
  g.role = role;
  g.representative = representative;
  g.id = representative * 1000 + static_cast<uint64_t>(role);
  return g;
}

// A fiber whose noise count follows from its paths; the summary doubles are
// set by the caller.
TargetFiber fiber(uint32_t target, std::vector<FiberPath> paths,
                  std::vector<EvidenceCorrelationGroup> groups) {
  TargetFiber f;
  f.target = target;
  for (const FiberPath& p : paths) {
    if (p.role == FiberPathRole::noise) ++f.noise_path_count;
  }
  // The size has to be read before the next line moves the vector away; after the move `paths`
  // holds no dependable contents. Both counts are taken once, here, so a test that edits the paths
  // later must adjust what it relies on itself.
  f.path_count = paths.size();
  f.paths = std::move(paths);
  f.correlation_groups = std::move(groups);
  return f;
}

// An empty list gives the bundle without targets that the first early assessment needs. The
// truncated flag keeps its default, and tests that need it set it on the result.
FiberBundle bundle_of(std::vector<TargetFiber> fibers) {
  FiberBundle b;
  b.snapshot_version = 9;
  b.targets = std::move(fibers);
  b.bundle_hash = 0xC0FFEE;
  return b;
}

// Three independent support paths with equal scores, full diversity and no
// opposition or noise: an assessment that passes every test.
FiberBundle stable_bundle() {
  TargetFiber f = fiber(
      3,
      {support(1, 0.9, {"family:a"}), support(2, 0.9, {"family:b"}), support(3, 0.9, {"family:c"})},
      {group(FiberPathRole::support, 1), group(FiberPathRole::support, 2),
       group(FiberPathRole::support, 3)});
  f.independent_families = 3;
  // Three independent families give 1 - exp(-2.1), about 0.878. The same formula with one family
  // gives about 0.503, which the single-path cases use.
  f.degeneracy = f.independent_support = 1.0 - std::exp(-0.7 * 3.0);
  f.path_diversity = 1.0;
  return bundle_of({f});
}

// Everything one assessment takes besides the bundle.
struct Inputs {
  // Default-built inputs mean balanced mode and the default tables, so a test states only what it
  // changes. The bundle starts empty and has to be filled before assess() says anything about
  // support.
  FiberBundle bundle;
  QueryMode mode = QueryMode::balanced;
  StabilityWeights weights;
  StabilityThresholds thresholds;
  LyapunovWeights lyapunov_weights;
  LyapunovTargets lyapunov_targets;

  // A new critic is built for each call, so no result can depend on an earlier assessment and one
  // Inputs object may be assessed repeatedly.
  StabilityAssessment assess() const {
    return LyapunovCritic().assess(bundle, mode, weights, thresholds, lyapunov_weights,
                                   lyapunov_targets);
  }
};

// Every field, doubles bit for bit.
void expect_same(const StabilityAssessment& a, const StabilityAssessment& e) {
  // EXPECT_EQ compares doubles with ==, so there is no tolerance: expected values must be computed
  // by the same operations in the same order. A NaN would not match even itself, which is why the
  // NaN-total case checks flags instead of using this helper. A field added to the record needs a
  // line here, or the whole-record tests will not notice it.
  EXPECT_EQ(a.temporal_consistency, e.temporal_consistency);
  EXPECT_EQ(a.path_diversity, e.path_diversity);
  EXPECT_EQ(a.degeneracy, e.degeneracy);
  EXPECT_EQ(a.provenance, e.provenance);
  EXPECT_EQ(a.contradiction, e.contradiction);
  EXPECT_EQ(a.pattern_lock, e.pattern_lock);
  EXPECT_EQ(a.missing_evidence, e.missing_evidence);
  EXPECT_EQ(a.query_relevance, e.query_relevance);
  EXPECT_EQ(a.target_relevance, e.target_relevance);
  EXPECT_EQ(a.critical_path_completeness, e.critical_path_completeness);
  EXPECT_EQ(a.independent_family_support, e.independent_family_support);
  EXPECT_EQ(a.retrieval_noise, e.retrieval_noise);
  EXPECT_EQ(a.material_contradiction, e.material_contradiction);
  EXPECT_EQ(a.total, e.total);
  EXPECT_EQ(a.lyapunov_energy, e.lyapunov_energy);
  EXPECT_EQ(a.lyapunov_state_norm, e.lyapunov_state_norm);
  EXPECT_EQ(a.lyapunov_goal_reached, e.lyapunov_goal_reached);
  EXPECT_EQ(a.admissible, e.admissible);
  EXPECT_EQ(a.unresolved_material_contradiction, e.unresolved_material_contradiction);
  EXPECT_EQ(a.semantic_verification_required, e.semantic_verification_required);
  EXPECT_EQ(a.stable, e.stable);
  EXPECT_EQ(a.rerun_required, e.rerun_required);
  EXPECT_EQ(a.contestation_expected, e.contestation_expected);
  EXPECT_EQ(a.abstain, e.abstain);
  EXPECT_EQ(a.reasons, e.reasons);
}

// The eleven metrics the mode must not change.
void expect_same_metrics(const StabilityAssessment& a, const StabilityAssessment& e) {
  // The total, the Lyapunov fields, the flags and the reasons are left out on purpose: they depend
  // on weights and targets, which the mode does alter. What remains is derived from the bundle
  // alone.
  EXPECT_EQ(a.temporal_consistency, e.temporal_consistency);
  EXPECT_EQ(a.path_diversity, e.path_diversity);
  EXPECT_EQ(a.degeneracy, e.degeneracy);
  EXPECT_EQ(a.provenance, e.provenance);
  EXPECT_EQ(a.contradiction, e.contradiction);
  EXPECT_EQ(a.pattern_lock, e.pattern_lock);
  EXPECT_EQ(a.missing_evidence, e.missing_evidence);
  EXPECT_EQ(a.query_relevance, e.query_relevance);
  EXPECT_EQ(a.target_relevance, e.target_relevance);
  EXPECT_EQ(a.critical_path_completeness, e.critical_path_completeness);
  EXPECT_EQ(a.independent_family_support, e.independent_family_support);
  EXPECT_EQ(a.retrieval_noise, e.retrieval_noise);
  EXPECT_EQ(a.material_contradiction, e.material_contradiction);
}

// ---------------------------------------------------------------------------
// Records.

TEST(StabilityRecordsTest, Defaults) {
  // These defaults are the base on which the fixed early records are built. Since relevance and
  // family support start at 1, a record for a bundle without support has to set them to 0
  // explicitly, while energy 1, norm 1 and the verification flag come from here.
  const StabilityAssessment a;
  EXPECT_EQ(a.query_relevance, 1.0);
  EXPECT_EQ(a.independent_family_support, 1.0);
  EXPECT_EQ(a.lyapunov_energy, 1.0);
  EXPECT_EQ(a.lyapunov_state_norm, 1.0);
  EXPECT_TRUE(a.semantic_verification_required);
  EXPECT_FALSE(a.admissible);

  const StabilityWeights w;
  EXPECT_EQ(w.degeneracy, 0.10);
  EXPECT_EQ(w.material_contradiction, 0.16);
  const StabilityThresholds t;
  EXPECT_EQ(t.stable_total_min, 0.62);
  EXPECT_EQ(t.noise_max, 0.40);
  const LyapunovTargets lt;
  EXPECT_EQ(lt.goal_energy, 0.08);
  EXPECT_EQ(lt.equilibrium_dwell, 2u);
  EXPECT_EQ(lt.history_window, 4u);

  // The ratios start at 1, meaning no contraction, and analyse() leaves them so when no step
  // qualifies for a ratio; NoSamples and RatiosStayOneWithoutEnergiesAboveTheGoal rely on it.
  const LyapunovCertificate c;
  EXPECT_EQ(c.mean_contraction_ratio, 1.0);
  EXPECT_EQ(c.worst_contraction_ratio, 1.0);
  EXPECT_FALSE(c.weights_positive);
}

// The numeric values are pinned along with the names, so reordering the enumerators fails here.
// Values 7 and 255 lie past the last named regime and must fall back to the text of value 0.
TEST(LyapunovRegimeTest, Names) {
  const struct {
    uint8_t value;
    const char* name;
  } cases[] = {{0, "insufficient_history"},
               {1, "equilibrium"},
               {2, "descending"},
               {3, "marginal"},
               {4, "diverging"},
               {5, "oscillating"},
               {6, "limit_cycle"},
               {7, "insufficient_history"},
               {255, "insufficient_history"}};
  for (const auto& c : cases) {
    // The value is widened to int for the failure message because a uint8_t would be streamed as a
    // character.
    EXPECT_STREQ(lyapunov_regime_name(static_cast<LyapunovRegime>(c.value)), c.name)
        << int{c.value};
  }
}

// ---------------------------------------------------------------------------
// The fixed early assessments.

TEST(StabilityCriticTest, BundleWithoutTargets) {
  Inputs in;
  in.bundle = bundle_of({});
  // Truncation normally adds 0.2 to the missing evidence and brings the incomplete-chain reason.
  // Here it must do neither: missing evidence stays at 1 and the only reason is the lack of
  // fibers.
  in.bundle.truncated = true;
  // The fixed record carries energy 1 even when the Lyapunov tables are
  // invalid: no state is computed for it.
  in.lyapunov_weights.provenance = kNaN;

  // The expected record starts from the defaults, so whatever is not assigned below is also being
  // asserted, among it energy 1, norm 1, a total of 0 and stable false.
  StabilityAssessment e;
  e.missing_evidence = 1.0;
  e.query_relevance = 0.0;
  e.target_relevance = 0.0;
  e.critical_path_completeness = 0.0;
  e.independent_family_support = 0.0;
  e.rerun_required = true;
  e.abstain = true;
  e.reasons = {kNoFibers};
  expect_same(in.assess(), e);
}

TEST(StabilityCriticTest, BundleWithoutAssessedSupport) {
  // Every way a group can fail to yield an assessed support path.
  FiberPath ineligible = support(1);
  // Its group has the support role, so eligibility alone is what keeps this path out.
  ineligible.support_eligible = false;
  FiberPath misfiled = support(2);  // eligible, but its group is not a support group
  // The groups fail in different ways: an ineligible representative, an eligible path filed under
  // the unknown and noise roles, an opposition group, and a fingerprint that no path carries. The
  // last one also checks that a failed lookup is skipped.
  TargetFiber a = fiber(3, {ineligible, misfiled, opposition(3, true), noise(4)},
                        {group(FiberPathRole::support, 1), group(FiberPathRole::unknown, 2),
                         group(FiberPathRole::noise, 2), group(FiberPathRole::opposition, 3),
                         group(FiberPathRole::support, 77)});  // 77: no such path
  // Together with the diversity of 0.9 below, this must not reach the result: the expected record
  // keeps both metrics at 0 because no support path was assessed.
  a.degeneracy = 0.7;
  a.max_opposition = 1.25;  // beyond 1 on purpose: this record keeps it unclamped
  a.path_diversity = 0.9;
  TargetFiber b = fiber(5, {noise(5), noise(6)}, {});
  b.max_opposition = 0.4;

  Inputs in;
  in.bundle = bundle_of({a, b});
  in.lyapunov_weights.provenance = kNaN;

  StabilityAssessment e;
  e.query_relevance = 0.0;
  e.target_relevance = 0.0;
  e.critical_path_completeness = 0.0;
  e.independent_family_support = 0.0;
  e.missing_evidence = 1.0;
  // Paths 4, 5 and 6 are noise, out of four paths in the first fiber and two in the second, so the
  // share is 3/6 = 0.5. Noise is reported even though no support was found.
  e.retrieval_noise = 3.0 / 6.0;
  // The larger of the two fibers' maxima, 1.25 and 0.4.
  e.material_contradiction = 1.25;
  e.rerun_required = true;
  e.abstain = true;
  e.reasons = {kNoSupport};
  // degeneracy, contradiction and total stay 0; energy and norm stay 1;
  // contestation stays false despite two fibers and strong opposition.
  expect_same(in.assess(), e);
}

// A fiber without paths would make the noise share 0/0. The comparison with 0.0 would fail on NaN,
// so the division has to be avoided for an empty fiber.
TEST(StabilityCriticTest, NoSupportWithoutAnyPathHasNoNoise) {
  Inputs in;
  in.bundle = bundle_of({fiber(3, {}, {})});
  const StabilityAssessment a = in.assess();
  EXPECT_EQ(a.retrieval_noise, 0.0);
  EXPECT_THAT(a.reasons, ElementsAre(kNoSupport));
}

// ---------------------------------------------------------------------------
// Metrics, total, Lyapunov fields, flags and reasons.

TEST(StabilityCriticTest, MetricsOfAHandBuiltBundle) {
  // Fiber 3: two assessed support paths (one unsourced), one assessed
  // opposition path, an ineligible opposition representative, a noise path
  // and two groups the critic must skip.
  FiberPath p1 = support(10, 0.8, {"family:a"});
  p1.temporal_consistency = 1.0;
  p1.provenance = 0.9;
  p1.query_relevance = 0.9;
  p1.target_relevance = 0.8;
  p1.critical_path_completeness = 0.9;
  FiberPath p2 = support(20, 0.4, {});
  // A temporal consistency of 0 from one path has to pull the average down to 2/3 and not drop the
  // path from it.
  p2.temporal_consistency = 0.0;
  p2.provenance = 0.5;
  p2.query_relevance = 0.7;
  p2.target_relevance = 0.6;
  p2.critical_path_completeness = 0.7;
  // Groups 10, 20 and 30 count. Group 40 has an ineligible representative, the unknown role is not
  // assessed even though path 10 exists, and no path carries fingerprint 99. Path 10 must
  // therefore be counted once, not twice.
  TargetFiber f3 =
      fiber(3, {p1, p2, opposition(30, true), opposition(40, false), noise(50)},
            {group(FiberPathRole::support, 10), group(FiberPathRole::support, 20),
             group(FiberPathRole::opposition, 30), group(FiberPathRole::opposition, 40),
             group(FiberPathRole::unknown, 10), group(FiberPathRole::support, 99)});
  f3.degeneracy = 0.5;
  f3.path_diversity = 0.6;
  f3.max_opposition = 0.1;

  // Fiber 5: one assessed support path. Its second group's representative
  // fingerprint is carried first by an ineligible path, which is the one the
  // critic must read.
  FiberPath q1 = support(11, 0.6, {"family:b"});
  q1.provenance = 0.8;
  // The ineligible path has the same fingerprint as the eligible one after it. The lookup takes
  // the first match and does not go on to look for an eligible one, so the second group yields
  // nothing and this fiber contributes q1 alone.
  FiberPath shadow = support(12);
  shadow.support_eligible = false;
  TargetFiber f5 = fiber(5, {q1, shadow, support(12)},
                         {group(FiberPathRole::support, 11), group(FiberPathRole::support, 12)});
  f5.degeneracy = 0.3;
  f5.path_diversity = 0.2;
  f5.max_opposition = 0.05;

  // Fiber 8: opposition only; it adds paths, noise, the largest degeneracy
  // and the largest opposition but no diversity or opposition share.
  TargetFiber f8 =
      fiber(8, {opposition(13, true), noise(14)}, {group(FiberPathRole::opposition, 13)});
  f8.degeneracy = 0.9;
  f8.path_diversity = 1.0;
  f8.max_opposition = 0.12;

  Inputs in;
  in.bundle = bundle_of({f3, f5, f8});
  const StabilityAssessment a = in.assess();

  // Three support paths are averaged over the whole bundle, not fiber by fiber: p1 and p2 from
  // fiber 3 and q1 from fiber 5. The terms stand in bundle order because floating-point addition
  // is not associative and the comparison is exact.
  EXPECT_EQ(a.temporal_consistency, (1.0 + 0.0 + 1.0) / 3.0);
  EXPECT_EQ(a.provenance, (0.9 + 0.5 + 0.8) / 3.0);
  EXPECT_EQ(a.query_relevance, (0.9 + 0.7 + 1.0) / 3.0);
  EXPECT_EQ(a.target_relevance, (0.8 + 0.6 + 1.0) / 3.0);
  const double completeness = (0.9 + 0.7 + 1.0) / 3.0;
  EXPECT_EQ(a.critical_path_completeness, completeness);
  // Degeneracy is the maximum over the fibers, 0.9 from fiber 8, although that fiber has no
  // assessed support. Family support takes the same value.
  EXPECT_EQ(a.degeneracy, 0.9);
  EXPECT_EQ(a.independent_family_support, 0.9);
  EXPECT_EQ(a.material_contradiction, 0.12);
  // Fiber 8 has no assessed support, so its diversity of 1.0 stays out and the mean is 0.8 / 2 =
  // 0.4. Averaging over three fibers would give 0.6.
  EXPECT_EQ(a.path_diversity, (0.6 + 0.2) / 2.0);
  // Fiber 3 has one eligible opposition path beside two support paths, a share of 1/3, and fiber 5
  // has none, so the mean is 1/6. Fiber 8 is left out here too, otherwise its share would
  // dominate.
  EXPECT_EQ(a.contradiction, (1.0 / 3.0 + 0.0) / 2.0);
  // Paths 50 and 14 are noise among 5 + 3 + 2 paths. Ineligible paths that are not noise still
  // count in the divisor.
  EXPECT_EQ(a.retrieval_noise, 2.0 / 10.0);
  // One of three assessed paths, p2, has no evidence family, which gives 1/3; the incompleteness 1
  // - 2.6/3 adds about 0.133. The sum, about 0.467, is what asks for a rerun below.
  EXPECT_EQ(a.missing_evidence, 1.0 / 3.0 + (1.0 - completeness));

  // The three scores are those of the assessed support paths; the opposition scores of 0.7 are not
  // part of the mass.
  const double sum = 0.8 + 0.4 + 0.6;
  // The largest share is 0.8/1.8, about 0.444, so dominance contributes 0.2.
  const double dominance = 0.45 * (0.8 / sum);
  // The entropy of the shares 0.444, 0.222 and 0.333 is about 1.061, against a maximum of log 3,
  // about 1.099. The shares are nearly even, so the entropy term below adds only about 0.012.
  const double h = -(0.8 / sum) * std::log(0.8 / sum) - (0.4 / sum) * std::log(0.4 / sum) -
                   (0.6 / sum) * std::log(0.6 / sum);
  const double entropy = 0.35 * (1.0 - h / std::log(3.0));
  // The gain saturates with degeneracy: 0.9/1.4 is about 0.643, so the missing part adds 0.2 x
  // 0.357, about 0.071. The pattern lock comes to about 0.283.
  const double gain = 0.9 / (0.9 + 0.5);
  EXPECT_EQ(a.pattern_lock, dominance + entropy + 0.2 * (1.0 - gain));

  // Each half of the total is a weighted mean divided by its own weight sum, so scaling one half's
  // weights together changes nothing. Here the good half is 0.505/0.68, about 0.742.
  const double good =
      (0.14 * a.temporal_consistency + 0.08 * a.path_diversity + 0.10 * 0.9 + 0.14 * a.provenance +
       0.08 * a.query_relevance + 0.06 * a.target_relevance + 0.08 * completeness) /
      (0.14 + 0.08 + 0.10 + 0.14 + 0.08 + 0.06 + 0.08);
  // The bad half takes the material contradiction of 0.12, not the contradiction share of 1/6. It
  // comes to about 0.238, and the total to 0.72 x 0.742 + 0.28 x 0.762, about 0.748.
  const double bad =
      (0.16 * 0.12 + 0.08 * a.pattern_lock + 0.08 * a.missing_evidence + 0.08 * a.retrieval_noise) /
      (0.16 + 0.08 + 0.08 + 0.08);
  EXPECT_EQ(a.total, 0.72 * good + 0.28 * (1.0 - bad));

  // Material contradiction 0.12 sits below its target, so the noise floor
  // decides the energy.
  const LyapunovCritic critic;
  const LyapunovState s = critic.state(a, QueryMode::balanced, LyapunovTargets());
  // The coordinate is 0 because a material contradiction, when there is one, replaces the
  // contradiction share: 0.12 is under the target 0.15. Had the share of 1/6 been used, the
  // coordinate would be about 0.02 and the contradiction floor would set the energy.
  EXPECT_EQ(s.coordinates[4], 0.0);
  // Noise of 0.2 exceeds its target by 0.1 out of 0.9, so the floor gives 0.15 + 0.35/9, about
  // 0.189. That is above the goal energy of 0.08, hence no goal reached, no stability and the last
  // reason.
  EXPECT_EQ(a.lyapunov_energy, 0.15 + 0.35 * ((0.2 - 0.10) / (1.0 - 0.10)));
  EXPECT_EQ(a.lyapunov_energy, critic.energy(s, QueryMode::balanced, LyapunovWeights()));
  EXPECT_EQ(a.lyapunov_state_norm, std::sqrt(s.squared_norm));
  EXPECT_FALSE(a.lyapunov_goal_reached);

  EXPECT_TRUE(a.admissible);
  EXPECT_FALSE(a.unresolved_material_contradiction);
  EXPECT_TRUE(a.semantic_verification_required);
  EXPECT_FALSE(a.stable);
  EXPECT_TRUE(a.rerun_required);         // missing evidence above 0.25
  EXPECT_TRUE(a.contestation_expected);  // an opposition share above 0
  EXPECT_FALSE(a.abstain);
  EXPECT_THAT(a.reasons, ElementsAre(kMaterial, kIncomplete, kQuarantined, kOutsideSet));
}

TEST(StabilityCriticTest, PatternLock) {
  // The degeneracy of a single family, about 0.503. Its gain is 0.503/1.003, about 0.502, so the
  // third term of that case is about 0.1 and the pattern lock about 0.9.
  const double one_family = 1.0 - std::exp(-0.7);
  const struct {
    const char* name;
    std::vector<double> scores;
    double degeneracy;
    // Written as the three terms in the order the critic adds them: 0.45 x largest share, 0.35 x
    // entropy deficit, 0.2 x (1 - gain). For two equal scores that is 0.225 + 0 + 0.067, about
    // 0.292.
    double expected;
  } cases[] = {
      // One path: dominance 0.45 and entropy 0.35, at least 0.8.
      {"one path, no families", {0.9}, 0.0, 0.45 + 0.35 + 0.2},
      {"one path, one family",
       {0.9},
       one_family,
       0.45 * (0.9 / 0.9) + 0.35 + 0.2 * (1.0 - one_family / (one_family + 0.5))},
      // Equal scores: the largest holds half the sum and the entropy is
      // maximal.
      {"two equal scores", {0.6, 0.6}, 1.0, 0.45 * 0.5 + 0.0 + 0.2 * (1.0 - 1.0 / 1.5)},
      // No positive score: both terms take their full value.
      {"zero scores", {0.0, 0.0}, 0.5, 0.45 + 0.35 + 0.2 * (1.0 - 0.5 / 1.0)},
      // One positive score of two: all the mass on one path, entropy 0.
      {"one positive of two", {0.0, 0.8}, 0.0, 0.45 * (0.8 / 0.8) + 0.35 + 0.2},
  };
  for (const auto& c : cases) {
    std::vector<FiberPath> paths;
    std::vector<EvidenceCorrelationGroup> groups;
    for (size_t i = 0; i < c.scores.size(); ++i) {
      // Fingerprints start at 1 and match the group added next. The family names differ per path
      // but do not decide the gain; the case sets the degeneracy itself after the fiber is built.
      paths.push_back(support(i + 1, c.scores[i], {"family:" + std::to_string(i)}));
      groups.push_back(group(FiberPathRole::support, i + 1));
    }
    TargetFiber f = fiber(3, paths, groups);
    f.degeneracy = c.degeneracy;
    Inputs in;
    in.bundle = bundle_of({f});
    // The three terms can add up to the full 1, and the decimal constants are not exact in binary,
    // so the expected sum is capped the way the metric is.
    EXPECT_EQ(in.assess().pattern_lock, std::min(1.0, c.expected)) << c.name;
  }
}

// With assessed support, values beyond 1 from the fiber summaries are cut to 1. The record for
// bundles without support differs: there a maximum opposition of 1.25 is passed on as it is.
TEST(StabilityCriticTest, DegeneracyAndOppositionAreClamped) {
  TargetFiber f = fiber(3, {support(1)}, {group(FiberPathRole::support, 1)});
  f.degeneracy = 1.5;
  f.max_opposition = 2.0;
  f.path_diversity = 3.0;
  Inputs in;
  in.bundle = bundle_of({f});
  const StabilityAssessment a = in.assess();
  EXPECT_EQ(a.degeneracy, 1.0);
  EXPECT_EQ(a.independent_family_support, 1.0);
  EXPECT_EQ(a.material_contradiction, 1.0);
  EXPECT_EQ(a.path_diversity, 1.0);
}

// A change to a stable bundle and the outcome it must give. The rows use designated initializers,
// which C++ accepts only in declaration order, so a new field has to go into the same place here
// and in the rows. `change` gets the whole Inputs and can thus alter the bundle, the weights or
// the Lyapunov tables.
struct FlagCase {
  const char* name;
  std::function<void(Inputs&)> change;
  bool admissible;
  bool unresolved;
  bool stable;
  bool rerun;
  bool contestation;
  bool abstain;
  std::vector<std::string> reasons;
};

TEST(StabilityCriticTest, FlagsAndReasons) {
  // Changes each path of the first fiber alike, so the average moves to exactly the value given.
  // Changing one path of three would only shift it by a third.
  const auto each_path = [](Inputs& in, const std::function<void(FiberPath&)>& change) {
    for (FiberPath& p : in.bundle.targets[0].paths) change(p);
  };
  // Several rows come in pairs that fix which side of a threshold belongs to which outcome.
  // Provenance 0.25 is admissible and 0.24 is not; opposition 0.149 only adds a reason, while 0.15
  // blocks resolution and expects contestation. A material contradiction leads to a rerun but not
  // to abstaining, unlike low provenance or low relevance.
  const FlagCase cases[] = {
      {.name = "stable",
       .change = [](Inputs&) {},
       .admissible = true, .unresolved = false, .stable = true, .rerun = false, .contestation = false, .abstain = false,
       .reasons = {}},
      {.name = "truncated adds 0.2 of missing evidence",
       .change = [](Inputs& in) { in.bundle.truncated = true; },
       .admissible = true, .unresolved = false, .stable = true, .rerun = false, .contestation = false, .abstain = false,
       .reasons = {kIncomplete}},
      {.name = "a second fiber expects contestation",
       .change = [](Inputs& in) {
         // Passing an element of the vector to its own push_back is allowed; the standard library
         // copies it correctly even when the storage grows. The copy gets its own target number on
         // the next line, so that the bundle holds two distinct fibers.
         in.bundle.targets.push_back(in.bundle.targets[0]);
         in.bundle.targets[1].target = 4;
       },
       .admissible = true, .unresolved = false, .stable = true, .rerun = false, .contestation = true, .abstain = false,
       .reasons = {}},
      {.name = "provenance 0.24",
       .change = [&](Inputs& in) { each_path(in, [](FiberPath& p) { p.provenance = 0.24; }); },
       .admissible = false, .unresolved = false, .stable = false, .rerun = true, .contestation = false, .abstain = true,
       .reasons = {}},
      {.name = "provenance exactly 0.25",
       .change = [&](Inputs& in) { each_path(in, [](FiberPath& p) { p.provenance = 0.25; }); },
       .admissible = true, .unresolved = false, .stable = true, .rerun = false, .contestation = false, .abstain = false,
       .reasons = {}},
      {.name = "material contradiction at the minimum",
       .change = [](Inputs& in) { in.bundle.targets[0].max_opposition = 0.15; },
       .admissible = false, .unresolved = true, .stable = false, .rerun = true, .contestation = true, .abstain = false,
       .reasons = {kMaterial, kUnresolved}},
      {.name = "material contradiction just below the minimum",
       .change = [](Inputs& in) { in.bundle.targets[0].max_opposition = 0.149; },
       .admissible = true, .unresolved = false, .stable = true, .rerun = false, .contestation = false, .abstain = false,
       .reasons = {kMaterial}},
      {.name = "invalid Lyapunov weights make the energy infinite",
       .change = [](Inputs& in) { in.lyapunov_weights.provenance = 0.0; },
       .admissible = true, .unresolved = false, .stable = false, .rerun = true, .contestation = false, .abstain = true,
       .reasons = {kOutsideSet}},
      {.name = "a NaN total fires no trigger",
       .change = [](Inputs& in) { in.weights.temporal_consistency = kNaN; },
       .admissible = true, .unresolved = false, .stable = false, .rerun = false, .contestation = false,
       .abstain = false,
       .reasons = {}},
      {.name = "low query relevance",
       .change = [&](Inputs& in) { each_path(in, [](FiberPath& p) { p.query_relevance = 0.2; }); },
       .admissible = false, .unresolved = false, .stable = false, .rerun = true, .contestation = false, .abstain = true,
       .reasons = {kOutsideSet}},
      {.name = "one quarantined path in four",
       .change = [](Inputs& in) {
         in.bundle.targets[0].paths.push_back(noise(9));
         // The noise count was taken when fiber() built the bundle, so a path added afterwards has
         // to be counted by hand.
         in.bundle.targets[0].noise_path_count = 1;
       },
       .admissible = true, .unresolved = false, .stable = false, .rerun = true, .contestation = false, .abstain = false,
       .reasons = {kQuarantined, kOutsideSet}},
      {.name = "one support path locks the pattern",
       .change = [](Inputs& in) {
         TargetFiber& f = in.bundle.targets[0];
         // Paths and groups are cut together. The group that remains represents fingerprint 1, the
         // path that remains, so the fiber still has one assessed support path and does not fall
         // into the no-support record.
         f.paths.resize(1);
         f.correlation_groups.resize(1);
         f.degeneracy = 1.0 - std::exp(-0.7);
         f.path_diversity = 0.0;
       },
       .admissible = true, .unresolved = false, .stable = false, .rerun = true, .contestation = true, .abstain = false,
       .reasons = {kLowDiversity, kPatternLock, kOutsideSet}},
      {.name = "weak independent families",
       .change = [](Inputs& in) { in.bundle.targets[0].degeneracy = 0.3; },
       .admissible = true, .unresolved = false, .stable = true, .rerun = false, .contestation = false, .abstain = false,
       .reasons = {kWeakFamilies}},
  };
  for (const FlagCase& c : cases) {
    Inputs in;
    // The bundle is rebuilt for each row, so changes cannot add up from one row to the next.
    in.bundle = stable_bundle();
    c.change(in);
    const StabilityAssessment a = in.assess();
    EXPECT_EQ(a.admissible, c.admissible) << c.name;
    EXPECT_EQ(a.unresolved_material_contradiction, c.unresolved) << c.name;
    EXPECT_EQ(a.stable, c.stable) << c.name;
    EXPECT_EQ(a.rerun_required, c.rerun) << c.name;
    EXPECT_EQ(a.contestation_expected, c.contestation) << c.name;
    EXPECT_EQ(a.abstain, c.abstain) << c.name;
    EXPECT_TRUE(a.semantic_verification_required) << c.name;
    // The flag is checked against the energy of the same assessment, with the default goal of
    // 0.08. This also holds for the row with infinite energy, where the comparison is false.
    EXPECT_EQ(a.lyapunov_goal_reached, a.lyapunov_energy <= 0.08) << c.name;
    EXPECT_THAT(a.reasons, ElementsAreArray(c.reasons)) << c.name;
  }
}

// The stable bundle has sourced and complete paths, so its missing evidence is exactly 0 and the
// sum with 0.2 can be compared without a tolerance.
TEST(StabilityCriticTest, TruncationAddsExactlyOneFifth) {
  Inputs in;
  in.bundle = stable_bundle();
  in.bundle.truncated = true;
  EXPECT_EQ(in.assess().missing_evidence, 0.2);
}

TEST(StabilityCriticTest, InvalidLyapunovWeightsGiveInfiniteEnergy) {
  Inputs in;
  in.bundle = stable_bundle();
  // A negative weight is refused just as the zero weight in the flag table is. The state is
  // computed from metrics and targets alone, so its norm stays meaningful while the energy does
  // not.
  in.lyapunov_weights.contradiction = -0.1;
  const StabilityAssessment a = in.assess();
  EXPECT_EQ(a.lyapunov_energy, kInf);
  EXPECT_FALSE(a.lyapunov_goal_reached);
  EXPECT_EQ(a.lyapunov_state_norm, 0.0);  // the state itself is fine
}

// Runs each mode and compares it with balanced mode on tables changed by hand, which pins both the
// size of each adjustment and the tables it must leave alone.
TEST(StabilityCriticTest, ModeChangesOnlyWeightsAndTargets) {
  Inputs base;
  base.bundle = stable_bundle();
  // The bundle is spoiled a little because a metric that meets its target has coordinate 0 and
  // would hide a change of weight or target. The truncation gives missing evidence 0.2: its
  // coordinate is 0.1/0.9, about 0.111, in balanced mode and 0.15/0.95, about 0.158, with the
  // empirical target of 0.05.
  base.bundle.truncated = true;
  base.bundle.targets[0].max_opposition = 0.05;
  base.bundle.targets[0].paths[0].provenance = 0.6;
  base.bundle.targets[0].paths[1].query_relevance = 0.55;
  const StabilityAssessment balanced = base.assess();

  // Each mode must equal balanced mode run on tables adjusted by hand.
  const struct {
    QueryMode mode;
    std::function<void(Inputs&)> adjust;
  } cases[] = {
      {QueryMode::empirical,
       [](Inputs& in) {
         // Weights are raised by adding to what the caller gave. The scoring weights and the
         // Lyapunov weights receive the same additions, under the name contradiction in the second
         // table.
         in.weights.temporal_consistency += 0.04;
         in.weights.provenance += 0.06;
         in.weights.material_contradiction += 0.06;
         in.weights.critical_path_completeness += 0.04;
         in.lyapunov_weights.temporal_consistency += 0.04;
         in.lyapunov_weights.provenance += 0.06;
         in.lyapunov_weights.contradiction += 0.06;
         in.lyapunov_weights.critical_path_completeness += 0.04;
         // Targets are assigned and not added to: the mode sets a bound, which equals the target
         // only because the defaults are looser. ModeAdjustsTargets covers tables that are already
         // stricter.
         in.lyapunov_targets.temporal_consistency = 0.95;
         in.lyapunov_targets.provenance = 0.85;
         in.lyapunov_targets.query_relevance = 0.70;
         in.lyapunov_targets.target_relevance = 0.70;
         in.lyapunov_targets.critical_path_completeness = 0.85;
         in.lyapunov_targets.contradiction = 0.10;
         in.lyapunov_targets.missing_evidence = 0.05;
         in.lyapunov_targets.retrieval_noise = 0.05;
       }},
      {QueryMode::theoretical,
       [](Inputs& in) {
         in.weights.path_diversity += 0.04;
         in.weights.query_relevance += 0.03;
         in.lyapunov_weights.path_diversity += 0.04;
         in.lyapunov_weights.query_relevance += 0.03;
         in.lyapunov_targets.path_diversity = 0.35;
         // Theoretical mode relaxes this target from 0.75 to 0.60, whereas it raises the one for
         // path diversity from 0.25 to 0.35.
         in.lyapunov_targets.provenance = 0.60;
       }},
      {static_cast<QueryMode>(7), [](Inputs&) {}},
  };
  for (const auto& c : cases) {
    Inputs moded = base;
    moded.mode = c.mode;
    // This copy stays in balanced mode; only its tables change. If the mode were set as well, the
    // adjustment would be applied twice.
    Inputs by_hand = base;
    c.adjust(by_hand);
    const StabilityAssessment a = moded.assess();
    expect_same_metrics(a, balanced);
    // The full comparison includes the total, the energy, the flags and the reasons. The last row
    // uses a value that is no named mode and must behave like balanced.
    expect_same(a, by_hand.assess());
  }
  // The mode really matters for this bundle.
  Inputs empirical = base;
  empirical.mode = QueryMode::empirical;
  EXPECT_NE(empirical.assess().total, balanced.total);
  EXPECT_NE(empirical.assess().lyapunov_energy, balanced.lyapunov_energy);
}

TEST(StabilityCriticTest, V0UsesTheDefaultLyapunovTables) {
  Inputs in;
  in.bundle = stable_bundle();
  in.bundle.truncated = true;
  in.mode = QueryMode::empirical;
  // The weight and the threshold are moved off their defaults to show that they reach the
  // assessment through this entry point. The Lyapunov tables in `in` stay at their defaults, which
  // is what the two results have in common.
  in.weights.pattern_lock = 0.3;
  in.thresholds.stable_total_min = 0.99;
  expect_same(StabilityCriticV0().assess(in.bundle, in.mode, in.weights, in.thresholds),
              in.assess());
}

// ---------------------------------------------------------------------------
// Lyapunov state.

// Shortfall metrics 0.1 and excess metrics 0.9: every coordinate moves with
// its target.
StabilityAssessment sensitive_assessment() {
  // The lowest shortfall target is 0.25 and the highest excess target 0.55, so 0.1 and 0.9 keep
  // the coordinates strictly between 0 and 1, where nothing is clamped. The material contradiction
  // is left alone so that coordinate 4 reads the contradiction share.
  StabilityAssessment a;
  a.temporal_consistency = a.path_diversity = a.independent_family_support = a.provenance = 0.1;
  a.query_relevance = a.target_relevance = a.critical_path_completeness = 0.1;
  a.contradiction = a.pattern_lock = a.missing_evidence = a.retrieval_noise = 0.9;
  return a;
}

TEST(LyapunovStateTest, DefaultAssessment) {
  const LyapunovState s =
      LyapunovCritic().state(StabilityAssessment(), QueryMode::balanced, LyapunovTargets());
  // Temporal consistency, path diversity and provenance start at 0 and are full shortfalls. Family
  // support, the relevances and completeness start at 1, and the excess metrics at 0, so the rest
  // of the state is 0 and the squared norm is 3.
  EXPECT_THAT(s.coordinates, ElementsAre(1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(s.squared_norm, 3.0);
}

TEST(LyapunovStateTest, Coordinates) {
  const LyapunovState s =
      LyapunovCritic().state(sensitive_assessment(), QueryMode::balanced, LyapunovTargets());
  // The index order is fixed here and used by number further down: temporal consistency, path
  // diversity, family support, provenance, contradiction, pattern lock, missing evidence, query
  // relevance, target relevance, completeness, retrieval noise. A shortfall is (target - metric) /
  // target, for example 0.8/0.9, about 0.889; an excess is (metric - target) / (1 - target), for
  // example 0.75/0.85, about 0.882.
  EXPECT_THAT(
      s.coordinates,
      ElementsAre((0.90 - 0.1) / 0.90, (0.25 - 0.1) / 0.25, (0.50 - 0.1) / 0.50,
                  (0.75 - 0.1) / 0.75, (0.9 - 0.15) / (1.0 - 0.15), (0.9 - 0.55) / (1.0 - 0.55),
                  (0.9 - 0.10) / (1.0 - 0.10), (0.60 - 0.1) / 0.60, (0.60 - 0.1) / 0.60,
                  (0.75 - 0.1) / 0.75, (0.9 - 0.10) / (1.0 - 0.10)));
  double squared = 0.0;
  // Summed in index order, since another order could round differently and the comparison is
  // exact.
  for (double c : s.coordinates) squared += c * c;
  EXPECT_EQ(s.squared_norm, squared);
}

// Covers the edges of both formulas. A shortfall target of 0 and an excess target of 1 would
// divide by 0, and non-finite input has no meaningful distance, so such cases must count as the
// worst value 1 and not as 0. Only the named coordinate is checked; the others follow from the
// default assessment.
TEST(LyapunovStateTest, SingleCoordinates) {
  const struct {
    const char* name;
    std::function<void(StabilityAssessment&)> change;
    std::function<void(LyapunovTargets&)> targets;
    size_t index;
    double expected;
  } cases[] = {
      {"a target of 0 gives a full shortfall", [](StabilityAssessment& a) { a.provenance = 1.0; },
       [](LyapunovTargets& t) { t.provenance = 0.0; }, 3, 1.0},
      {"meeting a target is no shortfall", [](StabilityAssessment& a) { a.path_diversity = 0.25; },
       [](LyapunovTargets&) {}, 1, 0.0},
      {"a NaN metric is a full shortfall",
       [](StabilityAssessment& a) { a.temporal_consistency = kNaN; }, [](LyapunovTargets&) {}, 0,
       1.0},
      {"an infinite target is a full shortfall", [](StabilityAssessment&) {},
       [](LyapunovTargets& t) { t.target_relevance = kInf; }, 8, 1.0},
      {"a NaN metric is a full excess", [](StabilityAssessment& a) { a.missing_evidence = kNaN; },
       [](LyapunovTargets&) {}, 6, 1.0},
      {"a NaN target is a full excess", [](StabilityAssessment&) {},
       [](LyapunovTargets& t) { t.retrieval_noise = kNaN; }, 10, 1.0},
      {"excess at the target is 0", [](StabilityAssessment& a) { a.pattern_lock = 0.55; },
       [](LyapunovTargets&) {}, 5, 0.0},
      {"excess over a target of 1 saturates",
       [](StabilityAssessment& a) { a.retrieval_noise = 1.0 + 1e-9; },
       [](LyapunovTargets& t) { t.retrieval_noise = 1.0; }, 10, 1.0},
      {"contradiction without material contradiction",
       [](StabilityAssessment& a) { a.contradiction = 0.3; }, [](LyapunovTargets&) {}, 4,
       (0.3 - 0.15) / (1.0 - 0.15)},
      {"material contradiction overrides the share",
       [](StabilityAssessment& a) {
         a.contradiction = 0.9;
         // The smaller material value wins although the share is far larger: 0.05/0.85, about
         // 0.059, and not the 0.882 that 0.9 would give. The override is no maximum.
         a.material_contradiction = 0.2;
       },
       [](LyapunovTargets&) {}, 4, (0.2 - 0.15) / (1.0 - 0.15)},
  };
  for (const auto& c : cases) {
    StabilityAssessment a;
    c.change(a);
    LyapunovTargets t;
    c.targets(t);
    const LyapunovState s = LyapunovCritic().state(a, QueryMode::balanced, t);
    EXPECT_EQ(s.coordinates[c.index], c.expected) << c.name;
  }
}

TEST(LyapunovStateTest, ModeAdjustsTargets) {
  const LyapunovCritic critic;
  const StabilityAssessment a = sensitive_assessment();
  // The mode tightens and never loosens here: shortfall targets above the empirical bounds and
  // excess targets below them must come through unchanged.
  LyapunovTargets strict;  // already beyond every empirical bound
  strict.temporal_consistency = 0.99;
  strict.provenance = 0.9;
  strict.query_relevance = 0.8;
  strict.target_relevance = 0.75;
  strict.critical_path_completeness = 0.9;
  strict.contradiction = 0.05;
  strict.missing_evidence = 0.01;
  strict.retrieval_noise = 0.02;
  // Diversity 0.4 and family support 0.6 are above the bounds 0.35 and 0.50 that theoretical mode
  // raises to, and provenance 0.5 is already below the 0.60 it lowers to, so nothing may change.
  LyapunovTargets loose;  // already beyond every theoretical bound
  loose.path_diversity = 0.4;
  loose.independent_family_support = 0.6;
  loose.provenance = 0.5;
  // The default family target already meets the bound of 0.50, so the default table cannot show
  // this adjustment. Starting from 0.3 makes it visible.
  LyapunovTargets weak_families;
  weak_families.independent_family_support = 0.3;

  LyapunovTargets empirical_defaults;
  empirical_defaults.temporal_consistency = 0.95;
  empirical_defaults.provenance = 0.85;
  empirical_defaults.query_relevance = 0.70;
  empirical_defaults.target_relevance = 0.70;
  empirical_defaults.critical_path_completeness = 0.85;
  empirical_defaults.contradiction = 0.10;
  empirical_defaults.missing_evidence = 0.05;
  empirical_defaults.retrieval_noise = 0.05;
  LyapunovTargets theoretical_defaults;
  theoretical_defaults.path_diversity = 0.35;
  theoretical_defaults.provenance = 0.60;
  // Copied after the theoretical adjustments above were made, because the mode applies them
  // together with the raised family target.
  LyapunovTargets raised_families = theoretical_defaults;
  raised_families.independent_family_support = 0.50;

  const struct {
    const char* name;
    QueryMode mode;
    LyapunovTargets given;
    LyapunovTargets effective;
  } cases[] = {
      {"empirical defaults", QueryMode::empirical, LyapunovTargets(), empirical_defaults},
      {"empirical keeps stricter targets", QueryMode::empirical, strict, strict},
      {"theoretical defaults", QueryMode::theoretical, LyapunovTargets(), theoretical_defaults},
      {"theoretical keeps looser targets", QueryMode::theoretical, loose, loose},
      {"theoretical raises family support", QueryMode::theoretical, weak_families, raised_families},
      {"balanced", QueryMode::balanced, strict, strict},
      {"unknown mode", static_cast<QueryMode>(9), loose, loose},
  };
  for (const auto& c : cases) {
    // Effective targets are not visible from outside, so they are compared through the state.
    // Balanced mode takes the targets as given and thus serves as the reference, and the sensitive
    // assessment makes each target show in its coordinate.
    EXPECT_THAT(critic.state(a, c.mode, c.given).coordinates,
                ElementsAreArray(critic.state(a, QueryMode::balanced, c.effective).coordinates))
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Lyapunov energy.

double default_weight_sum() {
  // The default Lyapunov weights in coordinate order. They add up to 1, but the sum is kept as an
  // addition because its rounded result need not be exactly 1.0 and the tests divide by it with
  // exact comparison.
  return 0.12 + 0.06 + 0.08 + 0.12 + 0.16 + 0.08 + 0.08 + 0.08 + 0.06 + 0.08 + 0.08;
}

// Sets the listed coordinates and leaves the rest at their default. The squared norm is recomputed
// to match, since energy() also checks the norm and a stale value would make the state
// inconsistent.
LyapunovState state_with(std::vector<std::pair<size_t, double>> coordinates) {
  LyapunovState s;
  for (const auto& [index, value] : coordinates) s.coordinates[index] = value;
  s.squared_norm = 0.0;
  for (double c : s.coordinates) s.squared_norm += c * c;
  return s;
}

TEST(LyapunovEnergyTest, DefaultAssessmentInBalancedMode) {
  const LyapunovCritic critic;
  const LyapunovState s =
      critic.state(StabilityAssessment(), QueryMode::balanced, LyapunovTargets());
  const double e = critic.energy(s, QueryMode::balanced, LyapunovWeights());
  // The exact check repeats the critic's own quotient; the next one ties it to the plain decimal
  // 0.30 and allows for a few units of rounding.
  EXPECT_EQ(e, (0.12 + 0.06 + 0.12) / default_weight_sum());
  EXPECT_DOUBLE_EQ(e, 0.30);
}

// The energy is the largest of the weighted quadratic mean and the floors, at most 1. With
// contradiction 0.1 and noise 1 the floors are 0.41 and 0.50, so 0.50 wins. With four full
// shortfalls and noise 0.01 the quadratic term, about 0.38, is above the noise floor of 0.1535.
// The irrelevance floor needs more than one half: 0.51 gives 0.45, while 0.5 leaves only 0.02 from
// the quadratic term.
TEST(LyapunovEnergyTest, QuadraticAndFloors) {
  const double sum = default_weight_sum();
  const struct {
    const char* name;
    LyapunovState state;
    double expected;
  } cases[] = {
      {"zero state", state_with({}), 0.0},
      {"quadratic", state_with({{0, 0.5}, {9, 0.25}}), (0.12 * 0.25 + 0.08 * 0.0625) / sum},
      {"contradiction floor", state_with({{4, 0.5}}), 0.35 + 0.6 * 0.5},
      {"full contradiction", state_with({{4, 1.0}}), 0.35 + 0.6 * 1.0},
      {"noise floor", state_with({{10, 0.4}}), 0.15 + 0.35 * 0.4},
      {"the higher floor wins", state_with({{4, 0.1}, {10, 1.0}}), 0.15 + 0.35 * 1.0},
      {"query irrelevance floor", state_with({{7, 0.6}}), 0.45},
      {"target irrelevance floor", state_with({{8, 0.51}}), 0.45},
      {"irrelevance of exactly one half has no floor", state_with({{7, 0.5}}), 0.08 * 0.25 / sum},
      {"the quadratic term above a floor", state_with({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {10, 0.01}}),
       (0.12 + 0.06 + 0.08 + 0.12 + 0.08 * (0.01 * 0.01)) / sum},
      {"everything at its worst caps at 1",
       state_with({{0, 1},
                   {1, 1},
                   {2, 1},
                   {3, 1},
                   {4, 1},
                   {5, 1},
                   {6, 1},
                   {7, 1},
                   {8, 1},
                   {9, 1},
                   {10, 1}}),
       1.0},
      {"rounding slack is still bounded", state_with({{5, 1.0 + 1e-13}}),
       0.08 * ((1.0 + 1e-13) * (1.0 + 1e-13)) / sum},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LyapunovCritic().energy(c.state, QueryMode::balanced, LyapunovWeights()), c.expected)
        << c.name;
  }
}

// Each state or weight table below is wrong in a single place, so a case fails for one reason
// only. Infinity and not NaN is required, because it compares as worse than any goal.
TEST(LyapunovEnergyTest, InvalidWeightsAndUnboundedStates) {
  const LyapunovState fine = state_with({{0, 0.5}});
  LyapunovState high = fine;
  high.coordinates[2] = 1.01;
  LyapunovState negative = fine;
  negative.coordinates[2] = -0.01;
  LyapunovState nan_coordinate = fine;
  nan_coordinate.coordinates[2] = kNaN;
  LyapunovState big_norm = fine;
  // Eleven coordinates of at most 1 cannot have a squared norm above 11, so the norm is refused
  // although the coordinates themselves are in range.
  big_norm.squared_norm = 11.5;
  LyapunovState nan_norm = fine;
  nan_norm.squared_norm = kNaN;

  // Used under two modes to show the order of steps: the mode's addition comes first and the check
  // for positive weights after it. Empirical mode turns this 0 into 0.04, which is valid.
  LyapunovWeights zero_temporal;
  zero_temporal.temporal_consistency = 0.0;
  LyapunovWeights zero_diversity;
  zero_diversity.path_diversity = 0.0;
  LyapunovWeights negative_noise;
  negative_noise.retrieval_noise = -0.5;
  LyapunovWeights nan_pattern;
  nan_pattern.pattern_lock = kNaN;
  LyapunovWeights infinite_target;
  infinite_target.target_relevance = kInf;

  const struct {
    const char* name;
    LyapunovState state;
    QueryMode mode;
    LyapunovWeights weights;
    bool infinite;
  } cases[] = {
      {"valid", fine, QueryMode::balanced, LyapunovWeights(), false},
      {"coordinate above 1", high, QueryMode::balanced, LyapunovWeights(), true},
      {"coordinate below 0", negative, QueryMode::balanced, LyapunovWeights(), true},
      {"NaN coordinate", nan_coordinate, QueryMode::balanced, LyapunovWeights(), true},
      {"squared norm above 11", big_norm, QueryMode::balanced, LyapunovWeights(), true},
      {"NaN squared norm", nan_norm, QueryMode::balanced, LyapunovWeights(), true},
      {"zero weight", fine, QueryMode::balanced, zero_temporal, true},
      // The empirical addition makes the zero weight positive.
      {"zero weight raised by the mode", fine, QueryMode::empirical, zero_temporal, false},
      {"zero weight the mode leaves alone", fine, QueryMode::empirical, zero_diversity, true},
      {"zero weight raised by theoretical mode", fine, QueryMode::theoretical, zero_diversity,
       false},
      {"negative weight", fine, QueryMode::balanced, negative_noise, true},
      {"NaN weight", fine, QueryMode::balanced, nan_pattern, true},
      {"infinite weight", fine, QueryMode::balanced, infinite_target, true},
  };
  for (const auto& c : cases) {
    const double e = LyapunovCritic().energy(c.state, c.mode, c.weights);
    if (c.infinite) {
      EXPECT_EQ(e, kInf) << c.name;
    } else {
      EXPECT_TRUE(std::isfinite(e)) << c.name;
    }
  }
}

TEST(LyapunovEnergyTest, ModeAdjustsWeights) {
  // No floor applies, so every weight shows in the quotient.
  const LyapunovState s = state_with({{0, 0.1},
                                      {1, 0.2},
                                      {2, 0.3},
                                      {3, 0.4},
                                      {5, 0.5},
                                      {6, 0.6},
                                      {7, 0.45},
                                      {8, 0.35},
                                      {9, 0.25}});
  // The weights are moved off their defaults so that the additions must apply to the caller's
  // table. Coordinate 4 is 0 in the state, so the contradiction weight acts only through the
  // divisor.
  LyapunovWeights base;
  base.independent_family_support = 0.2;
  base.contradiction = 0.3;
  LyapunovWeights empirical = base;
  empirical.temporal_consistency += 0.04;
  empirical.provenance += 0.06;
  empirical.contradiction += 0.06;
  empirical.critical_path_completeness += 0.04;
  LyapunovWeights theoretical = base;
  theoretical.path_diversity += 0.04;
  theoretical.query_relevance += 0.03;

  const LyapunovCritic critic;
  const double balanced = critic.energy(s, QueryMode::balanced, base);
  EXPECT_EQ(critic.energy(s, QueryMode::empirical, base),
            critic.energy(s, QueryMode::balanced, empirical));
  EXPECT_EQ(critic.energy(s, QueryMode::theoretical, base),
            critic.energy(s, QueryMode::balanced, theoretical));
  EXPECT_EQ(critic.energy(s, static_cast<QueryMode>(5), base), balanced);
  // Without these two checks the equalities above would also hold if the modes changed nothing.
  EXPECT_NE(critic.energy(s, QueryMode::empirical, base), balanced);
  EXPECT_NE(critic.energy(s, QueryMode::theoretical, base), balanced);
}

// ---------------------------------------------------------------------------
// Trajectory certificate.

// An assessment whose balanced energy under the default tables is close to
// `energy`: 0 is the perfect assessment, energies up to 0.12 come from the
// temporal shortfall alone and energies above 0.35 from the contradiction
// floor.
StabilityAssessment at_energy(double energy) {
  // These three metrics start at 0 and would each add a full shortfall; at 1 the state is zero and
  // the energy is exactly 0.
  StabilityAssessment a;
  a.temporal_consistency = a.path_diversity = a.provenance = 1.0;
  if (energy > 0.35) {
    // Inverts the contradiction floor 0.35 + 0.6 x c and then the excess formula with target 0.15.
    // For energy 0.5, c is 0.25 and the metric 0.15 + 0.85 x 0.25 = 0.3625; the quadratic term is
    // then only 0.01, so the floor decides.
    a.material_contradiction = 0.15 + 0.85 * ((energy - 0.35) / 0.6);
  } else if (energy > 0.0) {
    // Inverts the quadratic term for one coordinate, 0.12 x c x c / sum, and then the shortfall
    // formula with target 0.9. For energy 0.03, c is 0.5 and the metric 0.45. Above 0.12 the root
    // exceeds 1 and the metric would turn negative, so the tables use no energies from there up to
    // 0.35.
    a.temporal_consistency = 0.9 * (1.0 - std::sqrt(energy * default_weight_sum() / 0.12));
  }
  return a;
}

// The trajectory tests choose energies by number, so this one checks that the inversion holds for
// the weights and targets in use. If the default tables change, this fails first and shows that
// at_energy needs new constants.
TEST(LyapunovCertificateTest, SampleEnergiesAreClose) {
  const LyapunovCritic critic;
  for (double e : {0.0, 0.01, 0.05, 0.07, 0.1, 0.4, 0.45, 0.5, 0.598, 0.6, 0.9}) {
    const LyapunovState s = critic.state(at_energy(e), QueryMode::balanced, LyapunovTargets());
    EXPECT_NEAR(critic.energy(s, QueryMode::balanced, LyapunovWeights()), e, 1e-12) << e;
  }
}

using R = LyapunovRegime;

// One sample of a trajectory: the bundle hash, which decides about limit cycles, and the energy
// wanted from at_energy.
struct Step {
  uint64_t hash;
  double energy;
};

struct TrajectoryCase {
  const char* name;
  std::vector<Step> steps;
  uint64_t dwell;
  // One regime per step, in step order. The label is the final one: a limit cycle or an
  // oscillation replaces descending, and a limit cycle even replaces equilibrium.
  std::vector<R> regimes;
  // Also the expected value of the certificate's sufficient_decrease, which agrees with it in
  // these rows.
  bool monotonic;
  bool goal;
  bool dwell_satisfied;
  // Needs more than the dwell: a step that diverges or a repeated hash denies it even when the
  // dwell is satisfied, as the rows \"a diverging step at the goal keeps the dwell\" and \"A A A
  // is a limit cycle\" show. It is the expected convergence flag too.
  bool practical;
  bool oscillation;
  bool limit_cycle;
  // The step counts do not simply tally the regimes. In the oscillating row the last step is
  // labelled oscillating but still counts as descending, giving 2. A step labelled equilibrium
  // counts nowhere: 0.9, 0.6, 0.05, 0.0 has one descending step, not three.
  uint64_t descending;
  uint64_t marginal;
  uint64_t diverging;
  std::vector<std::string> violations;
};

std::vector<LyapunovSample> samples_of(const std::vector<Step>& steps) {
  std::vector<LyapunovSample> samples;
  for (const Step& s : steps) {
    LyapunovSample sample;
    // Hash and energy are independent here, so a trajectory can repeat a hash while its energy
    // falls, which real input need not do.
    sample.bundle_hash = s.hash;
    sample.assessment = at_energy(s.energy);
    // The stored energy is not what the certificate reads.
    sample.assessment.lyapunov_energy = 0.5;
    samples.push_back(sample);
  }
  return samples;
}

TEST(LyapunovCertificateTest, Regimes) {
  // Violations are compared in order, with the increase last. A limit cycle suppresses the
  // oscillation text but not the oscillation flag, so the last row expects the flag without its
  // message.
  constexpr char kIncreased[] = "Lyapunov energy increased";
  constexpr char kOscillated[] = "Lyapunov energy oscillated";
  constexpr char kCycle[] = "bundle hash entered a limit cycle";
  // The goal is energy 0.08. The dwell is the run of samples at the goal up to the end: 0.07
  // continues it, 0.1 resets it, so 0, 0, 0.1, 0 ends with a run of 1. Moves of 0.001 down or
  // 0.004 up are marginal. Oscillation needs two sign changes among steps that are large enough. A
  // limit cycle needs the hash of an earlier sample with at least one sample in between, so A A
  // does not qualify and A A A does.
  const TrajectoryCase cases[] = {
      {.name = "one sample above the goal",
       .steps = {{1, 0.5}}, .dwell = 2,
       .regimes = {R::insufficient_history},
       .monotonic = true, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 0, .diverging = 0,
       .violations = {}},
      {.name = "one sample at the goal, dwell 2",
       .steps = {{1, 0.0}}, .dwell = 2,
       .regimes = {R::equilibrium},
       .monotonic = true, .goal = true, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 0, .diverging = 0,
       .violations = {}},
      {.name = "one sample at the goal, dwell 0 reads 1",
       .steps = {{1, 0.0}}, .dwell = 0,
       .regimes = {R::equilibrium},
       .monotonic = true, .goal = true, .dwell_satisfied = true, .practical = true,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 0, .diverging = 0,
       .violations = {}},
      {.name = "descent into equilibrium with dwell",
       .steps = {{1, 0.9}, {2, 0.6}, {3, 0.05}, {4, 0.0}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::descending, R::equilibrium, R::equilibrium},
       .monotonic = true, .goal = true, .dwell_satisfied = true, .practical = true,
       .oscillation = false, .limit_cycle = false,
       .descending = 1, .marginal = 0, .diverging = 0,
       .violations = {}},
      {.name = "descent that reaches the goal too late to dwell",
       .steps = {{1, 0.9}, {2, 0.6}, {3, 0.05}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::descending, R::equilibrium},
       .monotonic = true, .goal = true, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 1, .marginal = 0, .diverging = 0,
       .violations = {}},
      {.name = "marginal drift and a rise within tolerance",
       .steps = {{1, 0.6}, {2, 0.599}, {3, 0.603}, {4, 0.6}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::marginal, R::marginal, R::marginal},
       .monotonic = true, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 3, .diverging = 0,
       .violations = {}},
      {.name = "diverging",
       .steps = {{1, 0.4}, {2, 0.6}, {3, 0.5}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::diverging, R::descending},
       .monotonic = false, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 1, .marginal = 0, .diverging = 1,
       .violations = {kIncreased}},
      {.name = "a diverging step at the goal keeps the dwell",
       .steps = {{1, 0.0}, {2, 0.07}}, .dwell = 2,
       .regimes = {R::equilibrium, R::diverging},
       .monotonic = false, .goal = true, .dwell_satisfied = true, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 0, .diverging = 1,
       .violations = {kIncreased}},
      {.name = "leaving the goal resets the dwell",
       .steps = {{1, 0.0}, {2, 0.0}, {3, 0.1}, {4, 0.0}}, .dwell = 2,
       .regimes = {R::equilibrium, R::equilibrium, R::diverging, R::equilibrium},
       .monotonic = false, .goal = true, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 0, .diverging = 1,
       .violations = {kIncreased}},
      {.name = "oscillating",
       .steps = {{1, 0.5}, {2, 0.4}, {3, 0.5}, {4, 0.4}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::descending, R::diverging, R::oscillating},
       .monotonic = false, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = true, .limit_cycle = false,
       .descending = 2, .marginal = 0, .diverging = 1,
       .violations = {kOscillated, kIncreased}},
      {.name = "one sign flip is no oscillation",
       .steps = {{1, 0.5}, {2, 0.4}, {3, 0.5}, {4, 0.5}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::descending, R::diverging, R::marginal},
       .monotonic = false, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 1, .marginal = 1, .diverging = 1,
       .violations = {kIncreased}},
      {.name = "swings within the oscillation tolerance",
       .steps = {{1, 0.5}, {2, 0.499}, {3, 0.5}, {4, 0.499}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::marginal, R::marginal, R::marginal},
       .monotonic = true, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 3, .diverging = 0,
       .violations = {}},
      {.name = "limit cycle A B A",
       .steps = {{7, 0.5}, {8, 0.45}, {7, 0.4}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::descending, R::limit_cycle},
       .monotonic = true, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = false, .limit_cycle = true,
       .descending = 2, .marginal = 0, .diverging = 0,
       .violations = {kCycle}},
      {.name = "A A is no limit cycle",
       .steps = {{7, 0.0}, {7, 0.0}}, .dwell = 2,
       .regimes = {R::equilibrium, R::equilibrium},
       .monotonic = true, .goal = true, .dwell_satisfied = true, .practical = true,
       .oscillation = false, .limit_cycle = false,
       .descending = 0, .marginal = 0, .diverging = 0,
       .violations = {}},
      {.name = "A A A is a limit cycle",
       .steps = {{7, 0.0}, {7, 0.0}, {7, 0.0}}, .dwell = 2,
       .regimes = {R::equilibrium, R::equilibrium, R::limit_cycle},
       .monotonic = true, .goal = true, .dwell_satisfied = true, .practical = false,
       .oscillation = false, .limit_cycle = true,
       .descending = 0, .marginal = 0, .diverging = 0,
       .violations = {kCycle}},
      {.name = "a limit cycle hides the oscillation",
       .steps = {{1, 0.5}, {2, 0.4}, {1, 0.5}, {2, 0.4}}, .dwell = 2,
       .regimes = {R::insufficient_history, R::descending, R::diverging, R::limit_cycle},
       .monotonic = false, .goal = false, .dwell_satisfied = false, .practical = false,
       .oscillation = true, .limit_cycle = true,
       .descending = 2, .marginal = 0, .diverging = 1,
       .violations = {kCycle, kIncreased}},
  };
  for (const TrajectoryCase& c : cases) {
    LyapunovTargets targets;
    // Only the dwell varies between rows; the tolerances and the goal are the defaults that the
    // energies in the table were chosen for.
    targets.equilibrium_dwell = c.dwell;
    const LyapunovCertificate cert = LyapunovCritic().analyse(
        samples_of(c.steps), QueryMode::balanced, LyapunovWeights(), targets);
    std::vector<R> regimes;
    for (const LyapunovObservation& o : cert.observations) regimes.push_back(o.regime);
    EXPECT_THAT(regimes, ElementsAreArray(c.regimes)) << c.name;
    EXPECT_TRUE(cert.weights_positive) << c.name;
    EXPECT_TRUE(cert.state_bounded) << c.name;
    EXPECT_TRUE(cert.energy_nonnegative) << c.name;
    EXPECT_TRUE(cert.quadratic_bounds_valid) << c.name;
    EXPECT_EQ(cert.monotonic_nonincreasing, c.monotonic) << c.name;
    // The certificate's flag is not the conjunction of strict falls: in the marginal-drift row the
    // energy rises by 0.004 and the flag is still expected to be true.
    EXPECT_EQ(cert.sufficient_decrease, c.monotonic) << c.name;
    EXPECT_EQ(cert.goal_reached, c.goal) << c.name;
    EXPECT_EQ(cert.equilibrium_dwell_satisfied, c.dwell_satisfied) << c.name;
    EXPECT_EQ(cert.practical_stability_observed, c.practical) << c.name;
    EXPECT_EQ(cert.convergence_observed, c.practical) << c.name;
    EXPECT_EQ(cert.oscillation_detected, c.oscillation) << c.name;
    EXPECT_EQ(cert.limit_cycle_detected, c.limit_cycle) << c.name;
    EXPECT_EQ(cert.descending_steps, c.descending) << c.name;
    EXPECT_EQ(cert.marginal_steps, c.marginal) << c.name;
    EXPECT_EQ(cert.diverging_steps, c.diverging) << c.name;
    EXPECT_THAT(cert.violations, ElementsAreArray(c.violations)) << c.name;
    // A fatal check, because front() and back() on an empty list would be undefined. It ends the
    // whole test, so later rows do not run once it fails.
    ASSERT_EQ(cert.observations.size(), c.steps.size()) << c.name;
    EXPECT_EQ(cert.initial_energy, cert.observations.front().energy) << c.name;
    EXPECT_EQ(cert.final_energy, cert.observations.back().energy) << c.name;
  }
}

TEST(LyapunovCertificateTest, ObservationsAndRatios) {
  const std::vector<LyapunovSample> samples =
      samples_of({{11, 0.9}, {12, 0.6}, {13, 0.598}, {14, 0.0}, {15, 0.0}});
  const LyapunovCritic critic;
  const LyapunovCertificate cert =
      critic.analyse(samples, QueryMode::balanced, LyapunovWeights(), LyapunovTargets());
  ASSERT_EQ(cert.observations.size(), 5u);

  std::vector<double> energies;
  std::vector<double> norms;
  // Recomputes each observation through state() and energy(), which ties the certificate to the
  // public single-step methods, and keeps the energies and squared norms for the checks on steps
  // below.
  for (size_t i = 0; i < samples.size(); ++i) {
    const LyapunovObservation& o = cert.observations[i];
    const LyapunovState s =
        critic.state(samples[i].assessment, QueryMode::balanced, LyapunovTargets());
    EXPECT_EQ(o.iteration, i);
    EXPECT_EQ(o.bundle_hash, samples[i].bundle_hash);
    EXPECT_EQ(o.state.coordinates, s.coordinates);
    EXPECT_EQ(o.energy, critic.energy(s, QueryMode::balanced, LyapunovWeights()));
    energies.push_back(o.energy);
    norms.push_back(s.squared_norm);
  }

  const LyapunovObservation& first = cert.observations[0];
  // The first observation has no predecessor, so its deltas are 0 and it cannot claim a decrease.
  EXPECT_EQ(first.delta, 0.0);
  EXPECT_EQ(first.relative_delta, 0.0);
  EXPECT_FALSE(first.sufficient_decrease);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(cert.observations[i].delta, energies[i] - energies[i - 1]) << i;
  }
  EXPECT_EQ(cert.observations[1].relative_delta, (energies[1] - energies[0]) / energies[0]);
  // A previous energy of 0 divides by the 1e-12 floor.
  EXPECT_EQ(cert.observations[4].relative_delta, 0.0 / 1e-12);
  // 0.9 -> 0.6 falls far more than 0.02 x the previous squared norm; a
  // fall of 0.002 from a squared norm near 0.17 does not; 0 -> 0 meets
  // "<= -0" exactly.
  EXPECT_TRUE(cert.observations[1].sufficient_decrease);
  // The squared norm at energy 0.6 is about 0.174, so the required fall is about 0.0035 and the
  // actual 0.002 is too small. The two bounds confirm this premise, so a change to the sample
  // energies cannot quietly empty the next check.
  EXPECT_GT(0.02 * norms[1], 0.002);
  EXPECT_LT(0.02 * norms[1], 0.004);
  EXPECT_FALSE(cert.observations[2].sufficient_decrease);
  EXPECT_TRUE(cert.observations[3].sufficient_decrease);
  EXPECT_TRUE(cert.observations[4].sufficient_decrease);

  // Ratios only after energies above the goal: 0.6/0.9, 0.598/0.6, 0/0.598.
  const double r1 = energies[1] / energies[0];
  const double r2 = energies[2] / energies[1];
  const double r3 = energies[3] / energies[2];
  EXPECT_EQ(cert.mean_contraction_ratio, (r1 + r2 + r3) / 3.0);
  // The worst ratio is the largest one, the step that contracted least.
  EXPECT_EQ(cert.worst_contraction_ratio, r2);
  EXPECT_EQ(cert.maximum_energy_increase, 0.0);
  EXPECT_EQ(cert.initial_energy, energies[0]);
  EXPECT_EQ(cert.final_energy, 0.0);
}

TEST(LyapunovCertificateTest, RatiosStayOneWithoutEnergiesAboveTheGoal) {
  const LyapunovCertificate cert =
      LyapunovCritic().analyse(samples_of({{1, 0.0}, {2, 0.05}, {3, 0.07}}), QueryMode::balanced,
                               LyapunovWeights(), LyapunovTargets());
  EXPECT_EQ(cert.mean_contraction_ratio, 1.0);
  EXPECT_EQ(cert.worst_contraction_ratio, 1.0);
  // The rises are about 0.05 and 0.02; the maximum is kept even though the second rise comes
  // later. It is recorded although the energies stay within the goal.
  EXPECT_EQ(cert.maximum_energy_increase, cert.observations[1].delta);  // the larger rise
  EXPECT_GT(cert.observations[1].delta, cert.observations[2].delta);
}

TEST(LyapunovCertificateTest, RiseOfExactlyTheIncreaseTolerance) {
  const std::vector<LyapunovSample> samples = samples_of({{1, 0.4}, {2, 0.45}});
  const LyapunovCritic critic;
  LyapunovTargets targets;
  // The rise is measured from the critic because the sample energies are only close to 0.4 and
  // 0.45; the literal 0.05 would not hit the boundary exactly.
  const double rise = critic.analyse(samples, QueryMode::balanced, LyapunovWeights(), targets)
                          .observations[1]
                          .delta;

  // A rise equal to the tolerance still passes, so the comparison is strict.
  targets.increase_tolerance = rise;
  LyapunovCertificate cert =
      critic.analyse(samples, QueryMode::balanced, LyapunovWeights(), targets);
  EXPECT_EQ(cert.observations[1].regime, R::marginal);
  EXPECT_TRUE(cert.monotonic_nonincreasing);

  // The next smaller double is the closest tolerance that the same rise exceeds, so the two runs
  // together leave no gap around the boundary.
  targets.increase_tolerance = std::nextafter(rise, 0.0);
  cert = critic.analyse(samples, QueryMode::balanced, LyapunovWeights(), targets);
  EXPECT_EQ(cert.observations[1].regime, R::diverging);
  EXPECT_EQ(cert.maximum_energy_increase, rise);
}

TEST(LyapunovCertificateTest, FallOfExactlyTheDescentTolerance) {
  const std::vector<LyapunovSample> samples = samples_of({{1, 0.45}, {2, 0.4}});
  const LyapunovCritic critic;
  LyapunovTargets targets;
  const double fall = critic.analyse(samples, QueryMode::balanced, LyapunovWeights(), targets)
                          .observations[1]
                          .delta;
  // A fall has a negative delta while the tolerance is positive, hence the change of sign.
  // Equality counts as marginal here too, and the next smaller tolerance makes the same step
  // descending.
  targets.descent_tolerance = -fall;
  EXPECT_EQ(critic.analyse(samples, QueryMode::balanced, LyapunovWeights(), targets)
                .observations[1]
                .regime,
            R::marginal);
  targets.descent_tolerance = std::nextafter(-fall, 0.0);
  EXPECT_EQ(critic.analyse(samples, QueryMode::balanced, LyapunovWeights(), targets)
                .observations[1]
                .regime,
            R::descending);
}

TEST(LyapunovCertificateTest, NoSamples) {
  const LyapunovCertificate cert =
      LyapunovCritic().analyse({}, QueryMode::balanced, LyapunovWeights(), LyapunovTargets());
  EXPECT_THAT(cert.observations, IsEmpty());
  EXPECT_TRUE(cert.weights_positive);
  EXPECT_TRUE(cert.quadratic_bounds_valid);
  // The smallest and the largest weight divided by the weight sum. They bound the quadratic term
  // between these multiples of the squared norm, and they depend on the weights alone, so they are
  // valid without any samples.
  EXPECT_EQ(cert.lower_quadratic_coefficient, 0.06 / default_weight_sum());
  EXPECT_EQ(cert.upper_quadratic_coefficient, 0.16 / default_weight_sum());
  // Claims about the trajectory stay false without samples and are not taken as true of an empty
  // list, so an empty run cannot pass for a stable one.
  EXPECT_FALSE(cert.state_bounded);
  EXPECT_FALSE(cert.energy_nonnegative);
  EXPECT_FALSE(cert.monotonic_nonincreasing);
  EXPECT_FALSE(cert.sufficient_decrease);
  EXPECT_FALSE(cert.goal_reached);
  EXPECT_FALSE(cert.practical_stability_observed);
  EXPECT_EQ(cert.mean_contraction_ratio, 1.0);
  EXPECT_THAT(cert.violations, ElementsAre("no Lyapunov samples were provided"));
}

TEST(LyapunovCertificateTest, QuadraticCoefficientsUseModeWeights) {
  // Empirical mode: weight 4 becomes 0.22 and weight 1 stays 0.06.
  const LyapunovCertificate cert =
      LyapunovCritic().analyse({}, QueryMode::empirical, LyapunovWeights(), LyapunovTargets());
  // The sum grows from 1 to 1.2, so the coefficients are 0.05 and about 0.183. The additions are
  // appended at the end here and may round differently from sums over adjusted weights, hence the
  // comparison with a small allowance.
  const double sum = default_weight_sum() + 0.04 + 0.06 + 0.06 + 0.04;
  EXPECT_DOUBLE_EQ(cert.lower_quadratic_coefficient, 0.06 / sum);
  EXPECT_DOUBLE_EQ(cert.upper_quadratic_coefficient, 0.22 / sum);
}

TEST(LyapunovCertificateTest, InvalidWeights) {
  LyapunovWeights weights;
  // One bad weight spoils each energy, although these samples would have energy 0 with the default
  // table.
  weights.missing_evidence = kNaN;
  const LyapunovCertificate cert = LyapunovCritic().analyse(
      samples_of({{1, 0.0}, {2, 0.0}, {3, 0.0}}), QueryMode::balanced, weights, LyapunovTargets());
  EXPECT_FALSE(cert.weights_positive);
  EXPECT_FALSE(cert.quadratic_bounds_valid);
  EXPECT_EQ(cert.lower_quadratic_coefficient, 0.0);
  EXPECT_EQ(cert.upper_quadratic_coefficient, 0.0);
  // The state does not use the weights, so it remains bounded, and the violations name the weights
  // and the energy only.
  EXPECT_TRUE(cert.state_bounded);
  EXPECT_FALSE(cert.energy_nonnegative);
  EXPECT_EQ(cert.initial_energy, kInf);
  EXPECT_EQ(cert.final_energy, kInf);
  EXPECT_FALSE(cert.goal_reached);
  EXPECT_FALSE(cert.practical_stability_observed);
  EXPECT_EQ(cert.observations[0].regime, R::insufficient_history);
  // inf - inf is NaN: no threshold fires, so the steps are marginal.
  EXPECT_EQ(cert.observations[1].regime, R::marginal);
  // Comparisons with NaN are false, so the steps cannot be shown to rise and this flag stays true.
  // It must therefore be read together with the validity flags and the violations, and goal and
  // stability are false here.
  EXPECT_TRUE(cert.monotonic_nonincreasing);
  EXPECT_THAT(cert.violations, ElementsAre("Lyapunov weights must be finite and positive",
                                           "Lyapunov energy is invalid"));
}

TEST(LyapunovCertificateTest, ModeAppliesToStateAndEnergy) {
  // Temporal consistency 0.92 meets the balanced target 0.9 but not the
  // empirical 0.95.
  LyapunovSample sample;
  sample.bundle_hash = 1;
  // The other metrics meet the stricter empirical targets as well, so the temporal consistency set
  // next is the only coordinate that can differ between the modes.
  sample.assessment = at_energy(0.0);
  sample.assessment.temporal_consistency = 0.92;
  const LyapunovCritic critic;
  const LyapunovCertificate balanced =
      critic.analyse({sample}, QueryMode::balanced, LyapunovWeights(), LyapunovTargets());
  const LyapunovCertificate empirical =
      critic.analyse({sample}, QueryMode::empirical, LyapunovWeights(), LyapunovTargets());
  EXPECT_EQ(balanced.final_energy, 0.0);
  const LyapunovState s = critic.state(sample.assessment, QueryMode::empirical, LyapunovTargets());
  EXPECT_EQ(s.coordinates[0], (0.95 - 0.92) / 0.95);
  // The state and the energy both need the mode: the coordinate is 0.03/0.95, about 0.032, and the
  // weight 0.16 out of a sum of 1.2, which gives an energy of about 0.00013. Applying the mode to
  // the targets alone would divide by the wrong sum.
  EXPECT_EQ(empirical.final_energy, critic.energy(s, QueryMode::empirical, LyapunovWeights()));
  EXPECT_GT(empirical.final_energy, 0.0);
}

}  // namespace
}  // namespace velora
