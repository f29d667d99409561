// Golden bodies of the reasoning answer writers on fixed results: key order,
// number forms, escaping, optional members, and null for a double that is
// not finite.
#include "server/reasoning_json.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "learning/learning.h"
#include "reasoning/dialectic.h"
#include "runtime/tamsel.h"
#include "runtime/tamsel_runtime.h"
#include "server/http_text.h"

namespace velora::server {
namespace {

// Each test fills a result by hand, passes it to a writer and compares the returned text with a
// literal, so no engine, database or server takes part. Apart from the enumeration test, which
// looks for fragments, the comparisons cover the whole text, and a moved key, an extra member or a
// changed separator fails them. FixedBundle() and kFixedBundleJson describe the same bundle and
// must be changed together. Infinities and NaN sit in chosen fields to show that null also appears
// inside nested objects. Members left unset pin the defaults of their structs.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ReasoningJson, NumbersUseSixDigitsAndNonFiniteIsNull) {
  struct Case {
    double value;
    std::string text;
  };
  // Six significant digits, not six decimals: 1/3 is cut to 0.333333, and 1234567 has seven digits
  // before the point, so it is rounded and switches to exponent form as 1.23457e+06. Both signs of
  // infinity and NaN are listed because plain number formatting may print a sign or a word for
  // them, which JSON does not allow.
  const std::vector<Case> cases = {
      {0.0, "0"},        {1.0, "1"},           {0.45, "0.45"},  {1.0 / 3.0, "0.333333"},
      {1234567.0, "1.23457e+06"}, {1e-7, "1e-07"}, {-2.5, "-2.5"}, {kInf, "null"},
      {-kInf, "null"},   {kNan, "null"},       {-kNan, "null"},
  };
  for (const Case& c : cases) {
    // A new string for each case, so the comparison sees the text of this value alone.
    std::string out;
    append_json_number(&out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(ReasoningJson, RetrievalPolicyObject) {
  RetrievalPolicy policy;
  // The quotes and the newline must come out as \" and \n inside the JSON string. The expected
  // literal shows more backslashes because C++ escaping is applied on top.
  policy.version = "v\"2\"\n";
  policy.semantic_candidates = 20;
  policy.max_hops = 4;
  policy.max_paths = 64;
  policy.max_paths_per_root = 9;
  policy.max_visited_states = 150000;
  policy.max_opposition_rounds = 2;
  policy.minimum_confidence = 0.5;
  // A value that is not finite keeps its key and prints null, so the set of members stays the
  // same.
  policy.reexpansion_threshold = kNan;
  std::string out;
  append_retrieval_policy(&out, policy);
  EXPECT_EQ(out,
            "{\"version\":\"v\\\"2\\\"\\n\",\"semantic_candidates\":20,\"max_hops\":4,\"max_paths\":64,"
            "\"max_paths_per_root\":9,\"max_visited_states\":150000,\"max_opposition_rounds\":2,"
            "\"minimum_confidence\":0.5,\"reexpansion_threshold\":null}");
}

// Returned by value, so a test can alter its bundle without touching another one. DialecticBody
// uses it twice, as the initial bundle and as the reopened one.
BundleSet FixedBundle() {
  BundleSet bundle;
  bundle.snapshot_version = 42;
  // Deliberately not in ascending order: the expected text is [7,3], so a writer that sorted the
  // ids would fail.
  bundle.semantic_candidates = {7, 3};
  bundle.visited_states = 11;
  bundle.truncated = true;
  bundle.warnings = {"TRUNC\t1"};
  RootBundle root;
  root.root_node = 3;
  root.confidence = 0.625;
  root.degeneracy = 0.1;
  // A whole double prints without a decimal point, here as 1, and the zero below as 0.
  root.diversity = 1;
  root.contradiction_ratio = 0;
  root.evidence_coverage = kInf;
  root.provenance_risk = 0.2;
  DialecticPath path;
  // The path's own root_node does not appear in the expected path object, which begins with
  // anchor_node. The root is printed once, one level up.
  path.root_node = 3;
  path.anchor_node = 7;
  path.nodes = {3, 5, 7};
  path.edges = {10, 12};
  path.score = 0.75;
  // The two flags get opposite values, so swapping them in the writer would change the text.
  path.contains_contradiction = false;
  path.contains_hypothetical = true;
  // This list has no key in the expected text, so printing it would break the exact match.
  path.verifier_findings = {"not printed"};
  JointRequirement joint;
  // The slash stays as it is: JSON permits escaping it, but the expected text has h/1.
  joint.hyperedge_id = "h/1";
  joint.target_node = 7;
  joint.source_nodes = {3, 5};
  joint.member_edges = {10, 12};
  joint.all_sources_present = true;
  path.joint_requirements = {joint};
  ProvenanceFinding finding;
  finding.edge_id = 12;
  finding.code = "MISSING_EVIDENCE";
  // The string holds one backslash. JSON doubles it, and the C++ literal doubles it again, which
  // gives the four backslashes in the expected text.
  finding.detail = "edge 12 \\ no source";
  path.provenance_findings = {finding};
  // The path goes into the root only now, after its joint requirements and findings are set. The
  // braces copy the object, so a field set on the local path later would be missing from the
  // bundle.
  root.paths = {path};
  bundle.roots = {root};
  return bundle;
}

// The exact text for FixedBundle(), without anything around it, so that DialecticBody can place it
// directly after the initial_bundle key.
const char kFixedBundleJson[] =
    "{\"snapshot_version\":42,\"semantic_candidates\":[7,3],\"visited_states\":11,\"truncated\":true,"
    "\"warnings\":[\"TRUNC\\t1\"],\"roots\":[{\"root_node\":3,\"confidence\":0.625,\"degeneracy\":0.1,"
    "\"diversity\":1,\"contradiction_ratio\":0,\"evidence_coverage\":null,\"provenance_risk\":0.2,"
    "\"paths\":[{\"anchor_node\":7,\"nodes\":[3,5,7],\"edges\":[10,12],\"score\":0.75,"
    "\"contains_contradiction\":false,\"contains_hypothetical\":true,\"joint_requirements\":[{"
    "\"hyperedge_id\":\"h/1\",\"target_node\":7,\"source_nodes\":[3,5],\"member_edges\":[10,12],"
    "\"all_sources_present\":true}],\"provenance_findings\":[{\"edge_id\":12,\"code\":\"MISSING_EVIDENCE\","
    "\"detail\":\"edge 12 \\\\ no source\"}]}]}]}";

TEST(ReasoningJson, DialecticBody) {
  DialecticResult result;
  result.initial_bundle = FixedBundle();
  result.initial_convergence.has_answer = true;
  result.initial_convergence.primary_node = 3;
  result.initial_convergence.confidence = 0.625;
  // Negative infinity turns into null as well, inside an object that also holds ordinary numbers.
  result.initial_convergence.false_promotion_risk = -kInf;
  result.initial_convergence.evidence_edges = {10, 12};
  result.initial_convergence.residual_uncertainty = {"one"};
  // The body carries only the sizes of these lists, as selected_path_count 2 and
  // discarded_path_count 1, so default elements are enough.
  result.initial_convergence.selected_paths.resize(2);
  result.initial_convergence.discarded_paths.resize(1);
  result.initial_opposition.opposition_score = 0.3;
  result.initial_opposition.requests_reexpansion = true;
  result.initial_opposition.challenged_claims = {"claim"};
  result.initial_opposition.falsification_questions = {"q?"};
  result.initial_opposition.reopen_nodes = {5};
  result.initial_opposition.corroboration_requests = {"not printed"};
  // Copied after the last change to the initial convergence, which lets one expected string serve
  // both keys. A field set on the initial one below this line would make the two differ.
  result.final_convergence = result.initial_convergence;
  // A default report pins the empty form: score 0, false, and [] for each list instead of a
  // dropped key.
  result.final_opposition = OppositionReport{};
  result.synthesis.has_answer = true;
  result.synthesis.primary_node = 3;
  result.synthesis.confidence = 0.5;
  result.synthesis.epistemic_status = "contested";
  result.synthesis.evidence_edges = {12};
  result.synthesis.residual_uncertainty = {};
  result.rounds = 1;
  const std::string convergence =
      "{\"has_answer\":true,\"primary_node\":3,\"confidence\":0.625,\"false_promotion_risk\":null,"
      "\"evidence_edges\":[10,12],\"residual_uncertainty\":[\"one\"],\"selected_path_count\":2,"
      "\"discarded_path_count\":1}";
  // Everything that follows the optional reopened bundle, shared by both comparisons below. The
  // expected durable_writes is false although no field of that name is set in this test.
  const std::string tail =
      ",\"final_convergence\":" + convergence +
      ",\"final_opposition\":{\"opposition_score\":0,\"requests_reexpansion\":false,\"challenged_claims\":[],"
      "\"falsification_questions\":[],\"reopen_nodes\":[]},\"synthesis\":{\"has_answer\":true,\"primary_node\":3,"
      "\"confidence\":0.5,\"epistemic_status\":\"contested\",\"evidence_edges\":[12],\"residual_uncertainty\":[]},"
      "\"rounds\":1,\"durable_writes\":false}";
  // The first piece is made a std::string because two character arrays cannot be joined with +.
  // From there the additions run left to right on strings.
  const std::string head = std::string("{\"initial_bundle\":") + kFixedBundleJson +
                           ",\"initial_convergence\":" + convergence +
                           ",\"initial_opposition\":{\"opposition_score\":0.3,\"requests_reexpansion\":true,"
                           "\"challenged_claims\":[\"claim\"],\"falsification_questions\":[\"q?\"],"
                           "\"reopen_nodes\":[5]}";
  // Without re-expansion the reopened bundle has no key at all.
  result.reopened_bundle = FixedBundle();
  // The reopened bundle is filled at this point but the flag is still false, so the flag decides
  // what is printed, not the contents.
  EXPECT_EQ(dialectic_json(result), head + ",\"has_reopened_bundle\":false" + tail);
  result.has_reopened_bundle = true;
  // Version 43 tells the reopened bundle from the initial one, which must still print 42 in the
  // unchanged head. The two cleared lists must print as [].
  result.reopened_bundle.snapshot_version = 43;
  result.reopened_bundle.roots.clear();
  result.reopened_bundle.warnings.clear();
  EXPECT_EQ(dialectic_json(result),
            head +
                ",\"has_reopened_bundle\":true,\"reopened_bundle\":{\"snapshot_version\":43,"
                "\"semantic_candidates\":[7,3],\"visited_states\":11,\"truncated\":true,\"warnings\":[],\"roots\":[]}" +
                tail);
}

TEST(ReasoningJson, TamselBodyWithAndWithoutActivePolicy) {
  HypothesisSet set;
  set.snapshot_version = 9;
  set.epistemic_status = "provisional";
  set.discriminating_tests = {"test \"a\""};
  set.warnings = {"NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY"};
  HypothesisProposal proposal;
  proposal.root_node = 4;
  proposal.statement = "disk full\u00e9";
  proposal.origin = EdgeOrigin::observed;  // the writer never reads it
  proposal.plausibility = kNan;
  proposal.evidence_edges = {1, 2};
  proposal.discriminating_tests = {"t"};
  set.proposals = {proposal};
  // Starts with the comma after active_policy and ends with the brace that closes the body, so
  // both calls below can append it. The origin reads hypothetical although the proposal was given
  // observed.
  const std::string proposals =
      ",\"discriminating_tests\":[\"test \\\"a\\\"\"],\"warnings\":[\"NO_CAUSAL_EVIDENCE_HYPOTHESES_ONLY\"],"
      "\"proposals\":[{\"root_node\":4,\"statement\":\"disk full\u00e9\",\"origin\":\"hypothetical\","
      "\"plausibility\":null,\"evidence_edges\":[1,2],\"discriminating_tests\":[\"t\"],"
      "\"eligible_for_truth_promotion\":false}]}";
  // A null policy pointer prints null under its key, unlike the reopened bundle of the dialectic
  // body, whose key disappears.
  EXPECT_EQ(tamsel_json(set, nullptr),
            "{\"snapshot_version\":9,\"epistemic_status\":\"provisional\",\"durable_writes\":false,"
            "\"active_policy\":null" +
                proposals);
  // Only the version and minimum_confidence are set. The other expected limits, such as 12
  // candidates, 6 hops and 0.25 for re-expansion, are the struct's defaults, so changing a default
  // also means changing this text.
  PolicyState state;
  state.policy.version = "p1";
  state.policy.minimum_confidence = 0.7;
  EXPECT_EQ(tamsel_json(set, &state),
            "{\"snapshot_version\":9,\"epistemic_status\":\"provisional\",\"durable_writes\":false,"
            "\"active_policy\":{\"version\":\"p1\",\"semantic_candidates\":12,\"max_hops\":6,\"max_paths\":32,"
            "\"max_paths_per_root\":8,\"max_visited_states\":20000,\"max_opposition_rounds\":1,"
            "\"minimum_confidence\":0.7,\"reexpansion_threshold\":0.25}" +
                proposals);
}

TEST(ReasoningJson, RuntimeBodyPrintsTheFinalStageOnly) {
  TamselRuntimeResult result;
  result.status = GovernedEpistemicStatus::contested;
  result.primary_node = 8;
  result.confidence = 0.55;
  result.evidence_edges = {2, 3};
  result.residual_uncertainty = {"u"};
  result.initial_stability.total = 0.99;  // not printed
  // A reference into the result, so the assignments fill final_stability in place. Its values
  // appear under the key stability, while the 0.99 of the initial stage must not appear.
  StabilityAssessment& s = result.final_stability;
  s.total = 0.5;
  s.temporal_consistency = 1;
  s.path_diversity = 0.25;
  s.degeneracy = 0.125;
  s.provenance = 0.75;
  s.contradiction = kInf;
  s.pattern_lock = 0;
  s.missing_evidence = 0.5;
  s.lyapunov_energy = 2;
  s.lyapunov_state_norm = 3;
  s.lyapunov_goal_reached = true;
  s.stable = false;
  LyapunovCertificate& c = result.lyapunov;
  c.initial_energy = 4;
  c.final_energy = 1;
  c.lower_quadratic_coefficient = 0.5;
  c.upper_quadratic_coefficient = 2;
  c.mean_contraction_ratio = 0.25;
  c.worst_contraction_ratio = kNan;
  c.maximum_energy_increase = 0;
  // Three of the certificate's flags are set. The others are left alone and must print false,
  // which would expose a writer that reads the wrong flag for a key.
  c.weights_positive = true;
  c.goal_reached = true;
  c.limit_cycle_detected = true;
  c.violations = {"V1"};
  LyapunovObservation o;
  o.iteration = 1;
  // The largest 64-bit value, 2^64 - 1. It must keep all its digits, which it would lose if the
  // writer passed it through a double or the six-digit number form.
  o.bundle_hash = 18446744073709551615ull;
  o.energy = 1;
  // The numbers agree with the certificate: energy falls from 4 to 1, a delta of -3, and -3 / 4
  // gives the relative -0.75.
  o.delta = -3;
  o.relative_delta = -0.75;
  o.sufficient_decrease = true;
  o.regime = LyapunovRegime::descending;
  c.observations = {o};
  // This body names the fields score and reexpansion_requested, whereas the dialectic body uses
  // opposition_score and requests_reexpansion. The two writers cannot share one expected fragment.
  result.final_opposition.opposition_score = 0.125;
  result.final_opposition.requests_reexpansion = true;
  result.final_opposition.challenged_claims = {"c"};
  result.final_opposition.falsification_questions = {"not printed"};
  result.final_self_healing.rerun_required = true;
  result.final_self_healing.discovery_questions = {"d?"};
  // Hashes and counts get different numbers so that a mix-up shows. Only three of the flags are
  // true, and the rest must print false.
  ReasoningReceipt& r = result.receipt;
  r.snapshot_version = 5;
  r.initial_bundle_hash = 6;
  r.final_bundle_hash = 7;
  r.model_world_event_hash = 8;
  r.expansion_rounds = 2;
  r.velora_executed = true;
  r.convergence_executed = true;
  r.no_silent_promotion = true;
  EXPECT_EQ(
      tamsel_runtime_json(result),
      "{\"status\":\"contested\",\"primary_node\":8,\"confidence\":0.55,\"evidence_edges\":[2,3],"
      "\"residual_uncertainty\":[\"u\"],\"stability\":{\"total\":0.5,\"temporal_consistency\":1,"
      "\"path_diversity\":0.25,\"degeneracy\":0.125,\"provenance\":0.75,\"contradiction\":null,\"pattern_lock\":0,"
      "\"missing_evidence\":0.5,\"lyapunov_energy\":2,\"lyapunov_state_norm\":3,\"lyapunov_goal_reached\":true,"
      "\"stable\":false},\"lyapunov\":{\"initial_energy\":4,\"final_energy\":1,\"lower_quadratic_coefficient\":0.5,"
      "\"upper_quadratic_coefficient\":2,\"mean_contraction_ratio\":0.25,\"worst_contraction_ratio\":null,"
      "\"maximum_energy_increase\":0,\"weights_positive\":true,\"state_bounded\":false,"
      "\"energy_nonnegative\":false,\"quadratic_bounds_valid\":false,\"monotonic_nonincreasing\":false,"
      "\"sufficient_decrease\":false,\"goal_reached\":true,\"equilibrium_dwell_satisfied\":false,"
      "\"practical_stability_observed\":false,\"convergence_observed\":false,\"oscillation_detected\":false,"
      "\"limit_cycle_detected\":true,\"violations\":[\"V1\"],\"observations\":[{\"iteration\":1,"
      "\"bundle_hash\":18446744073709551615,\"energy\":1,\"delta\":-3,\"relative_delta\":-0.75,"
      "\"sufficient_decrease\":true,\"regime\":\"descending\"}]},\"opposition\":{\"score\":0.125,"
      "\"reexpansion_requested\":true,\"challenged_claims\":[\"c\"]},\"self_healing\":{\"rerun_required\":true,"
      "\"human_review_required\":false,\"discovery_questions\":[\"d?\"]},\"receipt\":{\"snapshot_version\":5,"
      "\"initial_bundle_hash\":6,\"final_bundle_hash\":7,\"model_world_event_hash\":8,\"expansion_rounds\":2,"
      "\"velora_executed\":true,\"fiber_bundle_built\":false,\"stability_critic_executed\":false,"
      "\"lyapunov_trajectory_executed\":false,\"lyapunov_certificate_valid\":false,"
      "\"lyapunov_goal_reached\":false,\"escape_considered\":false,\"convergence_executed\":true,"
      "\"opposition_executed\":false,\"governed_projection_executed\":false,\"no_silent_promotion\":true}}");
}

TEST(ReasoningJson, UnknownEnumerationValuesFallBackToTheirDefaultNames) {
  TamselRuntimeResult result;
  // The cast makes a value that names no enumerator, so the writer has to take its fallback.
  // Status falls back to abstain and the regime to insufficient_history.
  result.status = static_cast<GovernedEpistemicStatus>(99);
  LyapunovObservation o;
  o.regime = static_cast<LyapunovRegime>(99);
  result.lyapunov.observations = {o};
  const std::string body = tamsel_runtime_json(result);
  // rfind with position 0 can match only at the start, so this is a prefix test that does not scan
  // the body.
  EXPECT_EQ(body.rfind("{\"status\":\"abstain\",", 0), 0u) << body;
  EXPECT_NE(body.find("\"regime\":\"insufficient_history\""), std::string::npos) << body;
}

}  // namespace
}  // namespace velora::server
