// Writer of the governed runtime result: the final stage only.
#include <cstdint>
#include <string>

#include "runtime/tamsel_runtime.h"
#include "server/http_text.h"
#include "server/reasoning_json.h"
#include "server/json_writer.h"

namespace velora::server {

namespace {

// Writes the governed runtime's result as one JSON object, with helpers for its three larger
// parts: the stability assessment, the Lyapunov certificate and the receipt. The entry point at
// the end writes the key for each part and then calls its helper, which must emit exactly one
// object. Everything is copied from the finished result, with no flag derived or cross-checked
// here. The opposition and self-healing parts are short selections written inline.
void write_stability(JsonWriter& w, const StabilityAssessment& s) {
  w.begin_object();
  w.member_number("total", s.total);
  w.member_number("temporal_consistency", s.temporal_consistency);
  w.member_number("path_diversity", s.path_diversity);
  w.member_number("degeneracy", s.degeneracy);
  w.member_number("provenance", s.provenance);
  w.member_number("contradiction", s.contradiction);
  w.member_number("pattern_lock", s.pattern_lock);
  w.member_number("missing_evidence", s.missing_evidence);
  w.member_number("lyapunov_energy", s.lyapunov_energy);
  w.member_number("lyapunov_state_norm", s.lyapunov_state_norm);
  w.member_boolean("lyapunov_goal_reached", s.lyapunov_goal_reached);
  w.member_boolean("stable", s.stable);
  w.end_object();
}

// The certificate goes from summary to detail: energies and coefficients, the individual checks,
// the violations in words, then the observations behind them. A check that fails is written as
// false and does not shorten the object, so the summary keys are the same for each run.
void write_lyapunov(JsonWriter& w, const LyapunovCertificate& c) {
  w.begin_object();
  w.member_number("initial_energy", c.initial_energy);
  w.member_number("final_energy", c.final_energy);
  w.member_number("lower_quadratic_coefficient", c.lower_quadratic_coefficient);
  w.member_number("upper_quadratic_coefficient", c.upper_quadratic_coefficient);
  w.member_number("mean_contraction_ratio", c.mean_contraction_ratio);
  w.member_number("worst_contraction_ratio", c.worst_contraction_ratio);
  w.member_number("maximum_energy_increase", c.maximum_energy_increase);
  w.member_boolean("weights_positive", c.weights_positive);
  w.member_boolean("state_bounded", c.state_bounded);
  w.member_boolean("energy_nonnegative", c.energy_nonnegative);
  w.member_boolean("quadratic_bounds_valid", c.quadratic_bounds_valid);
  w.member_boolean("monotonic_nonincreasing", c.monotonic_nonincreasing);
  w.member_boolean("sufficient_decrease", c.sufficient_decrease);
  w.member_boolean("goal_reached", c.goal_reached);
  w.member_boolean("equilibrium_dwell_satisfied", c.equilibrium_dwell_satisfied);
  w.member_boolean("practical_stability_observed", c.practical_stability_observed);
  w.member_boolean("convergence_observed", c.convergence_observed);
  w.member_boolean("oscillation_detected", c.oscillation_detected);
  w.member_boolean("limit_cycle_detected", c.limit_cycle_detected);
  w.member_strings("violations", c.violations);
  // One entry per recorded observation, in the order of the vector, which lets a client follow the
  // energy from step to step. A run without observations yields an empty array.
  w.key("observations");
  w.begin_array();
  for (const LyapunovObservation& o : c.observations) {
    w.begin_object();
    w.member_unsigned("iteration", o.iteration);
    // The hash goes out as a JSON number, not as text. A client that compares hashes should read
    // it as an integer, because a double holds whole numbers exactly only up to 2^53.
    w.member_unsigned("bundle_hash", o.bundle_hash);
    w.member_number("energy", o.energy);
    w.member_number("delta", o.delta);
    w.member_number("relative_delta", o.relative_delta);
    // The same key as in the certificate above, but at another level: here it speaks for a single
    // observation, there for the certificate as a whole.
    w.member_boolean("sufficient_decrease", o.sufficient_decrease);
    // The regime is sent by name, so clients depend on the text lyapunov_regime_name returns and
    // not on the enum's numeric order.
    w.member_string("regime", lyapunov_regime_name(o.regime));
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Records which stages ran, next to the snapshot version and the hashes of the first and last
// bundle, so two runs can be compared without their full contents. The flags are copied from the
// result; writing the receipt checks none of them.
void write_receipt(JsonWriter& w, const ReasoningReceipt& r) {
  w.begin_object();
  w.member_unsigned("snapshot_version", r.snapshot_version);
  w.member_unsigned("initial_bundle_hash", r.initial_bundle_hash);
  w.member_unsigned("final_bundle_hash", r.final_bundle_hash);
  w.member_unsigned("model_world_event_hash", r.model_world_event_hash);
  w.member_unsigned("expansion_rounds", r.expansion_rounds);
  w.member_boolean("velora_executed", r.velora_executed);
  w.member_boolean("fiber_bundle_built", r.fiber_bundle_built);
  w.member_boolean("stability_critic_executed", r.stability_critic_executed);
  w.member_boolean("lyapunov_trajectory_executed", r.lyapunov_trajectory_executed);
  w.member_boolean("lyapunov_certificate_valid", r.lyapunov_certificate_valid);
  // The goal flag also appears in the stability and certificate objects. Each is read from its own
  // struct, so this writer does not make the three agree.
  w.member_boolean("lyapunov_goal_reached", r.lyapunov_goal_reached);
  w.member_boolean("escape_considered", r.escape_considered);
  w.member_boolean("convergence_executed", r.convergence_executed);
  w.member_boolean("opposition_executed", r.opposition_executed);
  w.member_boolean("governed_projection_executed", r.governed_projection_executed);
  w.member_boolean("no_silent_promotion", r.no_silent_promotion);
  w.end_object();
}

}  // namespace

// Builds the whole body in a local string. The status comes first and as a name, followed by the
// answer itself, and the larger objects explain it afterwards. The node and confidence are written
// for each status, so a client has to read the status before relying on them.
std::string tamsel_runtime_json(const TamselRuntimeResult& result) {
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.member_string("status", governed_status_name(result.status));
  w.member_unsigned("primary_node", result.primary_node);
  w.member_number("confidence", result.confidence);
  w.member_ids("evidence_edges", result.evidence_edges);
  w.member_strings("residual_uncertainty", result.residual_uncertainty);
  w.key("stability");
  // Stability, opposition and self-healing are taken from the result's final_ fields, so an
  // earlier cycle's values do not appear under these keys.
  write_stability(w, result.final_stability);
  w.key("lyapunov");
  write_lyapunov(w, result.lyapunov);
  const OppositionReport& opposition = result.final_opposition;
  w.key("opposition");
  w.begin_object();
  // The key names differ from those of the dialectic answer: "score" here is "opposition_score"
  // there, and "reexpansion_requested" is "requests_reexpansion". The falsification questions and
  // reopen nodes are not sent. One parser for both answers has to know this.
  w.member_number("score", opposition.opposition_score);
  w.member_boolean("reexpansion_requested", opposition.requests_reexpansion);
  w.member_strings("challenged_claims", opposition.challenged_claims);
  w.end_object();
  // Of the plan, the two decisions and the open questions are sent. Both flags are independent
  // fields, so a client should be ready to see them set together.
  const SelfHealingPlan& healing = result.final_self_healing;
  w.key("self_healing");
  w.begin_object();
  w.member_boolean("rerun_required", healing.rerun_required);
  w.member_boolean("human_review_required", healing.human_review_required);
  w.member_strings("discovery_questions", healing.discovery_questions);
  w.end_object();
  w.key("receipt");
  write_receipt(w, result.receipt);
  w.end_object();
  return out;
}

}  // namespace velora::server
