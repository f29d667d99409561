// The epistemic controller on hand-built fiber bundles: target ranking and
// its ties, the rival rule of primary selection, admissibility and its
// blockers, and the texts of convergence and opposition.
#include "runtime/epistemic_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/fiber_bundle.h"
#include "runtime/stability_critic.h"

// The controller's file-local helpers must stay private: were one of these
// exported, this definition would clash with it at link time.
namespace velora {
namespace epistemic_ranking {
// Nothing in this test calls these four definitions, so the constants they return don't matter.
// The check rests on namespace, name and parameter types: if a helper's signature changes in the
// controller, the definition here has to follow, or an exported helper would no longer collide
// with it.
double clamp01(double) { return 0.0; }
bool near_equal(double, double) { return false; }
double noisy_or(const std::vector<double>&) { return 0.0; }
int verification_rank(SemanticVerification) { return 0; }
}  // namespace epistemic_ranking
}  // namespace velora

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SV = SemanticVerification;

// The tests compare these texts in full, and mostly as whole ordered lists. Rewording a message in
// the controller, or adding it at another position, therefore shows up as a failure here.
constexpr char kNoCandidate[] = "no independent support candidate is available";
constexpr char kFewFamilies[] =
    "the selected target has fewer than two independent evidence families";
constexpr char kMaterial[] = "material contradiction blocks resolution";
constexpr char kNoise[] = "retrieval noise was quarantined from positive support";
constexpr char kWeakCompleteness[] = "critical-path completeness remains weak";
constexpr char kNotVerified[] =
    "semantic correctness of the selected target has not been externally verified";
constexpr char kContradicted[] = "semantic verification contradicted the selected target";
constexpr char kEmpirical[] = "empirical provenance is below the preferred threshold";

// Builds one target fiber path by path. Every support path is the
// representative of its own independent support group, every opposition and
// noise path of its own group; the summary fields follow from the paths
// unless a test overrides them afterwards.
class FiberMaker {
 public:
  // The target id also seeds the path fingerprints in add(), so fibers with different ids get
  // different fingerprints.
  explicit FiberMaker(uint32_t target) { fiber_.target = target; }

  // Each call adds one path, one group and one family, so two calls mean two independent families.
  // A test that needs another family count for the same paths overrides independent_families after
  // build().
  FiberMaker& support(double score, SV verification = SV::unverified) {
    FiberPath& path = add(FiberPathRole::support, score);
    path.support_eligible = true;
    path.semantic_verification = verification;
    // The group is appended to a different vector than the paths, so creating it does not
    // invalidate the path reference taken above.
    group(FiberPathRole::support).independent_support = true;
    ++fiber_.independent_families;
    return *this;
  }

  // An ineligible opposition still gets its path and its group; only the eligibility flag differs.
  // That lets a test show that the controller skips the path by the flag and not because there is
  // no group for it. An anchor of 0 means no anchor node, as the reopen list in the opposition
  // tests shows.
  FiberMaker& opposition(double strength, uint32_t anchor = 0, bool eligible = true) {
    FiberPath& path = add(FiberPathRole::opposition, strength);
    path.opposition_eligible = eligible;
    path.anchor = anchor;
    group(FiberPathRole::opposition);
    return *this;
  }

  // Noise adds a path and a group but no family. It enters the fiber's noise ratio in build(): one
  // noise path among four paths gives 0.25.
  FiberMaker& noise() {
    FiberPath& path = add(FiberPathRole::noise, 0.4);
    path.quarantined = true;
    group(FiberPathRole::noise);
    return *this;
  }

  // Changes the path added last.
  FiberMaker& with(const std::function<void(FiberPath&)>& change) {
    // Needs at least one path, since back() on an empty vector is undefined. The change is made
    // before build(), so a new score or relevance of an opposition path still enters
    // max_opposition. The family count is not adjusted: clearing support_eligible here leaves the
    // family counted by support().
    change(fiber_.paths.back());
    return *this;
  }

  // Works on a copy, so the maker stays unchanged. The summary values are computed once here; a
  // test that edits the returned fiber changes just the field it touches, which is how the tests
  // vary one condition at a time.
  TargetFiber build() const {
    TargetFiber fiber = fiber_;
    uint64_t noise = 0;
    for (size_t g = 0; g < fiber.correlation_groups.size(); ++g) {
      // Group g and representative_of_[g] belong together. The fingerprint is read at this late
      // point so that a change made through with() is still picked up. A test that edits a
      // fingerprint after build() has to update the group's representative itself.
      const FiberPath& path = fiber.paths[representative_of_[g]];
      fiber.correlation_groups[g].representative = path.fingerprint;
      if (path.role == FiberPathRole::noise) ++noise;
      if (path.opposition_eligible) {
        // Strength is the product of the score and four quality factors, so one weak factor scales
        // the whole path down. An opposition path left at its other settings has all factors at 1
        // and counts with its plain score.
        const double strength = path.score * path.query_relevance * path.target_relevance *
                                path.critical_path_completeness * path.provenance;
        fiber.max_opposition = std::max(fiber.max_opposition, strength);
      }
    }
    fiber.path_count = fiber.paths.size();
    fiber.noise_path_count = noise;
    // The division is guarded because a maker without paths is valid input; such a fiber gets a
    // ratio of 0 instead of NaN.
    fiber.noise_ratio =
        fiber.paths.empty() ? 0.0 : static_cast<double>(noise) / fiber.paths.size();
    // Grows with the number of families but stays below 1 for small counts: 0 families give 0, one
    // gives about 0.503, two give about 0.753. Overriding independent_families after build()
    // leaves this value as it was.
    fiber.degeneracy = 1.0 - std::exp(-0.7 * static_cast<double>(fiber.independent_families));
    fiber.independent_support = fiber.degeneracy;
    return fiber;
  }

 private:
  // The returned reference points into the path vector and is valid only until the next add(),
  // which may reallocate it.
  FiberPath& add(FiberPathRole role, double score) {
    FiberPath path;
    // Fingerprints are the target times 1000 plus a position starting at 1, so the first path of
    // target 5 has 5001. They stay distinct across targets while a fiber has at most 1000 paths;
    // path 1001 of target 5 would equal the first of target 6. The ull suffix makes the
    // multiplication 64-bit.
    path.fingerprint = fiber_.target * 1000ull + fiber_.paths.size() + 1;
    path.target = fiber_.target;
    path.role = role;
    path.score = score;
    path.provenance = 1.0;
    path.temporal_consistency = 1.0;
    fiber_.paths.push_back(path);
    return fiber_.paths.back();
  }

  // Must be called directly after add(), because it ties the new group to the last path. Without a
  // path, size() - 1 would wrap around. The representative's fingerprint is left for build() to
  // fill in.
  EvidenceCorrelationGroup& group(FiberPathRole role) {
    EvidenceCorrelationGroup group;
    group.id = fiber_.correlation_groups.size() + 1;
    group.role = role;
    fiber_.correlation_groups.push_back(group);
    representative_of_.push_back(fiber_.paths.size() - 1);
    return fiber_.correlation_groups.back();
  }

  TargetFiber fiber_;
  // Runs parallel to correlation_groups: entry g is the index, within the fiber's paths, of the
  // path that represents group g.
  std::vector<size_t> representative_of_;
};

// Keeps the fibers in the order given, which the ranking tests use to show that bundle order does
// not decide the result.
FiberBundle bundle_of(std::vector<TargetFiber> fibers) {
  FiberBundle bundle;
  bundle.targets = std::move(fibers);
  return bundle;
}

using Ref = std::tuple<uint32_t, uint64_t, std::string>;

// Turns the references into tuples, which compare field by field, so a test can check node, path
// index, reason and list order in one ElementsAre.
std::vector<Ref> refs(const std::vector<PathReference>& references) {
  std::vector<Ref> out;
  for (const PathReference& r : references) out.emplace_back(r.root_node, r.path_index, r.reason);
  return out;
}

// Returns the ids in ranking order. Targets without usable support are left out, so the result can
// be shorter than the bundle or empty; a caller that takes front() needs at least one supported
// target.
std::vector<uint32_t> ranked_targets(const FiberBundle& bundle) {
  std::vector<uint32_t> order;
  for (const EpistemicTarget& t : EpistemicController().inspect_targets(bundle)) {
    order.push_back(t.target);
  }
  return order;
}

// The primary target as converge names it; 0 for none.
uint32_t primary_of(const FiberBundle& bundle) {
  // Runs assess and then converge on the same bundle and thresholds, because converge takes the
  // admissibility as input. Since 0 also stands for no primary, tests using this helper give their
  // targets nonzero ids.
  const EpistemicController controller;
  const StabilityThresholds thresholds;
  const EpistemicAdmissibility admissibility =
      controller.assess(bundle, StabilityAssessment(), QueryMode::balanced, thresholds);
  return controller
      .converge(bundle, admissibility, StabilityAssessment(), DialecticOptions(), thresholds)
      .primary_node;
}

// ---------------------------------------------------------------------------
// Ranking

TEST(EpistemicTargetsTest, ScoresSupportOppositionAndBelief) {
  // One target with two support paths of strengths 0.5 and 0.36, and two opposition paths of
  // strengths 0.2 and 0.5.
  const FiberBundle bundle = bundle_of({FiberMaker(4)
                                            .support(0.5, SV::inconclusive)
                                            .support(0.9)
                                            // Strength 0.9 * 0.5 * 0.8 = 0.36.
                                            .with([](FiberPath& p) {
                                              p.query_relevance = 0.5;
                                              p.critical_path_completeness = 0.8;
                                            })
                                            .opposition(0.2)
                                            .opposition(0.5)
                                            .build()});
  const std::vector<EpistemicTarget> targets = EpistemicController().inspect_targets(bundle);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].target, 4u);
  // Independent strengths combine as a noisy-or, the complement of the product of complements: 1 -
  // 0.5 * 0.64 = 0.68. The opposition is combined the same way, 1 - 0.8 * 0.5 = 0.6.
  EXPECT_DOUBLE_EQ(targets[0].support, 1.0 - 0.5 * (1.0 - 0.36));
  EXPECT_DOUBLE_EQ(targets[0].opposition, 1.0 - 0.8 * 0.5);
  // Opposition scales the support down instead of being subtracted from it: 0.68 * 0.4 = 0.272.
  EXPECT_DOUBLE_EQ(targets[0].net_belief, targets[0].support * (1.0 - targets[0].opposition));
  // The second path is unverified, so the stronger of the two states is the one reported for the
  // target.
  EXPECT_EQ(targets[0].semantic_verification, SV::inconclusive);
  EXPECT_EQ(targets[0].independent_families, 2u);
  // The best path is chosen by strength, not by raw score: the second path scores 0.9, but its
  // strength of 0.36 is below 0.5.
  EXPECT_DOUBLE_EQ(targets[0].best_path_score, 0.5);
}

TEST(EpistemicTargetsTest, OnlyEligibleRepresentativesCount) {
  // An independent group whose representative is not support-eligible, a
  // support group without the independent flag, an ineligible opposition
  // representative and an opposition group whose representative is missing.
  const FiberBundle none = bundle_of(
      {FiberMaker(2).support(0.8).with([](FiberPath& p) { p.support_eligible = false; }).build(),
       [] {
         // The path itself stays eligible here; clearing the flag on its group is enough to take
         // the support away.
         TargetFiber f = FiberMaker(3).support(0.8).build();
         f.correlation_groups[0].independent_support = false;
         return f;
       }()});
  // A fiber without counted support does not appear with a support of 0; it is left out of the
  // ranking entirely.
  EXPECT_THAT(EpistemicController().inspect_targets(none), IsEmpty());

  // Group 0 holds the support, group 1 the ineligible opposition and group 2 the eligible one. The
  // built fingerprints are 5001 to 5003, so the representative set on group 2 below matches no
  // path.
  TargetFiber fiber = FiberMaker(5).support(0.6).opposition(0.7, 0, false).opposition(0.4).build();
  fiber.correlation_groups[2].representative = 424242;
  const std::vector<EpistemicTarget> targets =
      EpistemicController().inspect_targets(bundle_of({fiber}));
  ASSERT_EQ(targets.size(), 1u);
  // The fiber's own max_opposition is still 0.4 from build(). An expected value of 0 therefore
  // shows that the ranking derives opposition from the groups and their representatives, not from
  // that summary field.
  EXPECT_EQ(targets[0].opposition, 0.0);
  EXPECT_EQ(targets[0].net_belief, targets[0].support);
}

TEST(EpistemicTargetsTest, StrengthIsClampedAndNaNCarriesNoSupport) {
  // Three kinds of out-of-range score: above 1, below 0 and NaN. The last two are paired with a
  // normal path, so their targets still rank and show that the bad path contributes nothing.
  const FiberBundle bundle = bundle_of(
      {FiberMaker(1).support(2.5).build(), FiberMaker(2).support(-0.5).support(0.4).build(),
       FiberMaker(3).support(std::numeric_limits<double>::quiet_NaN()).support(0.3).build()});
  const std::vector<EpistemicTarget> targets = EpistemicController().inspect_targets(bundle);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].target, 1u);
  // The strength 2.5 is cut to 1. Unclamped, its complement would be -1.5 and the combined support
  // would leave the range 0 to 1.
  EXPECT_EQ(targets[0].support, 1.0);
  EXPECT_EQ(targets[0].best_path_score, 1.0);
  EXPECT_EQ(targets[1].target, 2u);
  // The score -0.5 counts as 0, whose complement of 1 leaves the product unchanged: 1 - 1 * 0.6 =
  // 0.4. Unclamped, the complement 1.5 would have pulled the support down to 0.1.
  EXPECT_DOUBLE_EQ(targets[1].support, 0.4);
  EXPECT_EQ(targets[2].target, 3u);
  // A NaN that reached the product would make the whole support NaN, and comparisons with NaN are
  // false, which would upset the ranking order.
  EXPECT_DOUBLE_EQ(targets[2].support, 0.3);
  EXPECT_DOUBLE_EQ(targets[2].best_path_score, 0.3);
}

// Two targets equal in net belief, differing in one later ranking key.
struct TieCase {
  const char* name;
  TargetFiber first;   // expected to rank first (always the higher target id)
  TargetFiber second;
};

TEST(EpistemicTargetsTest, EqualBeliefFallsBackToTheLaterKeys) {
  // The expected winner has id 9 and the loser id 1, so the final tie-break by lower id would give
  // the opposite order. A pass therefore shows that the key named by the case decided.
  const std::vector<TieCase> cases = {
      {"verified before unverified", FiberMaker(9).support(0.6, SV::verified).build(),
       FiberMaker(1).support(0.6).build()},
      {"inconclusive before unverified", FiberMaker(9).support(0.6, SV::inconclusive).build(),
       FiberMaker(1).support(0.6).build()},
      {"unverified before contradicted", FiberMaker(9).support(0.6).build(),
       FiberMaker(1).support(0.6, SV::contradicted).build()},
      {"more families first",
       [] {
         // Only the count changes. The single path still gives support 0.6, so net belief and best
         // path stay equal to those of target 1.
         TargetFiber f = FiberMaker(9).support(0.6).build();
         f.independent_families = 3;
         return f;
       }(),
       FiberMaker(1).support(0.6).build()},
      // 1 - 0.5 * 0.5 and 1 - (1 - 0.75) are both exactly 0.75.
      {"higher best path first", FiberMaker(9).support(0.75).build(), [] {
         // Two paths of 0.5 combine to the same 0.75 as the single path of target 9. The family
         // count is set back to 1 because build() recorded 2, and the family key ranks before the
         // best path and would have let target 1 win.
         TargetFiber f = FiberMaker(1).support(0.5).support(0.5).build();
         f.independent_families = 1;
         return f;
       }()},
  };
  for (const TieCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected loser is also put first in the bundle, so keeping the input order would fail as
    // well.
    EXPECT_THAT(ranked_targets(bundle_of({c.second, c.first})), ElementsAre(9u, 1u));
  }
  // All keys equal: the lower target id first, whatever the bundle order.
  EXPECT_THAT(ranked_targets(bundle_of({FiberMaker(8).support(0.6).build(),
                                        FiberMaker(3).support(0.6).build()})),
              ElementsAre(3u, 8u));
}

// ---------------------------------------------------------------------------
// Primary selection: ties and the rival rule

TargetFiber single_family_leader(uint32_t target = 1) {
  // Unopposed, so its net belief equals its support of 0.8. The single family matters: it is what
  // lets a more strongly supported rival challenge it.
  return FiberMaker(target).support(0.8).build();
}

TargetFiber with_families(TargetFiber fiber, uint64_t families) {
  // Leaves paths, groups and degeneracy alone, so support and net belief stay the same and just
  // the rule that depends on the family count reacts.
  fiber.independent_families = families;
  return fiber;
}

// Support 0.9, opposition `opposition`.
TargetFiber rival(uint32_t target, double opposition) {
  // The net belief is 0.9 times the complement of the opposition: 0.792 for 0.12, 0.63 for 0.3 and
  // 0.45 for 0.5. All three are below the leader's 0.8 while the support of 0.9 is above it, which
  // is the situation the rival rule deals with.
  return FiberMaker(target).support(0.9).opposition(opposition).build();
}

TEST(EpistemicPrimaryTest, RivalRule) {
  struct Case {
    const char* name;
    std::vector<TargetFiber> fibers;
    uint32_t primary;
  };
  // A primary of 0 means that nobody was selected, which is the outcome when the rival is strong
  // enough to cast doubt on the leader but is itself too strongly opposed to replace it.
  const std::vector<Case> cases = {
      // Net belief 0.8 against 0.9 * 0.88 = 0.792: the leader ranks first,
      // but the rival's support is clearly stronger and barely opposed.
      {"weakly opposed rival is taken", {single_family_leader(), rival(2, 0.12)}, 2},
      {"materially opposed rival vetoes both", {single_family_leader(), rival(2, 0.5)}, 0},
      {"leader with two families stays", {with_families(single_family_leader(), 2), rival(2, 0.12)},
       1},
      // A third target within tolerance of the rival's support: no clear
      // rival, so the leader stays.
      {"near-tied rivals leave the leader",
       {single_family_leader(), rival(2, 0.12), rival(3, 0.3)},
       1},
      {"weaker second target", {single_family_leader(), FiberMaker(2).support(0.7).build()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FiberBundle bundle = bundle_of(c.fibers);
    // Target 1 ranks first in all the cases, so a different primary comes from the rival rule and
    // not from the ranking.
    EXPECT_EQ(ranked_targets(bundle).front(), 1u);
    EXPECT_EQ(primary_of(bundle), c.primary);
  }
}

// Two targets that agree within tolerance on belief, and match in verification and family count,
// give no basis for a choice. No primary is then named, even though one of them is listed first.
TEST(EpistemicPrimaryTest, SemanticTieHasNoPrimary) {
  // Supports differ by about 1e-10: within the absolute tolerance.
  const FiberBundle bundle =
      bundle_of({FiberMaker(4).support(0.7).opposition(0.3).build(),
                 FiberMaker(6).support(0.7 + 1e-10).opposition(0.3).build()});
  const EpistemicController controller;
  const EpistemicAdmissibility a =
      controller.assess(bundle, StabilityAssessment(), QueryMode::balanced);
  // The tie is reported separately from admissibility, so a caller can tell undecided targets from
  // an absence of targets; the empty bundle below has no tie.
  EXPECT_TRUE(a.semantic_tie);
  EXPECT_FALSE(a.admissible);
  ASSERT_FALSE(a.blockers.empty());
  // Both targets do have support; the text appears because no primary came out of the tie.
  EXPECT_EQ(a.blockers[0], kNoCandidate);
  // Both targets' opposition 0.3 is material.
  EXPECT_DOUBLE_EQ(a.max_material_opposition, 0.3);
  // Without a primary, the opposition of the tied targets still counts, so a tie cannot hide
  // contested evidence.
  EXPECT_TRUE(a.material_opposition);

  const ConvergedAnswer answer = controller.converge(bundle, a, StabilityAssessment(),
                                                     DialecticOptions(), StabilityThresholds());
  EXPECT_FALSE(answer.has_answer);
  EXPECT_EQ(answer.primary_node, 0u);
  // This text stands alone: the blockers held in the admissibility are not repeated when nothing
  // was selected. The wording differs from that for a bundle without any support candidate.
  EXPECT_THAT(answer.residual_uncertainty, ElementsAre("no target earned an operative selection"));
  // Nothing was selected, so nothing counts as discarded in favour of a selection either.
  EXPECT_THAT(answer.discarded_paths, IsEmpty());

  // A relative difference of 1e-5 is no tie.
  const FiberBundle apart = bundle_of({FiberMaker(4).support(0.7).build(),
                                       FiberMaker(6).support(0.70001).build()});
  // Target 6 has the higher id, so it wins by its slightly larger belief and not by the tie-break
  // on ids.
  EXPECT_EQ(primary_of(apart), 6u);
  // Nor are equal beliefs with a different verification or family count.
  EXPECT_EQ(primary_of(bundle_of({FiberMaker(4).support(0.7).build(),
                                  FiberMaker(6).support(0.7, SV::inconclusive).build()})),
            6u);
  // Both beliefs are 0.7; the second family alone separates the targets and lifts the higher id to
  // first place.
  EXPECT_EQ(primary_of(bundle_of({FiberMaker(4).support(0.7).build(),
                                  with_families(FiberMaker(6).support(0.7).build(), 2)})),
            6u);
}

// ---------------------------------------------------------------------------
// Admissibility

TEST(EpistemicAssessTest, EmptyBundle) {
  // With no paths to average, the means must come out as 0 and not as NaN from a division by zero.
  const EpistemicController controller;
  for (QueryMode mode : {QueryMode::balanced, QueryMode::theoretical, QueryMode::empirical}) {
    const EpistemicAdmissibility a = controller.assess(FiberBundle(), StabilityAssessment(), mode);
    EXPECT_FALSE(a.semantic_tie);
    EXPECT_FALSE(a.admissible);
    EXPECT_TRUE(a.verification_required);
    EXPECT_EQ(a.query_relevance, 0.0);
    EXPECT_EQ(a.provenance, 0.0);
    EXPECT_EQ(a.max_material_opposition, 0.0);
    // The low values trigger their blockers in a fixed order. Noise and opposition are 0 as well,
    // but for them 0 is the good end of the scale, so they add no text.
    std::vector<std::string> expected = {kNoCandidate, kFewFamilies, kWeakCompleteness,
                                         kNotVerified};
    // A provenance of 0 is reported in empirical mode only, and its text comes last.
    if (mode == QueryMode::empirical) expected.push_back(kEmpirical);
    EXPECT_EQ(a.blockers, expected);
  }
}

// A clean primary: two verified families, no noise, no opposition.
FiberMaker clean_primary() {
  // Its support is 1 - 0.1 * 0.3 = 0.97. The maker is returned instead of a finished fiber, so a
  // test can add more paths or change the second one before build().
  FiberMaker maker(5);
  maker.support(0.9, SV::verified).support(0.7, SV::verified);
  return maker;
}

TEST(EpistemicAssessTest, AdmissibilityAndBlockers) {
  using Change = std::function<void(TargetFiber&)>;
  // Wraps a change to one path into a change to the whole fiber. The inner lambda captures f by
  // copy because the returned function outlives this call.
  auto each_path = [](std::function<void(FiberPath&)> f) -> Change {
    return [f](TargetFiber& fiber) {
      for (FiberPath& p : fiber.paths) f(p);
    };
  };
  struct Case {
    const char* name;
    Change change;
    QueryMode mode;
    bool admissible;
    bool verification_required;
    std::vector<std::string> blockers;
  };
  // Admissibility and blockers are separate results. Noise of 0.05 adds a text but leaves the
  // fiber admissible, while 0.45 adds the same text and also blocks it. Completeness behaves alike
  // at 0.6 and 0.4, so for these two a warning level and a stricter limit are checked.
  const std::vector<Case> cases = {
      {"clean", [](TargetFiber&) {}, QueryMode::empirical, true, false, {}},
      {"one family", [](TargetFiber& f) { f.independent_families = 1; }, QueryMode::balanced,
       true, true, {kFewFamilies}},
      {"a little noise", [](TargetFiber& f) { f.noise_ratio = 0.05; }, QueryMode::balanced, true,
       false, {kNoise}},
      {"too much noise", [](TargetFiber& f) { f.noise_ratio = 0.45; }, QueryMode::balanced,
       false, false, {kNoise}},
      {"completeness 0.6", each_path([](FiberPath& p) { p.critical_path_completeness = 0.6; }),
       QueryMode::balanced, true, false, {kWeakCompleteness}},
      {"completeness 0.4", each_path([](FiberPath& p) { p.critical_path_completeness = 0.4; }),
       QueryMode::balanced, false, false, {kWeakCompleteness}},
      {"unverified", each_path([](FiberPath& p) { p.semantic_verification = SV::unverified; }),
       QueryMode::balanced, true, true, {kNotVerified}},
      {"one contradicted path",
       [](TargetFiber& f) { f.paths[1].semantic_verification = SV::contradicted; },
       QueryMode::balanced, true, false, {kContradicted}},
      {"material opposition", [](TargetFiber& f) { f.max_opposition = 0.15; },
       QueryMode::balanced, false, false, {kMaterial}},
      {"opposition below the minimum", [](TargetFiber& f) { f.max_opposition = 0.149; },
       QueryMode::balanced, true, false, {}},
      {"empirical provenance 0.8", each_path([](FiberPath& p) { p.provenance = 0.8; }),
       QueryMode::empirical, true, false, {kEmpirical}},
      {"balanced provenance 0.8", each_path([](FiberPath& p) { p.provenance = 0.8; }),
       QueryMode::balanced, true, false, {}},
      {"provenance below the floor", each_path([](FiberPath& p) { p.provenance = 0.24; }),
       QueryMode::balanced, false, false, {}},
      // Means: (0.6 + 0.38) / 2 = 0.49 misses the 0.50 minimum.
      {"mean target relevance", [](TargetFiber& f) {
         // Both paths are averaged, so the good 0.6 does not make up for 0.38. The blocker list
         // stays empty although the fiber is inadmissible: an empty list must not be read as
         // admissible.
         f.paths[0].target_relevance = 0.6;
         f.paths[1].target_relevance = 0.38;
       }, QueryMode::balanced, false, false, {}},
      {"query relevance at the minimum",
       each_path([](FiberPath& p) { p.query_relevance = 0.5; }), QueryMode::balanced, true,
       false, {}},
  };
  const EpistemicController controller;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot leak into the next. The change is
    // applied after build() and can set a summary field, such as the noise ratio, without matching
    // paths.
    TargetFiber fiber = clean_primary().build();
    c.change(fiber);
    const EpistemicAdmissibility a =
        controller.assess(bundle_of({fiber}), StabilityAssessment(), c.mode);
    EXPECT_EQ(a.admissible, c.admissible);
    EXPECT_EQ(a.verification_required, c.verification_required);
    EXPECT_EQ(a.blockers, c.blockers);
  }
}

TEST(EpistemicAssessTest, ReportsThePrimaryFiber) {
  // Four paths: two supports, one noise and one opposition. The with() call changes the second
  // support, the last one added by clean_primary().
  TargetFiber fiber = clean_primary()
                          .with([](FiberPath& p) { p.query_relevance = 0.6; })
                          .noise()
                          .opposition(0.1)
                          .build();
  // with() reaches only the path added last, so the first path is edited after building. That is
  // harmless to the summary fields, as its query relevance enters none of them.
  fiber.paths[0].query_relevance = 0.8;
  const StabilityThresholds thresholds;
  const EpistemicAdmissibility a = EpistemicController().assess(
      bundle_of({FiberMaker(2).support(0.3).build(), fiber}), StabilityAssessment(),
      QueryMode::balanced, thresholds);
  // The mean covers the support paths only: (0.8 + 0.6) / 2 = 0.7. The noise and opposition paths
  // keep a relevance of 1 and would have raised it to 0.85.
  EXPECT_DOUBLE_EQ(a.query_relevance, 0.7);
  EXPECT_EQ(a.target_relevance, 1.0);
  // Taken over from the fiber unchanged, hence the exact comparison: two families give 1 -
  // exp(-1.4), about 0.753.
  EXPECT_EQ(a.independent_family_support, fiber.degeneracy);
  EXPECT_EQ(a.retrieval_noise, 0.25);
  // The value is reported even when it is too small to be material; 0.1 lies below the 0.15 at
  // which the case table above starts to block.
  EXPECT_DOUBLE_EQ(a.max_material_opposition, 0.1);
  EXPECT_FALSE(a.material_opposition);
  EXPECT_TRUE(a.multiple_families);
  // The unverified noise and opposition paths do not lower the verification of the support paths.
  EXPECT_EQ(a.semantic_verification, SV::verified);
  EXPECT_TRUE(a.admissible);

  // Thresholds are read as passed.
  StabilityThresholds strict;
  // The limit is put just below the fiber's noise ratio of 0.25. The same fiber was admissible
  // above, so this threshold alone turns the result.
  strict.noise_max = 0.2;
  EXPECT_FALSE(EpistemicController()
                   .assess(bundle_of({fiber}), StabilityAssessment(), QueryMode::balanced, strict)
                   .admissible);
}

TEST(EpistemicAssessTest, StrongerRivalsOpposeASingleFamilyPrimary) {
  // Two near-tied rivals keep the single-family leader primary, yet their
  // material opposition counts against it.
  const std::vector<TargetFiber> fibers = {single_family_leader(), rival(2, 0.5), rival(3, 0.6)};
  const EpistemicController controller;
  EpistemicAdmissibility a =
      controller.assess(bundle_of(fibers), StabilityAssessment(), QueryMode::balanced);
  EXPECT_EQ(primary_of(bundle_of(fibers)), 1u);
  // The leader has no opposition of its own. The value is the larger of the rivals' 0.5 and 0.6,
  // not a combination of them, which would be 0.8.
  EXPECT_DOUBLE_EQ(a.max_material_opposition, 0.6);
  EXPECT_TRUE(a.material_opposition);
  EXPECT_FALSE(a.admissible);

  // With a second family the leader answers only for its own opposition.
  std::vector<TargetFiber> two = fibers;
  // Changes just the family count; both rivals and their opposition stay in the bundle, so the
  // drop to 0 below comes from that count.
  two[0].independent_families = 2;
  a = controller.assess(bundle_of(two), StabilityAssessment(), QueryMode::balanced);
  EXPECT_EQ(a.max_material_opposition, 0.0);
  EXPECT_FALSE(a.material_opposition);
}

TEST(EpistemicAssessTest, WithoutPrimaryOnlyNodeZeroSuppliesEvidence) {
  // A tie between node 0 and node 8: node 0's paths fill the record.
  // Equal path strengths 0.6 * 0.5 and 0.3 * 1.
  TargetFiber zero = FiberMaker(0).support(0.6, SV::verified).build();
  // Brings the strength of node 0 down to 0.3, the same as node 8. With equal verification and one
  // family on both sides this is a full tie.
  zero.paths[0].query_relevance = 0.5;
  const TargetFiber eight = FiberMaker(8).support(0.3, SV::verified).build();
  const EpistemicAdmissibility a = EpistemicController().assess(
      bundle_of({zero, eight}), StabilityAssessment(), QueryMode::balanced);
  EXPECT_TRUE(a.semantic_tie);
  // A mean over both tied targets would be (0.5 + 1) / 2 = 0.75; the expected 0.5 shows that node
  // 8 contributes nothing.
  EXPECT_EQ(a.query_relevance, 0.5);
  EXPECT_EQ(a.semantic_verification, SV::verified);
  EXPECT_EQ(a.retrieval_noise, 0.0);
  EXPECT_FALSE(a.multiple_families);
  // The text about a missing candidate, which opens the list in SemanticTieHasNoPrimary, is
  // absent: here a fiber with node id 0 exists and its evidence is used.
  EXPECT_THAT(a.blockers, ElementsAre(kFewFamilies));

  // Without a node-0 fiber a tie leaves the means at 0.
  TargetFiber nine = eight;
  // Changes the id of the fiber only. Its path and group keep their matching fingerprints, so the
  // copy has the same support as node 8 and ties with it.
  nine.target = 9;
  const EpistemicAdmissibility b = EpistemicController().assess(
      bundle_of({eight, nine}), StabilityAssessment(), QueryMode::balanced);
  EXPECT_TRUE(b.semantic_tie);
  EXPECT_EQ(b.query_relevance, 0.0);
  EXPECT_EQ(b.semantic_verification, SV::unverified);
}

// ---------------------------------------------------------------------------
// Convergence

TEST(EpistemicConvergeTest, WithoutCandidatesOnlyTheFixedText) {
  // Filled by hand instead of by assess, to show that converge leaves these blockers out when
  // there is no candidate.
  EpistemicAdmissibility admissibility;
  admissibility.blockers = {kNoCandidate, kFewFamilies};
  TargetFiber fiber = FiberMaker(3).support(0.8).noise().build();
  // The path remains support-eligible; without the independent flag on its group the target still
  // does not become a candidate.
  fiber.correlation_groups[0].independent_support = false;
  const ConvergedAnswer answer =
      EpistemicController().converge(bundle_of({fiber}), admissibility, StabilityAssessment(),
                                     DialecticOptions(), StabilityThresholds());
  EXPECT_FALSE(answer.has_answer);
  EXPECT_EQ(answer.primary_node, 0u);
  EXPECT_THAT(answer.residual_uncertainty,
              ElementsAre("no support-eligible FiberBundle path exists"));
  // Neither the support path nor the quarantined noise path is listed, since paths are sorted into
  // selected and discarded only once a primary exists.
  EXPECT_THAT(answer.discarded_paths, IsEmpty());
}

TEST(EpistemicConvergeTest, SelectsDiscardsAndExplains) {
  // Target 5, paths in fiber order; the ranking order differs on purpose so
  // that a rank position never passes for a path index.
  const TargetFiber five =
      FiberMaker(5)
          .support(0.5).with([](FiberPath& p) { p.edges = {77}; })        // 0
          .noise()                                                          // 1
          .support(0.9).with([](FiberPath& p) {                             // 2
            // Edge 3 also occurs in path 5 and the ids are out of order, so the merged edge list
            // has to be sorted and freed of duplicates.
            p.edges = {9, 3};
            p.contains_hypothetical = true;
          })
          .support(0.7).with([](FiberPath& p) { p.edges = {12}; })        // 3
          .opposition(0.1, 40)                                              // 4
          .support(0.8).with([](FiberPath& p) { p.edges = {3, 4}; })      // 5
          .support(0.6).with([](FiberPath& p) { p.edges = {1}; })         // 6
          .support(0.72).with([](FiberPath& p) { p.edges = {99}; })       // 7
          .build();
  // Support is 1 - 0.28 * 0.48 = 0.8656 without opposition. Target 5 reaches about 0.9997 and,
  // after its opposition of 0.1, about 0.8997, so it stays ahead, though it comes second in the
  // bundle.
  const TargetFiber two = FiberMaker(2).support(0.72).support(0.52).noise().build();
  const FiberBundle bundle = bundle_of({two, five});

  const EpistemicController controller;
  const StabilityThresholds thresholds;
  const EpistemicAdmissibility admissibility =
      controller.assess(bundle, StabilityAssessment(), QueryMode::balanced, thresholds);
  ASSERT_TRUE(admissibility.admissible);
  DialecticOptions options;
  // Target 5 has six support paths, so two of them fall to the limit. Paths of target 2 are set
  // aside as alternatives and use up none of the four places.
  options.max_selected_paths = 4;
  const ConvergedAnswer answer =
      controller.converge(bundle, admissibility, StabilityAssessment(), options, thresholds);

  const EpistemicTarget primary = controller.inspect_targets(bundle).front();
  ASSERT_EQ(primary.target, 5u);
  EXPECT_TRUE(answer.has_answer);
  EXPECT_EQ(answer.primary_node, 5u);
  // The confidence is the belief after opposition, not the raw support.
  EXPECT_EQ(answer.confidence, primary.net_belief);
  // The selected path 2 is marked as hypothetical. The fiber without such a path in
  // AnswerThreshold expects a risk of 0.
  EXPECT_EQ(answer.false_promotion_risk, 1.0);

  const std::string selected = "selected independent FiberBundle support representative";
  const std::string other = "alternative target retained outside the selected view";
  const std::string limit = "bounded convergence path limit";
  // Equal scores 0.72: the lower target first.
  EXPECT_THAT(refs(answer.selected_paths),
              ElementsAre(Ref{5, 2, selected}, Ref{5, 5, selected}, Ref{5, 7, selected},
                          Ref{5, 3, selected}));
  // Discarded support comes first, by falling score across both targets: 0.72, 0.6, 0.52, 0.5. The
  // quarantined paths follow and the opposition comes last.
  EXPECT_THAT(refs(answer.discarded_paths),
              ElementsAre(Ref{2, 0, other}, Ref{5, 6, limit}, Ref{2, 1, other}, Ref{5, 0, limit},
                          Ref{2, 2, "irrelevant path quarantined from convergence"},
                          Ref{5, 1, "irrelevant path quarantined from convergence"},
                          Ref{5, 4, "opposition path retained for contestation"}));
  // The union of the edges of the four selected paths. Edges 1 and 77 belong to paths cut by the
  // limit and are missing.
  EXPECT_THAT(answer.evidence_edges, ElementsAre(3u, 4u, 9u, 12u, 99u));
  // The order is fixed: the effect of opposition, then the blockers from the admissibility, then
  // the missing stability. The first text appears although an opposition of 0.1 is not material.
  EXPECT_THAT(answer.residual_uncertainty,
              ElementsAre("target-level belief strength is attenuated by independent opposition",
                          kNoise, kNotVerified,
                          "reasoning dynamics have not reached the practical stability set"));

  // No selection at all still answers by support.
  options.max_selected_paths = 0;
  const ConvergedAnswer none =
      controller.converge(bundle, admissibility, StabilityAssessment(), options, thresholds);
  EXPECT_TRUE(none.has_answer);
  EXPECT_THAT(none.selected_paths, IsEmpty());
  EXPECT_THAT(none.evidence_edges, IsEmpty());
  // The two fibers have 3 and 8 paths, and with nothing selected all 11 are accounted for as
  // discarded.
  EXPECT_EQ(none.discarded_paths.size(), 11u);
  // The best path of target 5 now heads the list with the limit as its reason, since it belongs to
  // the primary and was not an alternative.
  EXPECT_EQ(none.discarded_paths[0].reason, limit);
}

TEST(EpistemicConvergeTest, EqualScoresRankByFingerprintWithinATarget) {
  TargetFiber four = FiberMaker(4).support(0.5).support(0.5).build();
  // The fingerprints run against the path order, so selecting by position and selecting by
  // fingerprint give different results. The representatives are rewritten too, because build() had
  // stored 4001 and 4002.
  four.paths[0].fingerprint = 20;
  four.paths[1].fingerprint = 10;
  four.correlation_groups[0].representative = 20;
  four.correlation_groups[1].representative = 10;
  const FiberBundle bundle = bundle_of({FiberMaker(3).support(0.5).build(), four});
  DialecticOptions options;
  // Leaves room for one of the two equal paths of target 4, so the tie-break shows in the result.
  options.max_selected_paths = 1;
  const ConvergedAnswer answer = EpistemicController().converge(
      bundle, EpistemicAdmissibility(), StabilityAssessment(), options, StabilityThresholds());
  // Two paths of 0.5 combine to 0.75 and beat the 0.5 of target 3, despite its lower id.
  EXPECT_EQ(answer.primary_node, 4u);
  // Path 1 has the lower fingerprint, 10, and is taken before path 0.
  EXPECT_THAT(refs(answer.selected_paths),
              ElementsAre(Ref{4, 1, "selected independent FiberBundle support representative"}));
  EXPECT_THAT(refs(answer.discarded_paths),
              ElementsAre(Ref{3, 0, "alternative target retained outside the selected view"},
                          Ref{4, 0, "bounded convergence path limit"}));
}

TEST(EpistemicConvergeTest, AnswerThreshold) {
  struct Case {
    double minimum_confidence;
    double support;
    bool has_answer;
  };
  // The cases fit a bar of half the minimum confidence, but at least 0.05. For 0.45 it is 0.225,
  // between 0.22 and 0.23. For 0.05 half would be 0.025, yet 0.049 is refused, so the lower limit
  // applies; a minimum of 0 gives the same result.
  const std::vector<Case> cases = {
      {0.45, 0.23, true}, {0.45, 0.22, false}, {0.05, 0.051, true},
      {0.05, 0.049, false}, {0.0, 0.051, true}, {0.0, 0.049, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minimum_confidence << " " << c.support);
    DialecticOptions options;
    options.minimum_confidence = c.minimum_confidence;
    const ConvergedAnswer answer = EpistemicController().converge(
        bundle_of({FiberMaker(6).support(c.support).build()}), EpistemicAdmissibility(),
        StabilityAssessment(), options, StabilityThresholds());
    EXPECT_EQ(answer.has_answer, c.has_answer);
    // The primary is named even when its support is too weak for an answer, so has_answer has to
    // be checked separately.
    EXPECT_EQ(answer.primary_node, 6u);
  }

  // Support 0.3 answers at the default 0.45; the confidence is the net belief.
  const ConvergedAnswer opposed = EpistemicController().converge(
      bundle_of({FiberMaker(6).support(0.3).opposition(1.0 / 3.0).build()}),
      EpistemicAdmissibility(), StabilityAssessment(), DialecticOptions(), StabilityThresholds());
  // The net belief of 0.2 would miss the bar of 0.225 while the support of 0.3 passes it. This
  // shows that opposition lowers the confidence but does not decide whether there is an answer.
  EXPECT_TRUE(opposed.has_answer);
  EXPECT_NEAR(opposed.confidence, 0.2, 1e-12);
  EXPECT_EQ(opposed.false_promotion_risk, 0.0);
}

TEST(EpistemicConvergeTest, SettledAnswerHasNoResidualUncertainty) {
  const FiberBundle bundle = bundle_of({clean_primary().build()});
  const EpistemicController controller;
  const EpistemicAdmissibility admissibility =
      controller.assess(bundle, StabilityAssessment(), QueryMode::empirical);
  StabilityAssessment stability;
  // The last condition for an empty list: an unstable assessment would add the stability text even
  // with clean evidence.
  stability.stable = true;
  const ConvergedAnswer answer = controller.converge(bundle, admissibility, stability,
                                                     DialecticOptions(), StabilityThresholds());
  EXPECT_TRUE(answer.has_answer);
  EXPECT_THAT(answer.residual_uncertainty, IsEmpty());

  // Not admissible: the blockers, then the stability and admissibility texts.
  EpistemicAdmissibility blocked;
  // Only the blocker is set; the admissible flag keeps its default, which converge treats as not
  // admissible.
  blocked.blockers = {kMaterial};
  EXPECT_THAT(controller
                  .converge(bundle, blocked, StabilityAssessment(), DialecticOptions(),
                            StabilityThresholds())
                  .residual_uncertainty,
              ElementsAre(kMaterial,
                          "reasoning dynamics have not reached the practical stability set",
                          "candidate evidence is not admissible for final resolution"));
}

// ---------------------------------------------------------------------------
// Opposition

ConvergedAnswer answered(uint32_t node, bool has_answer = true) {
  // Builds the answer directly, so oppose can be tested with any mix of node and answer flag
  // without running converge first.
  ConvergedAnswer answer;
  answer.has_answer = has_answer;
  answer.primary_node = node;
  return answer;
}

TEST(EpistemicOpposeTest, ChallengesEveryEligibleGroup) {
  TargetFiber seven = FiberMaker(7)
                          .support(0.9)
                          .opposition(0.1, 0)
                          .opposition(0.3, 12)
                          .opposition(0.9, 99, /*eligible=*/false)
                          .opposition(0.8, 98)
                          .build();
  // Group 0 is the support, so index 4 is the last opposition, with score 0.8 and anchor 98. Its
  // representative now matches no path and the group has to be skipped.
  seven.correlation_groups[4].representative = 424242;  // not found
  const FiberBundle bundle =
      bundle_of({FiberMaker(3).support(0.4).opposition(0.2, 30).build(), seven});
  EpistemicAdmissibility admissibility;
  // Smaller than the opposition in the groups, so the expected score has to come from the groups.
  // With several families set below, no corroboration is requested.
  admissibility.max_material_opposition = 0.05;
  admissibility.multiple_families = true;

  const OppositionReport report = EpistemicController().oppose(
      bundle, answered(7), admissibility, StabilityAssessment(), DialecticOptions());
  // One claim for each usable group, not for each target, so target 7 is named twice. Its
  // ineligible group and the one without a representative add none.
  EXPECT_THAT(report.challenged_claims, ElementsAre("material opposition challenges target 3",
                                                    "material opposition challenges target 7",
                                                    "material opposition challenges target 7"));
  EXPECT_THAT(report.falsification_questions,
              ElementsAre(
                  "What independently sourced observation discriminates target 3 from its "
                  "opposition?",
                  "What independently sourced observation discriminates target 7 from its "
                  "opposition?",
                  "What independently sourced observation discriminates target 7 from its "
                  "opposition?"));
  // Unlike the claims, the targets are listed once each.
  EXPECT_THAT(report.challenged_targets, ElementsAre(3u, 7u));
  // Joins the challenged targets with the anchors of the groups that challenge them, in ascending
  // order. The anchor 0 adds no node, and 98 and 99 are missing because their groups were skipped.
  EXPECT_THAT(report.reopen_nodes, ElementsAre(3u, 7u, 12u, 30u));
  // The strongest single group counts; combining 0.1 and 0.3 as for the target ranking would give
  // 0.37. The max_opposition of target 7 is still 0.8 from build(), so that field is not the
  // source.
  EXPECT_DOUBLE_EQ(report.opposition_score, 0.3);
  EXPECT_DOUBLE_EQ(report.primary_opposition, 0.3);
  EXPECT_TRUE(report.material_opposition);
  EXPECT_TRUE(report.requests_reexpansion);
  EXPECT_FALSE(report.corroboration_required);
  EXPECT_THAT(report.corroboration_requests, IsEmpty());
}

TEST(EpistemicOpposeTest, MaterialityAndCorroboration) {
  const FiberBundle weak = bundle_of({FiberMaker(2).support(0.9).opposition(0.01, 5).build()});
  // The opposition scores 0.6 but is ineligible, so this bundle yields no claim and any reported
  // score must come from the admissibility.
  const FiberBundle unopposed =
      bundle_of({FiberMaker(2).support(0.9).opposition(0.6, 5, /*eligible=*/false).build()});
  struct Case {
    // The cases name their fields in the initializers, which C++ requires to follow the
    // declaration order, so reordering these members means reordering the cases.
    const char* name;
    // A null pointer stands for the empty bundle and is replaced in the loop. The bundles pointed
    // to have to outlive the case list.
    const FiberBundle* bundle;
    ConvergedAnswer answer;
    // Goes into the admissibility as max_material_opposition, the value that oppose gets from an
    // earlier assess.
    double admitted_opposition;
    bool multiple_families;
    double score;
    double primary;
    bool material;
    size_t claims;
    bool corroboration;
  };
  // The score is the larger of the admitted opposition and the strongest challenging group:
  // max(0.3, 0.01) = 0.3. A high score alone is not material: 0.9 without a claim is not, nor is
  // 0.2 with a claim but no answer, where the opposition to the primary stays 0. Corroboration is
  // asked for when there is an answer resting on a single family, even for the empty bundle.
  const std::vector<Case> cases = {
      {.name = "weak group still challenges",
       .bundle = &weak, .answer = answered(2),
       .admitted_opposition = 0.0, .multiple_families = true,
       .score = 0.01, .primary = 0.01, .material = false, .claims = 1, .corroboration = false},
      {.name = "admitted opposition makes it material",
       .bundle = &weak, .answer = answered(2),
       .admitted_opposition = 0.3, .multiple_families = true,
       .score = 0.3, .primary = 0.3, .material = true, .claims = 1, .corroboration = false},
      {.name = "no claim, no material opposition",
       .bundle = &unopposed, .answer = answered(2),
       .admitted_opposition = 0.9, .multiple_families = true,
       .score = 0.9, .primary = 0.9, .material = false, .claims = 0, .corroboration = false},
      {.name = "single family asks for corroboration",
       .bundle = &unopposed, .answer = answered(2),
       .admitted_opposition = 0.0, .multiple_families = false,
       .score = 0.0, .primary = 0.0, .material = false, .claims = 0, .corroboration = true},
      {.name = "no answer, no corroboration",
       .bundle = &weak, .answer = answered(2, false),
       .admitted_opposition = 0.2, .multiple_families = false,
       .score = 0.2, .primary = 0.0, .material = false, .claims = 1, .corroboration = false},
      {.name = "empty bundle",
       .bundle = nullptr, .answer = answered(0),
       .admitted_opposition = 0.4, .multiple_families = false,
       .score = 0.4, .primary = 0.4, .material = false, .claims = 0, .corroboration = true},
  };
  const FiberBundle empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpistemicAdmissibility admissibility;
    admissibility.max_material_opposition = c.admitted_opposition;
    admissibility.multiple_families = c.multiple_families;
    const OppositionReport report =
        EpistemicController().oppose(c.bundle ? *c.bundle : empty, c.answer, admissibility,
                                     StabilityAssessment(), DialecticOptions());
    EXPECT_DOUBLE_EQ(report.opposition_score, c.score);
    EXPECT_DOUBLE_EQ(report.primary_opposition, c.primary);
    EXPECT_EQ(report.material_opposition, c.material);
    // Checked against the same expectation as materiality: re-expansion is requested exactly in
    // the cases where the opposition is material.
    EXPECT_EQ(report.requests_reexpansion, c.material);
    EXPECT_EQ(report.challenged_claims.size(), c.claims);
    // Claims and questions come in pairs, so one expected count serves both.
    EXPECT_EQ(report.falsification_questions.size(), c.claims);
    EXPECT_EQ(report.corroboration_required, c.corroboration);
    if (c.corroboration) {
      EXPECT_THAT(report.corroboration_requests,
                  ElementsAre("Which new evidence family could independently corroborate the "
                              "selected answer?"));
    } else {
      EXPECT_THAT(report.corroboration_requests, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace velora
