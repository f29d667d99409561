// Writer of the governed runtime result: the final stage only.
#include <cstdint>
#include <string>

#include "runtime/tamsel_runtime.h"
#include "server/http_text.h"
#include "server/reasoning_json.h"
#include "server/reasoning_json_internal.h"

namespace velora::server {

using namespace json_parts;

namespace {

void append_stability(std::string* out, const StabilityAssessment& s) {
  out->push_back('{');
  number(out, "total", s.total, true);
  number(out, "temporal_consistency", s.temporal_consistency);
  number(out, "path_diversity", s.path_diversity);
  number(out, "degeneracy", s.degeneracy);
  number(out, "provenance", s.provenance);
  number(out, "contradiction", s.contradiction);
  number(out, "pattern_lock", s.pattern_lock);
  number(out, "missing_evidence", s.missing_evidence);
  number(out, "lyapunov_energy", s.lyapunov_energy);
  number(out, "lyapunov_state_norm", s.lyapunov_state_norm);
  boolean(out, "lyapunov_goal_reached", s.lyapunov_goal_reached);
  boolean(out, "stable", s.stable);
  out->push_back('}');
}

void append_lyapunov(std::string* out, const LyapunovCertificate& c) {
  out->push_back('{');
  number(out, "initial_energy", c.initial_energy, true);
  number(out, "final_energy", c.final_energy);
  number(out, "lower_quadratic_coefficient", c.lower_quadratic_coefficient);
  number(out, "upper_quadratic_coefficient", c.upper_quadratic_coefficient);
  number(out, "mean_contraction_ratio", c.mean_contraction_ratio);
  number(out, "worst_contraction_ratio", c.worst_contraction_ratio);
  number(out, "maximum_energy_increase", c.maximum_energy_increase);
  boolean(out, "weights_positive", c.weights_positive);
  boolean(out, "state_bounded", c.state_bounded);
  boolean(out, "energy_nonnegative", c.energy_nonnegative);
  boolean(out, "quadratic_bounds_valid", c.quadratic_bounds_valid);
  boolean(out, "monotonic_nonincreasing", c.monotonic_nonincreasing);
  boolean(out, "sufficient_decrease", c.sufficient_decrease);
  boolean(out, "goal_reached", c.goal_reached);
  boolean(out, "equilibrium_dwell_satisfied", c.equilibrium_dwell_satisfied);
  boolean(out, "practical_stability_observed", c.practical_stability_observed);
  boolean(out, "convergence_observed", c.convergence_observed);
  boolean(out, "oscillation_detected", c.oscillation_detected);
  boolean(out, "limit_cycle_detected", c.limit_cycle_detected);
  strings(out, "violations", c.violations);
  key(out, "observations");
  out->push_back('[');
  for (size_t i = 0; i < c.observations.size(); ++i) {
    const LyapunovObservation& o = c.observations[i];
    if (i > 0) out->push_back(',');
    out->push_back('{');
    unsigned_number(out, "iteration", o.iteration, true);
    unsigned_number(out, "bundle_hash", o.bundle_hash);
    number(out, "energy", o.energy);
    number(out, "delta", o.delta);
    number(out, "relative_delta", o.relative_delta);
    boolean(out, "sufficient_decrease", o.sufficient_decrease);
    string(out, "regime", lyapunov_regime_name(o.regime));
    out->push_back('}');
  }
  out->push_back(']');
  out->push_back('}');
}

void append_receipt(std::string* out, const ReasoningReceipt& r) {
  out->push_back('{');
  unsigned_number(out, "snapshot_version", r.snapshot_version, true);
  unsigned_number(out, "initial_bundle_hash", r.initial_bundle_hash);
  unsigned_number(out, "final_bundle_hash", r.final_bundle_hash);
  unsigned_number(out, "model_world_event_hash", r.model_world_event_hash);
  unsigned_number(out, "expansion_rounds", r.expansion_rounds);
  boolean(out, "velora_executed", r.velora_executed);
  boolean(out, "fiber_bundle_built", r.fiber_bundle_built);
  boolean(out, "stability_critic_executed", r.stability_critic_executed);
  boolean(out, "lyapunov_trajectory_executed", r.lyapunov_trajectory_executed);
  boolean(out, "lyapunov_certificate_valid", r.lyapunov_certificate_valid);
  boolean(out, "lyapunov_goal_reached", r.lyapunov_goal_reached);
  boolean(out, "escape_considered", r.escape_considered);
  boolean(out, "convergence_executed", r.convergence_executed);
  boolean(out, "opposition_executed", r.opposition_executed);
  boolean(out, "governed_projection_executed", r.governed_projection_executed);
  boolean(out, "no_silent_promotion", r.no_silent_promotion);
  out->push_back('}');
}

}  // namespace

std::string tamsel_runtime_json(const TamselRuntimeResult& result) {
  std::string out = "{";
  string(&out, "status", governed_status_name(result.status), true);
  unsigned_number(&out, "primary_node", result.primary_node);
  number(&out, "confidence", result.confidence);
  ids(&out, "evidence_edges", result.evidence_edges);
  strings(&out, "residual_uncertainty", result.residual_uncertainty);
  key(&out, "stability");
  append_stability(&out, result.final_stability);
  key(&out, "lyapunov");
  append_lyapunov(&out, result.lyapunov);
  const OppositionReport& opposition = result.final_opposition;
  key(&out, "opposition");
  out.push_back('{');
  number(&out, "score", opposition.opposition_score, true);
  boolean(&out, "reexpansion_requested", opposition.requests_reexpansion);
  strings(&out, "challenged_claims", opposition.challenged_claims);
  out.push_back('}');
  const SelfHealingPlan& healing = result.final_self_healing;
  key(&out, "self_healing");
  out.push_back('{');
  boolean(&out, "rerun_required", healing.rerun_required, true);
  boolean(&out, "human_review_required", healing.human_review_required);
  strings(&out, "discovery_questions", healing.discovery_questions);
  out.push_back('}');
  key(&out, "receipt");
  append_receipt(&out, result.receipt);
  out.push_back('}');
  return out;
}

}  // namespace velora::server
