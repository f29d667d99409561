// The stability critic and its Lyapunov analysis. The critic scores one fiber
// bundle: how consistent, diverse, independent, well sourced, relevant and
// uncontested the evidence behind its targets is, whether that evidence is
// admissible, and whether a governed run should re-run, expect contestation
// or abstain. Every assessment is also read as a point of a bounded
// eleven-dimensional state whose weighted quadratic energy measures the
// distance from the goal; a trajectory of assessments gets a certificate
// saying whether that energy fell, reached the goal and stayed there, or
// oscillated or revisited a bundle state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/fiber_bundle.h"
#include "storage/db.h"

namespace velora {

// The critic's verdict on one bundle. A default-constructed record is the
// neutral prior every assessment starts from.
struct StabilityAssessment {
  // Mean temporal consistency of the assessed support paths.
  double temporal_consistency = 0.0;
  // Mean path diversity over the fibers with assessed support paths.
  double path_diversity = 0.0;
  // Largest fiber degeneracy, clamped to [0,1].
  double degeneracy = 0.0;
  // Mean provenance of the assessed support paths.
  double provenance = 0.0;
  // Mean opposition share over the fibers with assessed support paths.
  double contradiction = 0.0;
  // Premature-convergence score.
  double pattern_lock = 0.0;
  // Unsourced share + incompleteness + truncation penalty, clamped.
  double missing_evidence = 0.0;
  double query_relevance = 1.0;
  double target_relevance = 1.0;
  double critical_path_completeness = 1.0;
  // The same value as `degeneracy`.
  double independent_family_support = 1.0;
  // Quarantined (noise) paths / all fiber paths.
  double retrieval_noise = 0.0;
  // Largest fiber max_opposition, clamped to [0,1].
  double material_contradiction = 0.0;
  // Weighted stability score in [0,1].
  double total = 0.0;
  // Lyapunov energy of the assessment; infinite for invalid tables.
  double lyapunov_energy = 1.0;
  // Square root of the Lyapunov state's squared norm.
  double lyapunov_state_norm = 1.0;
  // lyapunov_energy <= goal energy.
  bool lyapunov_goal_reached = false;
  // Relevance, completeness, provenance, material and noise tests pass.
  bool admissible = false;
  // material_contradiction >= material_opposition_min.
  bool unresolved_material_contradiction = false;
  bool semantic_verification_required = true;
  // Admissible, total high enough and goal energy reached.
  bool stable = false;
  bool rerun_required = false;
  bool contestation_expected = false;
  bool abstain = false;
  // Explanations in a fixed order; callers copy the texts verbatim.
  std::vector<std::string> reasons;
};

// Weights of the metrics in `total`. Good weights multiply metrics where
// higher is better, bad weights (material_contradiction, pattern_lock,
// missing_evidence, retrieval_noise) metrics where higher is worse. The
// opposition share `contradiction` takes no part in `total`.
struct StabilityWeights {
  double temporal_consistency = 0.14;
  double path_diversity = 0.08;
  double degeneracy = 0.10;
  double provenance = 0.14;
  double material_contradiction = 0.16;
  double pattern_lock = 0.08;
  double missing_evidence = 0.08;
  double query_relevance = 0.08;
  double target_relevance = 0.06;
  double critical_path_completeness = 0.08;
  double retrieval_noise = 0.08;
};

struct StabilityThresholds {
  // stable needs total >= this.
  double stable_total_min = 0.62;
  // Rerun when total < this.
  double rerun_total_min = 0.48;
  // Contestation when material_contradiction >= this.
  double contestation_material_min = 0.15;
  // Abstain when total < this.
  double abstain_total_min = 0.25;
  // The practical-stability reason when energy > this.
  double practical_energy_max = 0.08;
  // Rerun when energy > this.
  double rerun_energy_max = 0.25;
  // Abstain when energy > this.
  double abstain_energy_max = 0.70;
  // admissible needs query_relevance >= this.
  double query_relevance_min = 0.50;
  // admissible needs target_relevance >= this.
  double target_relevance_min = 0.50;
  // admissible needs critical_path_completeness >= this.
  double completeness_min = 0.50;
  // Unresolved material contradiction at or above this; admissible needs
  // material_contradiction below it.
  double material_opposition_min = 0.15;
  // admissible needs retrieval_noise <= this.
  double noise_max = 0.40;
};

// Weights of the eleven state coordinates in the energy, in index order.
struct LyapunovWeights {
  double temporal_consistency = 0.12;
  double path_diversity = 0.06;
  double independent_family_support = 0.08;
  double provenance = 0.12;
  double contradiction = 0.16;
  double pattern_lock = 0.08;
  double missing_evidence = 0.08;
  double query_relevance = 0.08;
  double target_relevance = 0.06;
  double critical_path_completeness = 0.08;
  double retrieval_noise = 0.08;
};

// Target value of each coordinate, then the trajectory tolerances.
struct LyapunovTargets {
  double temporal_consistency = 0.90;
  double path_diversity = 0.25;
  double independent_family_support = 0.50;
  double provenance = 0.75;
  double contradiction = 0.15;
  double pattern_lock = 0.55;
  double missing_evidence = 0.10;
  double query_relevance = 0.60;
  double target_relevance = 0.60;
  double critical_path_completeness = 0.75;
  double retrieval_noise = 0.10;
  // Energy at or below which a state is at the goal.
  double goal_energy = 0.08;
  // A step is descending when its energy change is below minus this.
  double descent_tolerance = 0.005;
  // A step is diverging when its energy change is above this.
  double increase_tolerance = 0.005;
  // Energy changes larger than this in magnitude count as swings.
  double oscillation_tolerance = 0.002;
  // Coefficient of the per-step sufficient-decrease test.
  double sufficient_decrease_coefficient = 0.02;
  // Trailing samples at the goal required for a satisfied dwell (0 reads 1).
  uint64_t equilibrium_dwell = 2;
  // Carried and normalised to at least 3; nothing reads it.
  uint64_t history_window = 4;
};

// How far each metric falls short of, or exceeds, its target, in [0,1].
struct LyapunovState {
  // temporal_consistency, path_diversity, independent_family_support,
  // provenance, contradiction, pattern_lock, missing_evidence,
  // query_relevance, target_relevance, critical_path_completeness,
  // retrieval_noise.
  std::array<double, 11> coordinates{};
  // Sum of the squared coordinates (0 to 11).
  double squared_norm = 0.0;
};

// One round of a trajectory; the list order is the trajectory order.
struct LyapunovSample {
  // Identity of the round's bundle state.
  uint64_t bundle_hash = 0;
  StabilityAssessment assessment;
};

enum class LyapunovRegime : uint8_t {
  insufficient_history = 0,
  equilibrium = 1,
  descending = 2,
  marginal = 3,
  diverging = 4,
  oscillating = 5,
  limit_cycle = 6,
};

// The regime's name; "insufficient_history" for any value outside the enum.
const char* lyapunov_regime_name(LyapunovRegime regime);

struct LyapunovObservation {
  // Sample index from 0.
  uint64_t iteration = 0;
  uint64_t bundle_hash = 0;
  LyapunovState state;
  double energy = 0.0;
  // Energy minus the previous sample's energy; 0 for the first.
  double delta = 0.0;
  // delta / max(previous energy, 1e-12); 0 for the first.
  double relative_delta = 0.0;
  // delta <= -coefficient * previous squared norm; false for the first.
  bool sufficient_decrease = false;
  LyapunovRegime regime = LyapunovRegime::insufficient_history;
};

struct LyapunovCertificate {
  std::vector<LyapunovObservation> observations;
  // Every mode-adjusted weight finite and > 0.
  bool weights_positive = false;
  // Every state stayed inside the bounded domain.
  bool state_bounded = false;
  // Every energy finite and >= -1e-12.
  bool energy_nonnegative = false;
  // The two quadratic coefficients were computed.
  bool quadratic_bounds_valid = false;
  // No step was diverging.
  bool monotonic_nonincreasing = false;
  // Cleared together with monotonic_nonincreasing by a diverging step.
  bool sufficient_decrease = false;
  // Final energy <= goal energy.
  bool goal_reached = false;
  // Trailing samples at the goal >= the required dwell.
  bool equilibrium_dwell_satisfied = false;
  bool practical_stability_observed = false;
  // Always equal to practical_stability_observed.
  bool convergence_observed = false;
  bool oscillation_detected = false;
  // A bundle hash recurred at a distance of two or more samples.
  bool limit_cycle_detected = false;
  double initial_energy = 0.0;
  double final_energy = 0.0;
  // Smallest and largest adjusted weight / sum of adjusted weights.
  double lower_quadratic_coefficient = 0.0;
  double upper_quadratic_coefficient = 0.0;
  double mean_contraction_ratio = 1.0;
  double worst_contraction_ratio = 1.0;
  // Largest delta of a diverging step.
  double maximum_energy_increase = 0.0;
  uint64_t descending_steps = 0;
  uint64_t marginal_steps = 0;
  uint64_t diverging_steps = 0;
  // Texts in a fixed order; callers copy them verbatim.
  std::vector<std::string> violations;
};

// Stateless; every operation is const and pure, safe from any number of
// threads. Callers pass the weights and targets as configured: each
// operation applies the query mode's adjustments itself.
class LyapunovCritic {
 public:
  // Never fails: an empty bundle or one without assessed support paths
  // gives a fixed early assessment.
  StabilityAssessment assess(const FiberBundle& bundle, QueryMode mode,
                             const StabilityWeights& weights, const StabilityThresholds& thresholds,
                             const LyapunovWeights& lyapunov_weights,
                             const LyapunovTargets& lyapunov_targets) const;

  LyapunovState state(const StabilityAssessment& assessment, QueryMode mode,
                      const LyapunovTargets& targets) const;

  // In [0,1], or positive infinity for invalid weights or an unbounded
  // state.
  double energy(const LyapunovState& state, QueryMode mode, const LyapunovWeights& weights) const;

  // The certificate of a trajectory; an empty list gives the single
  // violation "no Lyapunov samples were provided".
  LyapunovCertificate analyse(const std::vector<LyapunovSample>& samples, QueryMode mode,
                              const LyapunovWeights& weights, const LyapunovTargets& targets) const;
};

// The critic with the default Lyapunov tables.
class StabilityCriticV0 {
 public:
  StabilityAssessment assess(const FiberBundle& bundle, QueryMode mode,
                             const StabilityWeights& weights,
                             const StabilityThresholds& thresholds) const;
};

}  // namespace velora
