// Fiber bundles: path keys and fingerprints, validity, roles and
// eligibility, duplicate merging, correlation groups, the per-target metrics
// and the bundle hash with its fixed token stream.
#include "reasoning/fiber_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/epistemic.h"
#include "storage/hash.h"
#include "tests/thresholds.h"

// The builder's helpers must stay private to it: were one of these exported,
// this definition would clash with it at link time.
namespace velora {
// These six definitions have to stay outside the anonymous namespace below. With internal linkage
// the linker would never see them, and an exported helper of the same signature could no longer
// clash with them. Their return values play no part in the check.
std::string join(const std::vector<std::string>&) { return {}; }
void merge_strings(std::vector<std::string>*, const std::vector<std::string>&) {}
bool overlaps(const std::vector<std::string>&, const std::vector<std::string>&) { return false; }
bool evidence_lifecycle_operational(const EvidenceRef&) { return false; }
std::string evidence_state_signature(const DialecticPath&) { return {}; }
PathValidity assess_validity(const DialecticPath&, uint32_t) { return {}; }
}  // namespace velora

namespace velora {
namespace {

using test_support::kNaN;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only source and family are required. Derivation and content hash default to empty so that they
// add neither an identity nor a link between paths unless a test asks for one. Passing an empty
// state is different from leaving it out: the default is the literal "active", the empty string
// tests the fallback.
EvidenceRef ref(std::string source, std::string family, std::string state = "active",
                std::string derivation = "", std::string content_hash = "") {
  EvidenceRef r;
  r.source_id = std::move(source);
  r.evidence_family_id = std::move(family);
  r.evidence_state = std::move(state);
  r.derivation_id = std::move(derivation);
  r.content_hash = std::move(content_hash);
  return r;
}

// A well-formed path: root first, anchor last, sourced evidence.
DialecticPath chain(std::vector<uint32_t> nodes, std::vector<uint32_t> edges,
                    std::vector<EvidenceRef> evidence, double score = 0.9) {
  DialecticPath path;
  // Both ends are read before the vector is moved from on the lines below; after the move, front()
  // and back() would look at a moved-from vector. The node list must not be empty, since front()
  // of an empty vector is undefined. Tests that need an empty list clear it afterwards.
  path.root_node = nodes.front();
  path.anchor_node = nodes.back();
  path.nodes = std::move(nodes);
  path.edges = std::move(edges);
  path.evidence = std::move(evidence);
  path.score = score;
  return path;
}

// The standard clean support path of target 7.
DialecticPath clean(std::string source = "s1", std::string family = "f1", double score = 0.9) {
  // Three nodes and two edges, with a single active reference. Tests change one property of this
  // path at a time, so the numbers 7, 12, 3 and 5 reappear in their expected keys, coverages and
  // joint requirements.
  return chain({7, 9, 12}, {3, 5}, {ref(std::move(source), std::move(family))}, score);
}

// The snapshot version 5 is fixed here. The hash test that sets the snapshot to 6 counts on it
// being another value.
BundleSet one_root(uint32_t root, std::vector<DialecticPath> paths) {
  BundleSet set;
  set.snapshot_version = 5;
  RootBundle r;
  r.root_node = root;
  r.paths = std::move(paths);
  set.roots.push_back(std::move(r));
  return set;
}

// Runs the whole builder over one root with id 7, so the paths passed in should start at 7 unless
// a test wants them not to be rooted. The fiber is returned by value because the bundle dies with
// this call.
TargetFiber fiber_of(std::vector<DialecticPath> paths) {
  const FiberBundle bundle = FiberBundleBuilder().build(one_root(7, std::move(paths)));
  // ASSERT_EQ needs a function that returns void, so this check is non-fatal. The at(0) after it
  // then throws on an empty list instead of reading out of bounds.
  EXPECT_EQ(bundle.targets.size(), 1u);
  return bundle.targets.at(0);
}

// For tests that look at one path only. It expects that the path comes out of the build as exactly
// one fiber path, even when it is invalid or noise: the builder marks such paths and keeps them.
FiberPath single(DialecticPath path) {
  const TargetFiber fiber = fiber_of({std::move(path)});
  EXPECT_EQ(fiber.paths.size(), 1u);
  return fiber.paths.at(0);
}

TEST(FiberPathTest, PathKeyFamiliesSignatureAndFingerprint) {
  const FiberPath path = single(clean());
  // The key reads target, anchor, the nodes in order, a bar, then the edges in order. Each node
  // and edge is followed by a comma, the last one included.
  EXPECT_EQ(path.path_key, "7:12:n7,n9,n12,|e3,e5,");
  EXPECT_THAT(path.evidence_keys, ElementsAre("s1"));
  EXPECT_THAT(path.evidence_families, ElementsAre("family:f1"));
  EXPECT_EQ(path.evidence_state_signature, "s1|f1|active");
  // The hashed text is the path key, the joined families, the state signature and the role digit,
  // with nothing between them. The closing 0 is the support role, which is why a path with the
  // same evidence but another role gets another fingerprint.
  EXPECT_EQ(path.fingerprint, fnv1a64("7:12:n7,n9,n12,|e3,e5,family:f1s1|f1|active0"));
  EXPECT_EQ(path.target, 7u);
  EXPECT_EQ(path.anchor, 12u);
}

// The order of preference is family id, content hash, derivation id, source id. The first
// reference has three of them and yields only "family:f"; the second has no family, so its hash
// wins over its derivation "d". The last one has none and yields no key at all.
TEST(FiberPathTest, FamilyKeysTakeTheFirstNonEmptyIdentity) {
  const FiberPath path = single(chain(
      {7, 12}, {3},
      {ref("", "f", "active", "d-ignored", "h-ignored"), ref("s", "", "", "d", "h"),
       ref("s2", "", "refuted", "d2"), ref("s3", ""), ref("s3", ""), ref("", "", "")}));
  EXPECT_THAT(path.evidence_families,
              ElementsAre("content:h", "derivation:d2", "family:f", "source:s3"));
  // The literals are split after each separator because a hex escape takes in every hex digit that
  // follows. Written in one piece, the d of "derivation" and the f of "family" would become part
  // of the escape.
  EXPECT_EQ(path.joined_families, "content:h\x1F" "derivation:d2\x1F" "family:f\x1F" "source:s3");
  // Empty source ids are left out and the repeated "s3" appears once.
  EXPECT_THAT(path.evidence_keys, ElementsAre("s", "s2", "s3"));
  // Derivations are collected from every reference that has one, whether or not it was chosen as
  // the family key. So "d-ignored" is missing from the families above but present here, where it
  // can still link two paths into one group.
  EXPECT_THAT(path.derivations, ElementsAre("d", "d-ignored", "d2"));
  EXPECT_EQ(path.joined_derivations, "d\x1F" "d-ignored\x1F" "d2");
  // Sorted byte-wise ("|" sorts after letters and digits), duplicates kept,
  // an empty state reads "active".
  EXPECT_EQ(path.evidence_state_signature,
            "s2||refuted\x1Es3||active\x1Es3||active\x1Es||active\x1E|f|active\x1E||active");
}

// One row changes the clean path and lists every validity field it expects, so a change that
// disturbs a second field is caught too.
struct ValidityCase {
  const char* name;
  // Receives a fresh clean() path by reference and edits it before the build.
  std::function<void(DialecticPath&)> change;
  bool chain_valid, rooted, joint, ontology, sourced, temporal;
  double coverage, completeness;
  // Compared as a whole vector, so the order and the absence of further reasons count as well. The
  // reasons have to be listed in sorted order, for example the "one or more" text before "path
  // chain".
  std::vector<std::string> reasons;
};

// Two kinds of failure show in the completeness column. A broken chain, an incomplete joint
// requirement, an ontology finding or an invalid time window drops it to 0. Missing evidence for
// one of the two path edges only lowers the coverage to 1/2, and completeness follows to 0.5. A
// finding for edge 99, which is not on the path, clears the sourced flag but leaves both numbers
// at 1.
TEST(FiberPathTest, ValidityChecks) {
  const std::string kChain = "path chain is empty, cyclic, or disconnected from its anchor";
  const std::string kRooted = "path does not begin at the asserted target";
  const std::string kSourced = "one or more critical edges lack source evidence";
  const auto missing = [](uint32_t edge) { return ProvenanceFinding{edge, "MISSING_EVIDENCE", ""}; };
  // Its member edges 3 and 5 are exactly the edges of clean() and its sources are marked present,
  // so it is met as it stands. The failing rows copy it and spoil one condition each.
  JointRequirement met{"h1", 9, {2, 4}, {3, 5}, true};

  const std::vector<ValidityCase> cases = {
      {.name = "clean", .change = [](auto&) {},
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 1.0, .reasons = {}},
      {.name = "one node", .change = [](auto& p) { p = chain({7}, {}, {ref("s1", "f1")}); },
       .chain_valid = false, .rooted = true, .joint = true, .ontology = true, .sourced = false, .temporal = true,
       .coverage = 0.0, .completeness = 0.0, .reasons = {kSourced, kChain}},
      {.name = "last node is not the anchor", .change = [](auto& p) { p.anchor_node = 9; },
       .chain_valid = false, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {kChain}},
      {.name = "node repeated immediately", .change = [](auto& p) { p.nodes = {7, 7, 12}; },
       .chain_valid = false, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {kChain}},
      {.name = "not rooted at the target", .change = [](auto& p) { p.nodes = {8, 9, 12}; },
       .chain_valid = false, .rooted = false, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {kChain, kRooted}},
      {.name = "no nodes", .change = [](auto& p) { p.nodes.clear(); },
       .chain_valid = false, .rooted = false, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {kChain, kRooted}},
      {.name = "one edge lacks evidence", .change = [=](auto& p) { p.provenance_findings = {missing(3)}; },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = false, .temporal = true,
       .coverage = 0.5, .completeness = 0.5, .reasons = {kSourced}},
      {.name = "missing evidence of an edge off the path",
       .change = [=](auto& p) { p.provenance_findings = {missing(99)}; },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = false, .temporal = true,
       .coverage = 1.0, .completeness = 1.0, .reasons = {kSourced}},
      {.name = "no evidence at all", .change = [](auto& p) { p.evidence.clear(); },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = false, .temporal = true,
       .coverage = 1.0, .completeness = 1.0, .reasons = {kSourced}},
      {.name = "joint requirement met", .change = [=](auto& p) { p.joint_requirements = {met}; },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 1.0, .reasons = {}},
      {.name = "joint member edge off the path",
       .change = [=](auto& p) {
         // Edge 3 is on the path and edge 8 is not, so one absent member is enough to fail. The
         // met requirement h1 is passed along with it to show that only h2 is named in the
         // reasons.
         JointRequirement off = met;
         off.hyperedge_id = "h2";
         off.member_edges = {3, 8};
         p.joint_requirements = {met, off};
       },
       .chain_valid = true, .rooted = true, .joint = false, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {"incomplete joint requirement: h2"}},
      {.name = "joint sources not all present",
       .change = [=](auto& p) {
         // The member edges are all on the path here, so the flag alone makes the requirement
         // fail.
         JointRequirement absent = met;
         absent.all_sources_present = false;
         p.joint_requirements = {absent};
       },
       .chain_valid = true, .rooted = true, .joint = false, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {"incomplete joint requirement: h1"}},
      {.name = "ontology finding",
       .change = [](auto& p) { p.provenance_findings = {{5, "RELATION_RANGE_INVALID", ""}}; },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = false, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {"relation ontology validation failed"}},
      {.name = "temporal window invalid", .change = [](auto& p) { p.temporal_window_valid = false; },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = false,
       .coverage = 1.0, .completeness = 0.0, .reasons = {"path evidence is not valid in one common temporal window"}},
      {.name = "verifier completeness lowers", .change = [](auto& p) { p.verifier_completeness = 0.3; },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.3, .reasons = {}},
      {.name = "verifier completeness is clamped", .change = [](auto& p) { p.verifier_completeness = 1.4; },
       .chain_valid = true, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 1.0, .reasons = {}},
      {.name = "verifier findings join the reasons",
       .change = [](auto& p) {
         // The second finding has the same text as the reason the builder adds for a broken chain.
         // The expected list holds it once, which shows that findings and reasons are merged
         // without duplicates and sorted together.
         p.verifier_findings = {"zz", "path chain is empty, cyclic, or disconnected from its anchor"};
         // The first node is still the target and the last still the anchor; only the repeated 12
         // breaks the chain.
         p.nodes = {7, 12, 12};
       },
       .chain_valid = false, .rooted = true, .joint = true, .ontology = true, .sourced = true, .temporal = true,
       .coverage = 1.0, .completeness = 0.0, .reasons = {kChain, "zz"}},
  };
  for (const ValidityCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path for each row, so that no edit leaks into the next one.
    DialecticPath source = clean();
    c.change(source);
    const FiberPath path = single(source);
    const PathValidity& v = path.validity;
    EXPECT_EQ(v.chain_valid, c.chain_valid);
    EXPECT_EQ(v.rooted_at_target, c.rooted);
    EXPECT_EQ(v.joint_requirements_complete, c.joint);
    EXPECT_EQ(v.ontology_valid, c.ontology);
    EXPECT_EQ(v.critical_edges_sourced, c.sourced);
    EXPECT_EQ(v.temporal_window_valid, c.temporal);
    EXPECT_DOUBLE_EQ(v.evidence_coverage, c.coverage);
    EXPECT_DOUBLE_EQ(v.critical_path_completeness, c.completeness);
    // The path carries its own copy of the completeness next to the one in its validity, and both
    // have to agree.
    EXPECT_DOUBLE_EQ(path.critical_path_completeness, c.completeness);
    EXPECT_EQ(v.reasons, c.reasons);
  }
}

// Provenance falls with the number of findings measured against the number of edges, and coverage
// caps it.
TEST(FiberPathTest, ProvenanceCountsEveryFindingPerEdge) {
  struct Case {
    std::vector<uint32_t> edges;
    std::vector<ProvenanceFinding> findings;
    double provenance;
  };
  // One finding on two edges gives 1 - 1/2 = 0.5. Three findings on two edges would give -0.5 and
  // are floored at 0, so a second finding on edge 5 does count. In the fourth row the findings
  // alone would leave 1 - 1/4 = 0.75, but one of the two distinct edges lacks evidence, and the
  // coverage of 0.5 is the lower value.
  const std::vector<Case> cases = {
      {{3, 5}, {}, 1.0},
      {{3, 5}, {{3, "INVALID_OBSERVED_AT", ""}}, 0.5},
      {{3, 5}, {{3, "A", ""}, {5, "B", ""}, {5, "C", ""}}, 0.0},
      // Coverage (distinct edges) bounds it: edge 3 missing gives 0.5.
      {{3, 5, 5, 5}, {{3, "MISSING_EVIDENCE", ""}}, 0.5},
      {{}, {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edges.size());
    DialecticPath source = clean();
    source.edges = c.edges;
    source.provenance_findings = c.findings;
    EXPECT_DOUBLE_EQ(single(source).provenance, c.provenance);
  }
  // A path without edges has no coverage either and is never sourced.
  DialecticPath bare = clean();
  // The nodes and the evidence stay in place. The evidence alone does not make a path without
  // edges sourced.
  bare.edges.clear();
  const FiberPath path = single(bare);
  EXPECT_EQ(path.validity.evidence_coverage, 0.0);
  EXPECT_FALSE(path.validity.critical_edges_sourced);
}

// The rows pin an order of precedence. Noise comes first, from a relevance below 0.5 or the noise
// verdict; then opposition, from the contradiction flag, contradicted semantics or the opposition
// verdict; then support, which also covers a path without a verdict. A verdict value outside the
// enum ends as unknown.
TEST(FiberPathTest, RolesQuarantineAndEligibility) {
  using R = FiberPathRole;
  struct Case {
    const char* name;
    double query_relevance, target_relevance;
    // A plain number and not the enum, so that the table can hold the value 4, which has no
    // enumerator.
    uint8_t verdict;
    bool contradiction;
    SemanticVerification semantic;
    // Goes in as the verifier's completeness. The clean path is otherwise complete, so this
    // becomes the completeness that support eligibility is judged by.
    double completeness;
    R role;
    bool quarantined, support_eligible, opposition_eligible;
  };
  const auto S0 = SemanticVerification::unverified;
  const auto S2 = SemanticVerification::contradicted;
  const Case cases[] = {
      {.name = "no verdict",
       .query_relevance = 1, .target_relevance = 1, .verdict = 0,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::support, .quarantined = false, .support_eligible = true, .opposition_eligible = false},
      {.name = "support verdict",
       .query_relevance = 1, .target_relevance = 1, .verdict = 1,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::support, .quarantined = false, .support_eligible = true, .opposition_eligible = false},
      {.name = "relevance at the bound",
       .query_relevance = 0.5, .target_relevance = 0.5, .verdict = 0,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::support, .quarantined = false, .support_eligible = true, .opposition_eligible = false},
      {.name = "low query relevance beats any verdict",
       .query_relevance = 0.49, .target_relevance = 1, .verdict = 2,
       .contradiction = true, .semantic = S2, .completeness = 1,
       .role = R::noise, .quarantined = true, .support_eligible = false, .opposition_eligible = false},
      {.name = "low target relevance",
       .query_relevance = 1, .target_relevance = 0.49, .verdict = 1,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::noise, .quarantined = true, .support_eligible = false, .opposition_eligible = false},
      {.name = "noise verdict with full relevance",
       .query_relevance = 1, .target_relevance = 1, .verdict = 3,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::noise, .quarantined = true, .support_eligible = false, .opposition_eligible = false},
      {.name = "contradiction with support verdict",
       .query_relevance = 1, .target_relevance = 1, .verdict = 1,
       .contradiction = true, .semantic = S0, .completeness = 1,
       .role = R::opposition, .quarantined = false, .support_eligible = false, .opposition_eligible = true},
      {.name = "contradicted semantics",
       .query_relevance = 1, .target_relevance = 1, .verdict = 0,
       .contradiction = false, .semantic = S2, .completeness = 1,
       .role = R::opposition, .quarantined = false, .support_eligible = false, .opposition_eligible = true},
      {.name = "opposition verdict",
       .query_relevance = 1, .target_relevance = 1, .verdict = 2,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::opposition, .quarantined = false, .support_eligible = false, .opposition_eligible = true},
      {.name = "verdict outside the four",
       .query_relevance = 1, .target_relevance = 1, .verdict = 4,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::unknown, .quarantined = false, .support_eligible = false, .opposition_eligible = false},
      {.name = "support needs completeness",
       .query_relevance = 1, .target_relevance = 1, .verdict = 1,
       .contradiction = false, .semantic = S0, .completeness = 0.3,
       .role = R::support, .quarantined = false, .support_eligible = false, .opposition_eligible = false},
      {.name = "opposition needs no completeness",
       .query_relevance = 1, .target_relevance = 1, .verdict = 2,
       .contradiction = false, .semantic = S0, .completeness = 0.3,
       .role = R::opposition, .quarantined = false, .support_eligible = false, .opposition_eligible = true},
      // NaN compares false everywhere: not noise, but never eligible.
      {.name = "NaN query relevance",
       .query_relevance = kNaN, .target_relevance = 1, .verdict = 0,
       .contradiction = false, .semantic = S0, .completeness = 1,
       .role = R::support, .quarantined = false, .support_eligible = false, .opposition_eligible = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialecticPath source = clean();
    source.verifier_query_relevance = c.query_relevance;
    source.verifier_target_relevance = c.target_relevance;
    source.verifier_verdict = static_cast<PathVerdict>(c.verdict);
    source.contains_contradiction = c.contradiction;
    source.semantic_verification = c.semantic;
    source.verifier_completeness = c.completeness;
    const TargetFiber fiber = fiber_of({source});
    // Fatal, because the next line binds a reference to element 0 without a bounds check.
    ASSERT_EQ(fiber.paths.size(), 1u);
    const FiberPath& path = fiber.paths[0];
    EXPECT_EQ(path.role, c.role);
    EXPECT_EQ(path.quarantined, c.quarantined);
    EXPECT_EQ(path.support_eligible, c.support_eligible);
    EXPECT_EQ(path.opposition_eligible, c.opposition_eligible);
    // The fiber holds one path, so each counter is 0 or 1. Noise and relevant paths exclude each
    // other. A path is inoperative only if it is relevant and yet eligible for neither side, such
    // as the support path with completeness 0.3; a noise path is counted as noise and not a second
    // time here.
    const bool noise = c.role == R::noise;
    EXPECT_EQ(fiber.noise_path_count, noise ? 1u : 0u);
    EXPECT_EQ(fiber.relevant_path_count, noise ? 0u : 1u);
    EXPECT_EQ(fiber.inoperative_path_count,
              !noise && !c.support_eligible && !c.opposition_eligible ? 1u : 0u);
  }
}

// The comparison is exact: "Active" with a capital is not operative. The empty state is, because
// it reads as active.
TEST(FiberPathTest, OnlyActiveAndRefutedEvidenceIsOperative) {
  struct Case {
    const char* state;
    bool operative;
  };
  const Case cases[] = {{"active", true},      {"refuted", true},    {"", true},
                        {"superseded", false}, {"revoked", false},  {"audit_only", false},
                        {"invalidated", false}, {"Active", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    DialecticPath source = clean();
    // Added to the active reference "s1" that clean() already holds. One non-operative reference
    // is thus enough to make the whole path ineligible.
    source.evidence.push_back(ref("s2", "f2", c.state));
    // Sorts after the audit note, since "z" follows "n". If the note were sorted in with the other
    // reasons, this finding would be last in every row and the check on back() would fail for the
    // non-operative states.
    source.verifier_findings = {"zz-last-before-the-note"};
    const TargetFiber fiber = fiber_of({source});
    const FiberPath& path = fiber.paths.at(0);
    EXPECT_EQ(path.non_operative_evidence, !c.operative);
    EXPECT_EQ(path.support_eligible, c.operative);
    EXPECT_EQ(fiber.inoperative_path_count, c.operative ? 0u : 1u);
    EXPECT_EQ(fiber.inoperative_ratio, c.operative ? 0.0 : 1.0);
    // The note follows the sorted reasons instead of being sorted in.
    EXPECT_EQ(path.validity.reasons.back(), c.operative
                                                ? "zz-last-before-the-note"
                                                : "non-operative evidence retained for audit only");
  }
}

// The merge works field by field and does not pick one of the two paths: the score of 0.5 comes
// from the second path, the query relevance of 0.6 from the first.
TEST(FiberMergeTest, ExactDuplicatesMergeIntoTheWeakerValues) {
  DialecticPath first = clean("s1", "f1", 0.9);
  first.verifier_version = "v1";
  first.verifier_query_relevance = 0.6;
  first.semantic_verification = SemanticVerification::verified;
  first.verifier_findings = {"b"};
  // A copy, so that nodes, edges, evidence and role are the same and both get the same
  // fingerprint. Everything changed below must stay outside the fingerprint, or the two would not
  // merge.
  DialecticPath second = first;
  second.score = 0.5;
  second.verifier_query_relevance = 0.8;
  second.verifier_version = "v2";
  second.verifier_findings = {"a"};
  second.verifier_completeness = 0.3;  // no longer support-eligible
  second.semantic_verification = SemanticVerification::inconclusive;

  const TargetFiber fiber = fiber_of({first, second});
  // The source count is taken before merging, the path count after it.
  EXPECT_EQ(fiber.source_path_count, 2u);
  ASSERT_EQ(fiber.path_count, 1u);
  const FiberPath& path = fiber.paths[0];
  EXPECT_EQ(path.score, 0.5);
  EXPECT_EQ(path.query_relevance, 0.6);
  EXPECT_DOUBLE_EQ(path.critical_path_completeness, 0.3);
  EXPECT_DOUBLE_EQ(path.validity.critical_path_completeness, 0.3);
  // Eligibility has to follow the merged completeness of 0.3. The first path alone would have been
  // eligible.
  EXPECT_FALSE(path.support_eligible);
  // Verified against inconclusive gives neither of the two but falls back to unverified.
  EXPECT_EQ(path.semantic_verification, SemanticVerification::unverified);
  // The versions differ, so neither can stand for the merged result, and a note about it joins the
  // findings below.
  EXPECT_EQ(path.verifier_version, "mixed");
  EXPECT_THAT(path.verifier_findings,
              ElementsAre("a", "b", "exact duplicate received results from different verifier versions"));
  // Merged values such as the lower score do not reach the fingerprint, so it equals the one the
  // first path has on its own.
  EXPECT_EQ(path.fingerprint, single(first).fingerprint);
}

// Counterpart of the test above: where the duplicates agree, the merge must not add the version
// note, replace the version by "mixed" or lose the verified state. Three copies also show that
// merging again changes nothing.
TEST(FiberMergeTest, AgreeingDuplicatesKeepTheirVersionAndStates) {
  DialecticPath path = clean();
  path.verifier_version = "v1";
  path.semantic_verification = SemanticVerification::verified;
  const TargetFiber fiber = fiber_of({path, path, path});
  EXPECT_EQ(fiber.source_path_count, 3u);
  ASSERT_EQ(fiber.path_count, 1u);
  EXPECT_EQ(fiber.paths[0].verifier_version, "v1");
  EXPECT_THAT(fiber.paths[0].verifier_findings, IsEmpty());
  EXPECT_EQ(fiber.paths[0].semantic_verification, SemanticVerification::verified);
  EXPECT_TRUE(fiber.paths[0].support_eligible);
}

// Each variant differs from the base in one part of the fingerprint: path key, families, state
// signature or role. Any of them is enough to prevent a merge.
TEST(FiberMergeTest, PathsThatDifferInKeyFamiliesStatesOrRoleStaySeparate) {
  DialecticPath base = clean();
  DialecticPath other_anchor = chain({7, 9, 13}, {3, 5}, {ref("s1", "f1")});
  DialecticPath other_family = clean("s1", "f2");
  DialecticPath other_state = base;
  other_state.evidence[0].evidence_state = "refuted";
  DialecticPath other_role = base;
  other_role.contains_contradiction = true;
  const TargetFiber fiber = fiber_of({base, other_anchor, other_family, other_state, other_role});
  EXPECT_EQ(fiber.path_count, 5u);
  // Strictly ascending, which says both that the paths are ordered by fingerprint and that no two
  // of them share one.
  for (size_t i = 1; i < fiber.paths.size(); ++i) {
    EXPECT_LT(fiber.paths[i - 1].fingerprint, fiber.paths[i].fingerprint);
  }
}

// The paths are ordered by fingerprint, so their position says nothing about the input order.
// Tests therefore give each path its own anchor and look it up here.
FiberPath by_anchor(const TargetFiber& fiber, uint32_t anchor) {
  for (const FiberPath& path : fiber.paths) {
    if (path.anchor == anchor) return path;
  }
  // Records the failure without stopping the test. The default path returned afterwards only lets
  // the caller go on to its own checks.
  ADD_FAILURE() << "no path with anchor " << anchor;
  return {};
}

// Two paths are linked as soon as they have a source, a family key or a derivation in common, and
// the group then counts as one piece of support however many members it has.
TEST(FiberGroupTest, SharedSourceFamilyOrDerivationFormsOneGroup) {
  struct Case {
    const char* name;
    EvidenceRef a, b;
    // The id hashes the united families, the united derivations and the role digit, run together.
    // "family:f20" is therefore family f2, no derivation and role 0; "family:f2d0" is family f2,
    // derivation d and role 0.
    std::string id_bytes;  // joined families, joined derivations, role
  };
  const Case cases[] = {
      {"source", ref("s", "f1"), ref("s", "f2"), "family:f1\x1F" "family:f20"},
      {"family", ref("s1", "f"), ref("s2", "f"), "family:f0"},
      {"derivation", ref("s1", "f1", "active", "d"), ref("s2", "f2", "active", "d"),
       "family:f1\x1F" "family:f2d0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two paths share only the target node and differ in edges and anchor, so nothing but the
    // evidence can link them.
    const TargetFiber fiber = fiber_of({chain({7, 9, 12}, {3, 5}, {c.a}, 0.9),
                                        chain({7, 8, 13}, {4, 6}, {c.b}, 0.6)});
    ASSERT_EQ(fiber.correlation_groups.size(), 1u);
    const EvidenceCorrelationGroup& group = fiber.correlation_groups[0];
    EXPECT_EQ(fiber.independent_families, 1u);
    EXPECT_EQ(fiber.support_group_count, 1u);
    // One independent group gives 1 - exp(-0.7 * 1), about 0.503. Were the two paths counted
    // singly, it would be 1 - exp(-1.4), about 0.753.
    EXPECT_DOUBLE_EQ(fiber.independent_support, 1.0 - std::exp(-0.7));
    EXPECT_EQ(fiber.degeneracy, fiber.independent_support);
    EXPECT_TRUE(group.independent_support);
    EXPECT_EQ(group.role, FiberPathRole::support);
    ASSERT_EQ(group.member_fingerprints.size(), 2u);
    EXPECT_LT(group.member_fingerprints[0], group.member_fingerprints[1]);
    // The stronger path represents the group.
    EXPECT_EQ(group.representative, by_anchor(fiber, 12).fingerprint);
    EXPECT_EQ(group.id, fnv1a64(c.id_bytes));
    // One representative gives no diversity.
    EXPECT_EQ(fiber.path_diversity, 0.0);
  }
}

// The second and third path share the source "s2" and fall into one group, the first stands alone.
// Two groups give 1 - exp(-0.7 * 2), about 0.753, where three separate paths would give about
// 0.878.
TEST(FiberGroupTest, IndependentSupportCountsEachGroupOnce) {
  const TargetFiber fiber = fiber_of({chain({7, 9, 12}, {3, 5}, {ref("s1", "f1")}),
                                      chain({7, 8, 13}, {4, 6}, {ref("s2", "f2")}),
                                      chain({7, 8, 14}, {4, 7}, {ref("s2", "f3")})});
  EXPECT_EQ(fiber.correlation_groups.size(), 2u);
  EXPECT_EQ(fiber.independent_families, 2u);
  EXPECT_DOUBLE_EQ(fiber.independent_support, 1.0 - std::exp(-1.4));
  // Groups are ordered by their id and not by the order in which the paths came in.
  EXPECT_LT(fiber.correlation_groups[0].id, fiber.correlation_groups[1].id);
}

// All three paths rest on the same source and family, so only the role can keep them apart. The
// noise path has the highest score, which must not help it into a group.
TEST(FiberGroupTest, RolesNeverShareAGroupAndNoiseIsNeverGrouped) {
  DialecticPath support = chain({7, 9, 12}, {3, 5}, {ref("s", "f")}, 0.9);
  DialecticPath opposition = chain({7, 8, 13}, {4, 6}, {ref("s", "f")}, 0.8);
  opposition.verifier_verdict = PathVerdict::opposition;
  DialecticPath noise = chain({7, 8, 14}, {4, 7}, {ref("s", "f")}, 1.0);
  noise.verifier_verdict = PathVerdict::noise;
  const TargetFiber fiber = fiber_of({support, opposition, noise});

  EXPECT_EQ(fiber.path_count, 3u);
  EXPECT_EQ(fiber.noise_path_count, 1u);
  EXPECT_EQ(fiber.relevant_path_count, 2u);
  // The ratio is taken over all paths of the fiber, noise included: one of three.
  EXPECT_DOUBLE_EQ(fiber.noise_ratio, 1.0 / 3.0);
  ASSERT_EQ(fiber.correlation_groups.size(), 2u);
  for (const EvidenceCorrelationGroup& group : fiber.correlation_groups) {
    EXPECT_EQ(group.member_fingerprints.size(), 1u);
    EXPECT_NE(group.role, FiberPathRole::noise);
  }
  // There are two groups, but the opposition group does not count as an independent family.
  EXPECT_EQ(fiber.independent_families, 1u);
  EXPECT_DOUBLE_EQ(fiber.max_opposition, 0.8);  // strength: score times four factors of 1
}

// Without evidence there is no source, family or derivation to share, so the paths stay apart
// although both have empty evidence. Their ids hash the role digit alone and are equal: a group id
// is not a unique key.
TEST(FiberGroupTest, PathsWithoutEvidenceEachFormAGroupWithEqualIds) {
  DialecticPath a = chain({7, 9, 12}, {3, 5}, {});
  DialecticPath b = chain({7, 8, 13}, {4, 6}, {});
  const TargetFiber fiber = fiber_of({a, b});
  ASSERT_EQ(fiber.correlation_groups.size(), 2u);
  EXPECT_EQ(fiber.correlation_groups[0].id, fiber.correlation_groups[1].id);
  EXPECT_EQ(fiber.correlation_groups[0].id, fnv1a64("0"));
  // Neither path is eligible for support, so the groups exist but add no independent family.
  EXPECT_EQ(fiber.independent_families, 0u);
  EXPECT_EQ(fiber.inoperative_path_count, 2u);
}

TEST(FiberGroupTest, RepresentativePrefersEligibilityThenStrengthThenFingerprint) {
  // An eligible weak path beats a stronger ineligible one.
  DialecticPath weak = chain({7, 9, 12}, {3, 5}, {ref("s", "f1")}, 0.2);
  DialecticPath strong = chain({7, 8, 13}, {4, 6}, {ref("s", "f2")}, 0.95);
  strong.verifier_completeness = 0.3;  // strength 0.285, not support-eligible
  // The stronger path goes in first, so taking the first member as the representative would fail
  // too.
  TargetFiber fiber = fiber_of({strong, weak});
  ASSERT_EQ(fiber.correlation_groups.size(), 1u);
  EXPECT_EQ(fiber.correlation_groups[0].representative, by_anchor(fiber, 12).fingerprint);
  EXPECT_TRUE(fiber.correlation_groups[0].independent_support);
  // Taken from the representative only. An average over both members would be (1.0 + 0.3) / 2 =
  // 0.65.
  EXPECT_DOUBLE_EQ(fiber.critical_path_completeness, 1.0);

  // Equal strength: the smaller fingerprint.
  DialecticPath twin = chain({7, 8, 13}, {4, 6}, {ref("s", "f2")}, 0.2);
  fiber = fiber_of({weak, twin});
  ASSERT_EQ(fiber.correlation_groups.size(), 1u);
  EXPECT_EQ(fiber.correlation_groups[0].representative,
            std::min(fiber.paths[0].fingerprint, fiber.paths[1].fingerprint));
}

// Diversity is the mean over all pairs of representatives of one minus the shared edges divided by
// the united edges.
TEST(FiberMetricsTest, PathDiversityAndMeansOverSupportRepresentatives) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> edge_sets;
    double diversity;
  };
  // In the last row {1,2} and {2,3} share one of three edges, which gives 2/3. The set {4} shares
  // none with either of them and gives 1 twice, so the mean is 8/9. In the second row the order of
  // the edges does not matter, and the distance is 0.
  const std::vector<Case> cases = {
      {"one representative", {{3, 5}}, 0.0},
      {"identical edge sets", {{3, 5}, {5, 3}}, 0.0},
      {"disjoint edge sets", {{3, 5}, {6, 8}}, 1.0},
      {"three", {{1, 2}, {2, 3}, {4}}, (2.0 / 3.0 + 1.0 + 1.0) / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DialecticPath> paths;
    for (size_t i = 0; i < c.edge_sets.size(); ++i) {
      const auto n = static_cast<uint32_t>(i);
      std::vector<uint32_t> nodes = {7};
      // Path n uses the nodes from 100 + 10n upwards, one for each edge. No set has ten edges, so
      // no node repeats within a path or between paths, and the chain stays valid.
      for (size_t e = 0; e < c.edge_sets[i].size(); ++e) nodes.push_back(100 + 10 * n + static_cast<uint32_t>(e));
      // Each path gets its own source and family, so it forms its own group and represents itself.
      // With shared evidence the paths would collapse into one representative and the diversity
      // would be 0.
      paths.push_back(chain(nodes, c.edge_sets[i], {ref(std::string("s").append(std::to_string(i)), std::string("f").append(std::to_string(i)))}));
    }
    const TargetFiber fiber = fiber_of(paths);
    EXPECT_EQ(fiber.independent_families, c.edge_sets.size());
    EXPECT_NEAR(fiber.path_diversity, c.diversity, 1e-15);
  }

  DialecticPath full = chain({7, 9, 12}, {3, 5}, {ref("s1", "f1")});
  DialecticPath partial = chain({7, 8, 13}, {4, 6}, {ref("s2", "f2")});
  partial.verifier_completeness = 0.6;
  const TargetFiber fiber = fiber_of({full, partial});
  // The mean over the two representatives, (1.0 + 0.6) / 2. The reduced completeness comes from
  // the verifier, so the coverage below stays at 1.
  EXPECT_DOUBLE_EQ(fiber.critical_path_completeness, 0.8);
  EXPECT_DOUBLE_EQ(fiber.evidence_coverage, 1.0);
}

TEST(FiberBundleTest, SetWithoutRootsKeepsItsHeader) {
  BundleSet set;
  set.snapshot_version = 41;
  set.warnings = {"NO_CAUSAL_ROOT", "A"};
  set.visited_states = 17;
  set.truncated = true;
  const FiberBundle bundle = FiberBundleBuilder().build(set);
  EXPECT_EQ(bundle.format_version, 2u);
  EXPECT_EQ(bundle.snapshot_version, 41u);
  EXPECT_THAT(bundle.targets, IsEmpty());
  EXPECT_EQ(bundle.warnings, set.warnings);  // copied as they are, not sorted
  EXPECT_EQ(bundle.visited_states, 17u);
  EXPECT_TRUE(bundle.truncated);
  // The stream is format version 2, snapshot 41, truncated 1, then each warning after a "w". The
  // 17 visited states do not occur in it.
  EXPECT_EQ(bundle.bundle_hash, fnv1a64("2411wNO_CAUSAL_ROOTwA"));
}

TEST(FiberBundleTest, TargetsAscendAndEqualRootIdsEachGiveAFiber) {
  BundleSet set;
  // Out of order and with 9 twice: the result shows both the sorting and that equal ids are not
  // merged.
  for (uint32_t id : {9u, 3u, 9u}) {
    RootBundle root;
    root.root_node = id;
    set.roots.push_back(root);
  }
  // Only the first of the two roots with id 9 gets a path, which makes it possible to tell them
  // apart after sorting.
  set.roots[0].paths = {chain({9, 12}, {3}, {ref("s", "f")})};
  const FiberBundle bundle = FiberBundleBuilder().build(set);
  ASSERT_EQ(bundle.targets.size(), 3u);
  EXPECT_EQ(bundle.targets[0].target, 3u);
  EXPECT_EQ(bundle.targets[1].target, 9u);
  EXPECT_EQ(bundle.targets[1].path_count, 1u);  // equal ids keep their order
  EXPECT_EQ(bundle.targets[2].target, 9u);

  const TargetFiber& empty = bundle.targets[0];
  // The counts are unsigned, so the sum is 0 only if each of them is 0, short of a wrap-around.
  EXPECT_EQ(empty.source_path_count + empty.path_count + empty.relevant_path_count +
                empty.noise_path_count + empty.inoperative_path_count + empty.independent_families,
            0u);
  EXPECT_THAT(empty.correlation_groups, IsEmpty());
  // The ratios and means have nothing to divide by in an empty fiber. They have to come out as
  // exactly 0; a NaN from 0/0 would fail the comparison.
  for (double value : {empty.independent_support, empty.path_diversity, empty.degeneracy,
                       empty.max_opposition, empty.noise_ratio, empty.inoperative_ratio,
                       empty.critical_path_completeness, empty.evidence_coverage}) {
    EXPECT_EQ(value, 0.0);
  }
}

TEST(FiberBundleTest, RoleNames) {
  EXPECT_STREQ(fiber_path_role_name(FiberPathRole::support), "support");
  EXPECT_STREQ(fiber_path_role_name(FiberPathRole::opposition), "opposition");
  EXPECT_STREQ(fiber_path_role_name(FiberPathRole::noise), "noise");
  EXPECT_STREQ(fiber_path_role_name(FiberPathRole::unknown), "unknown");
  // A value without an enumerator must still give a printable name and not a null pointer.
  EXPECT_STREQ(fiber_path_role_name(static_cast<FiberPathRole>(9)), "unknown");
}

// A bundle built by hand, so that every token of the stream is known.
FiberBundle example_bundle(const std::string& signature) {
  FiberPath path;
  path.fingerprint = 123;
  path.role = FiberPathRole::support;
  path.query_relevance = 1.0;
  path.target_relevance = 1.0;
  path.critical_path_completeness = 0.5;
  path.provenance = 0.5;
  path.evidence_state_signature = signature;
  path.validity.chain_valid = true;
  path.validity.rooted_at_target = true;
  path.validity.joint_requirements_complete = true;
  path.validity.critical_edges_sourced = true;
  path.validity.temporal_window_valid = true;
  path.validity.evidence_coverage = 1.0;
  TargetFiber fiber;
  fiber.target = 5;
  fiber.independent_families = 1;
  fiber.paths = {path};
  EvidenceCorrelationGroup group;
  group.id = 99;
  fiber.correlation_groups = {group};
  FiberBundle bundle;
  bundle.snapshot_version = 7;
  bundle.targets = {fiber};
  return bundle;
}

// The expected value is a plain number and not a call of fnv1a64. The other stream tests compute
// their expectation with that function and would move along with it if it changed; this one would
// not.
TEST(FiberHashTest, EmptyBundleHasTheFixedValue) {
  FiberBundle bundle;
  EXPECT_EQ(FiberBundleBuilder::hash(bundle), 4060961878875869627u);
  bundle.visited_states = 1234;
  // The stored hash has to stay out of its own input. Otherwise hashing a finished bundle again
  // would not give back the value stored in it.
  bundle.bundle_hash = 55;
  EXPECT_EQ(FiberBundleBuilder::hash(bundle), 4060961878875869627u);
}

// The stream starts with version 2, snapshot 7 and truncated 0, followed by the fiber's target and
// three counts, the path, and last the group id after "g". The signature goes in unchanged,
// separators included.
TEST(FiberHashTest, TokenStreamOfTheExampleBundle) {
  const std::string signature = "s1|f1|active\x1Es2||refuted";
  EXPECT_EQ(FiberBundleBuilder::hash(example_bundle(signature)),
            fnv1a64("270t5i1n0x0p123r0q1.000000t1.000000c0.500000p0.500000v0vves" + signature +
                    "eo1gc1rt1jr1ev1tw1ec1.000000g99"));
}

TEST(FiberHashTest, TokenStreamWithEveryVariableToken) {
  // The largest 64-bit snapshot version and fingerprint show that both are printed as unsigned
  // decimals. A signed conversion would turn them into -1.
  FiberBundle bundle;
  bundle.snapshot_version = std::numeric_limits<uint64_t>::max();
  bundle.truncated = true;
  TargetFiber bare;  // contributes its four tokens only
  bare.target = 3;
  bare.noise_path_count = 2;
  bare.inoperative_path_count = 1;
  FiberPath path;
  path.fingerprint = std::numeric_limits<uint64_t>::max();
  path.role = FiberPathRole::noise;
  path.query_relevance = 0.1234564;
  path.target_relevance = 0.0;
  path.critical_path_completeness = 1.0;
  path.provenance = 0.0078125;  // an exact tie at the sixth digit rounds to even
  path.semantic_verification = SemanticVerification::inconclusive;
  // The value follows the token "vv" directly, so the stream shows "vvv1.2". In the same way the
  // warning "w2" after its "w" reads "ww2".
  path.verifier_version = "v1.2";
  path.non_operative_evidence = true;
  // Each finding gets its own "vf" token, in the order of the vector and with its blank kept. They
  // stand between the "eo" and "gc" tokens, which is why "vfb c" runs into "gc0".
  path.verifier_findings = {"a", "b c"};
  path.validity.evidence_coverage = 0.25;
  path.score = 0.7;  // not hashed
  TargetFiber full;
  full.target = 4;
  full.paths = {path};
  full.correlation_groups.resize(2);
  full.correlation_groups[0].id = 1;
  full.correlation_groups[1].id = 2;
  bundle.targets = {bare, full};
  bundle.warnings = {"NO_CAUSAL_ROOT", "w2"};
  EXPECT_EQ(FiberBundleBuilder::hash(bundle),
            fnv1a64("2184467440737095516151t3i0n2x1t4i0n0x0p18446744073709551615r2q0.123456"
                    "t0.000000c1.000000p0.007812v3vvv1.2eseo0vfavfb cgc0rt0jr0ev0tw0ec0.250000"
                    "g1g2wNO_CAUSAL_ROOTww2"));
}

TEST(FiberHashTest, WhatChangesTheHashAndWhatDoesNot) {
  // Two paths with separate evidence give two fingerprints and two groups, so the edits below have
  // a second path to swap with and a group id to change.
  BundleSet set = one_root(7, {clean("s1", "f1"), chain({7, 8, 13}, {4, 6}, {ref("s2", "f2")})});
  // One of the edits writes to warnings[0], so the list must not be empty.
  set.warnings = {"w"};
  const FiberBundle built = FiberBundleBuilder().build(set);
  const uint64_t base = FiberBundleBuilder::hash(built);
  // What build() stores is the same value a caller gets by hashing the result again.
  EXPECT_EQ(built.bundle_hash, base);

  // The path order matters because the stream follows the vectors as they are, so equal content
  // hashes equally only while build() sorts the paths. The last edit changes the printed 1.000000
  // to 0.999999.
  const std::vector<std::pair<const char*, std::function<void(FiberBundle&)>>> changes = {
      {"truncated", [](FiberBundle& b) { b.truncated = true; }},
      {"warning", [](FiberBundle& b) { b.warnings[0] = "v"; }},
      {"path order", [](FiberBundle& b) { std::swap(b.targets[0].paths[0], b.targets[0].paths[1]); }},
      {"group id", [](FiberBundle& b) { ++b.targets[0].correlation_groups[0].id; }},
      {"snapshot", [](FiberBundle& b) { b.snapshot_version = 6; }},
      {"fixed digits", [](FiberBundle& b) { b.targets[0].paths[0].query_relevance = 0.999999; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Every edit starts from an unchanged copy, so each difference is due to that edit alone.
    FiberBundle changed = built;
    change(changed);
    EXPECT_NE(FiberBundleBuilder::hash(changed), base);
  }

  // These fields can change without the hash noticing, so equal hashes do not mean equal bundles.
  // In the last row 0.9999996 is printed as 1.000000, the same text as before the edit.
  const std::vector<std::pair<const char*, std::function<void(FiberBundle&)>>> ignored = {
      {"visited states", [](FiberBundle& b) { b.visited_states = 999; }},
      {"score", [](FiberBundle& b) { b.targets[0].paths[0].score = 0.1; }},
      {"stored hash", [](FiberBundle& b) { b.bundle_hash = 1; }},
      {"reasons", [](FiberBundle& b) { b.targets[0].paths[0].validity.reasons = {"x"}; }},
      {"fiber doubles", [](FiberBundle& b) { b.targets[0].path_diversity = 0.3; }},
      {"below the sixth digit", [](FiberBundle& b) { b.targets[0].paths[0].query_relevance = 0.9999996; }},
  };
  for (const auto& [name, change] : ignored) {
    SCOPED_TRACE(name);
    FiberBundle changed = built;
    change(changed);
    EXPECT_EQ(FiberBundleBuilder::hash(changed), base);
  }
}

// The first two values are both printed as 0.123456, while 0.1234566 rounds up to 0.123457.
// Rounding and not truncation decides: cut off after six digits, all three would be the same.
TEST(FiberHashTest, FixedFormatRoundsToSixDigits) {
  FiberBundle a = example_bundle("S");
  FiberBundle b = a;
  a.targets[0].paths[0].query_relevance = 0.1234564;
  b.targets[0].paths[0].query_relevance = 0.1234561;
  EXPECT_EQ(FiberBundleBuilder::hash(a), FiberBundleBuilder::hash(b));
  b.targets[0].paths[0].query_relevance = 0.1234566;
  EXPECT_NE(FiberBundleBuilder::hash(a), FiberBundleBuilder::hash(b));
}

}  // namespace
}  // namespace velora
