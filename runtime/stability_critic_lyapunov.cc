// The Lyapunov view of stability: the bounded state of an assessment, its
// weighted quadratic energy with floors, and the certificate of a trajectory
// of assessments.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "runtime/stability_critic.h"
#include "storage/numeric.h"

namespace velora {

namespace {

// Turns a stability assessment into eleven distances from mode-adjusted goals, folds them into one
// energy, and judges a series of assessments by how that energy moves. `analyse` drives the rest:
// for each sample in order it calls `state`, then `energy`, compares the result with the previous
// observation, and afterwards derives the verdict flags and violations from what it gathered.
// Coordinates are known only by position, so `kExcess`, the named indices, the target and weight
// lists and the value list in `state` must all keep one order. An invalid weight set or state is
// carried as infinite energy instead of an exception.
constexpr size_t kCoordinates = 11;
// Coordinates where higher is worse; the others measure a shortfall.
constexpr std::array<bool, kCoordinates> kExcess = {false, false, false, false, true, true,
                                                    true,  false, false, false, true};
// Positions in the shared coordinate order of the four coordinates that set a floor in `energy`;
// they must move along with that order.
constexpr size_t kContradiction = 4;
constexpr size_t kQueryRelevance = 7;
constexpr size_t kTargetRelevance = 8;
constexpr size_t kRetrievalNoise = 10;

// Slack for rounding at the edges of the bounded domain.
constexpr double kSlack = 1e-12;

using numeric::clamp01;

// The mode's stricter or looser goals: empirical questions demand sourced,
// consistent, relevant and uncontested evidence, theoretical ones breadth
// and accept weaker sourcing.
LyapunovTargets adjusted(LyapunovTargets t, QueryMode mode) {
  // Leaves a goal that is already stricter alone: under the empirical mode a provenance goal of
  // 0.70 becomes 0.85, while 0.90 stays 0.90.
  const auto raise = [](double* target, double floor) {
    if (*target < floor) *target = floor;
  };
  // Tightens a goal where higher is worse, but loosens one that measures a shortfall, which is how
  // the theoretical mode relaxes provenance.
  const auto lower = [](double* target, double ceiling) {
    if (*target > ceiling) *target = ceiling;
  };
  if (mode == QueryMode::empirical) {
    raise(&t.temporal_consistency, 0.95);
    raise(&t.provenance, 0.85);
    raise(&t.query_relevance, 0.70);
    raise(&t.target_relevance, 0.70);
    raise(&t.critical_path_completeness, 0.85);
    lower(&t.contradiction, 0.10);
    lower(&t.missing_evidence, 0.05);
    lower(&t.retrieval_noise, 0.05);
  } else if (mode == QueryMode::theoretical) {
    raise(&t.path_diversity, 0.35);
    raise(&t.independent_family_support, 0.50);
    lower(&t.provenance, 0.60);
  }
  // With a dwell of 0 the test `dwell >= t.equilibrium_dwell` in `analyse` would pass even when
  // the last sample missed the goal.
  if (t.equilibrium_dwell == 0) t.equilibrium_dwell = 1;
  if (t.history_window < 3) t.history_window = 3;
  return t;
}

std::array<double, kCoordinates> target_values(const LyapunovTargets& t) {
  return {t.temporal_consistency,
          t.path_diversity,
          t.independent_family_support,
          t.provenance,
          t.contradiction,
          t.pattern_lock,
          t.missing_evidence,
          t.query_relevance,
          t.target_relevance,
          t.critical_path_completeness,
          t.retrieval_noise};
}

std::vector<double> weight_values(const LyapunovWeights& w) {
  return {w.temporal_consistency,
          w.path_diversity,
          w.independent_family_support,
          w.provenance,
          w.contradiction,
          w.pattern_lock,
          w.missing_evidence,
          w.query_relevance,
          w.target_relevance,
          w.critical_path_completeness,
          w.retrieval_noise};
}

// The weights in index order with the mode's extra emphasis added.
std::vector<double> adjusted_weight_values(const LyapunovWeights& weights, QueryMode mode) {
  std::vector<double> w = weight_values(weights);
  if (mode == QueryMode::empirical) {
    // Indices 0, 3, 4 and 9 are temporal consistency, provenance, contradiction and critical path
    // completeness. The sum grows by 0.20 and is not rescaled here, because `energy` and `analyse`
    // divide by the sum themselves.
    w[0] += 0.04;
    w[3] += 0.06;
    w[4] += 0.06;
    w[9] += 0.04;
  } else if (mode == QueryMode::theoretical) {
    // Path diversity and query relevance gain weight.
    w[1] += 0.04;
    w[7] += 0.03;
  }
  return w;
}

// Runs on the weights after the mode's additions. Zero is refused as well as negative, NaN and
// infinite values, so that each coordinate contributes to the energy.
bool positive_weights(const std::vector<double>& weights) {
  for (double w : weights) {
    if (!std::isfinite(w) || !(w > 0.0)) return false;
  }
  return true;
}

// `state` already clamps its coordinates, so this matters for a state that was built elsewhere and
// handed to `energy`. The 11.0 is the largest squared norm of eleven coordinates of at most 1 and
// has to follow `kCoordinates`.
bool bounded(const LyapunovState& state) {
  for (double c : state.coordinates) {
    if (!std::isfinite(c) || c < -kSlack || c > 1.0 + kSlack) return false;
  }
  const double n = state.squared_norm;
  return std::isfinite(n) && n >= -kSlack && n <= 11.0 + kSlack;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a case; a value
// outside the enumeration ends up as "insufficient_history".
const char* lyapunov_regime_name(LyapunovRegime regime) {
  switch (regime) {
    case LyapunovRegime::equilibrium:
      return "equilibrium";
    case LyapunovRegime::descending:
      return "descending";
    case LyapunovRegime::marginal:
      return "marginal";
    case LyapunovRegime::diverging:
      return "diverging";
    case LyapunovRegime::oscillating:
      return "oscillating";
    case LyapunovRegime::limit_cycle:
      return "limit_cycle";
    case LyapunovRegime::insufficient_history:
      break;
  }
  return "insufficient_history";
}

// Each coordinate is the distance from the goal as a share of the largest possible distance, 0
// when the goal is met and 1 at worst. A shortfall of 0.68 against a goal of 0.85 gives 0.17 /
// 0.85 = 0.2; an excess of 0.55 over a goal of 0.10 gives 0.45 / 0.90 = 0.5.
LyapunovState LyapunovCritic::state(const StabilityAssessment& a, QueryMode mode,
                                    const LyapunovTargets& targets) const {
  // The material contradiction, once there is any, speaks for the whole
  // opposition: a strong opposing path matters more than the share.
  const double contradiction =
      a.material_contradiction > 0.0 ? a.material_contradiction : a.contradiction;
  const std::array<double, kCoordinates> values = {a.temporal_consistency,
                                                   a.path_diversity,
                                                   a.independent_family_support,
                                                   a.provenance,
                                                   contradiction,
                                                   a.pattern_lock,
                                                   a.missing_evidence,
                                                   a.query_relevance,
                                                   a.target_relevance,
                                                   a.critical_path_completeness,
                                                   a.retrieval_noise};
  const std::array<double, kCoordinates> goal = target_values(adjusted(targets, mode));

  LyapunovState s;
  for (size_t i = 0; i < kCoordinates; ++i) {
    const double v = values[i];
    const double t = goal[i];
    // Starts at the worst value, so a NaN or infinite measurement or goal counts as fully missed.
    double c = 1.0;
    if (kExcess[i]) {
      if (std::isfinite(v) && std::isfinite(t)) {
        // The lower bound on the divisor avoids a division by zero when the goal is 1.
        c = v <= t ? 0.0 : clamp01((v - t) / std::max(1.0 - t, 1e-12));
      }
    } else if (std::isfinite(v) && std::isfinite(t) && t > 1e-12) {
      // A value above its goal gives a negative quotient that is clamped to 0, so a surplus here
      // cannot offset a shortfall elsewhere.
      c = clamp01((t - v) / t);
    }
    s.coordinates[i] = c;
  }
  // This sum is unweighted; `analyse` uses it to scale the decrease it asks of the next step.
  s.squared_norm = 0.0;
  for (double c : s.coordinates) s.squared_norm += c * c;
  return s;
}

// Takes the weighted mean of the squared coordinates, lifts it to the highest floor that applies
// and caps it at 1. Infinity marks unusable weights or an unbounded state, and `analyse` turns it
// into a failed `energy_nonnegative`.
double LyapunovCritic::energy(const LyapunovState& state, QueryMode mode,
                              const LyapunovWeights& weights) const {
  const std::vector<double> w = adjusted_weight_values(weights, mode);
  if (!positive_weights(w) || !bounded(state)) return std::numeric_limits<double>::infinity();

  double weighted = 0.0;
  double weight_sum = 0.0;
  for (size_t i = 0; i < kCoordinates; ++i) {
    const double c = state.coordinates[i];
    weighted += w[i] * (c * c);
    weight_sum += w[i];
  }
  // Dividing by the sum means the weights need not add up to 1.
  double e = weighted / std::max(weight_sum, 1e-12);

  // Floors: contradiction, noise and irrelevance each keep the energy away
  // from the goal however good the other coordinates are.
  const std::array<double, kCoordinates>& c = state.coordinates;
  bool floored = false;
  if (c[kContradiction] > 0.0) {
    // The floor starts just above 0.35 and reaches 0.95. A coordinate of 0.5 holds the energy at
    // 0.65 or more, even if the other ten are 0.
    e = std::max(e, 0.35 + 0.6 * c[kContradiction]);
    floored = true;
  }
  if (c[kRetrievalNoise] > 0.0) {
    // Runs from just above 0.15 up to 0.50, so noise alone weighs less than contradiction.
    e = std::max(e, 0.15 + 0.35 * c[kRetrievalNoise]);
    floored = true;
  }
  // A coordinate above 0.5 means the relevance is under half its goal, for example below 0.35
  // against a goal of 0.70.
  if (c[kQueryRelevance] > 0.5 || c[kTargetRelevance] > 0.5) {
    e = std::max(e, 0.45);
    floored = true;
  }
  if (!floored) e = std::max(e, 0.0);
  return std::min(1.0, e);
}

// Samples must come oldest first, since each is compared with the one before it and the dwell is
// counted at the end of the series.
LyapunovCertificate LyapunovCritic::analyse(const std::vector<LyapunovSample>& samples,
                                            QueryMode mode, const LyapunovWeights& weights,
                                            const LyapunovTargets& targets) const {
  LyapunovCertificate cert;
  const std::vector<double> w = adjusted_weight_values(weights, mode);
  // Only the thresholds are read from this copy. `state` receives the unadjusted targets and
  // adjusts them itself.
  const LyapunovTargets t = adjusted(targets, mode);
  cert.weights_positive = positive_weights(w);
  if (cert.weights_positive) {
    double sum = 0.0;
    double smallest = w[0];
    double largest = w[0];
    for (double x : w) {
      sum += x;
      smallest = std::min(smallest, x);
      largest = std::max(largest, x);
    }
    // Times the squared norm, these two ratios bracket the weighted mean in `energy` from below
    // and above, before floors are applied.
    cert.lower_quadratic_coefficient = smallest / sum;
    cert.upper_quadratic_coefficient = largest / sum;
    cert.quadratic_bounds_valid = true;
  }

  // The code after the loop calls `observations.back()`, which needs at least one sample.
  if (samples.empty()) {
    cert.violations.emplace_back("no Lyapunov samples were provided");
    return cert;
  }

  // These flags start true and the loop can only clear them. `energy_nonnegative` starts from the
  // weights because bad weights make each energy infinite.
  cert.state_bounded = true;
  cert.monotonic_nonincreasing = true;
  cert.sufficient_decrease = true;
  cert.energy_nonnegative = cert.weights_positive;
  // Bundle hash -> index of the first sample that carried it.
  std::map<uint64_t, size_t> first_seen;
  std::vector<double> deltas;
  std::vector<double> contraction_ratios;
  uint64_t dwell = 0;

  for (size_t i = 0; i < samples.size(); ++i) {
    const LyapunovSample& sample = samples[i];
    LyapunovObservation obs;
    obs.iteration = i;
    obs.bundle_hash = sample.bundle_hash;
    obs.state = state(sample.assessment, mode, targets);
    obs.energy = energy(obs.state, mode, weights);
    cert.state_bounded = cert.state_bounded && bounded(obs.state);
    cert.energy_nonnegative =
        cert.energy_nonnegative && std::isfinite(obs.energy) && obs.energy >= -kSlack;

    // A state revisited after a detour is a cycle; the same state twice in a
    // row is only a round that changed nothing.
    const auto seen = first_seen.find(sample.bundle_hash);
    if (seen == first_seen.end()) {
      first_seen.emplace(sample.bundle_hash, i);
    } else if (seen->second + 1 < i) {
      // For hashes A, B, A the third sample finds A at index 0, and 0 + 1 < 2 sets the flag; for
      // A, A the test 0 + 1 < 1 fails.
      cert.limit_cycle_detected = true;
    }

    const bool at_goal = obs.energy <= t.goal_energy;
    if (i == 0) {
      cert.initial_energy = obs.energy;
      obs.regime = at_goal ? LyapunovRegime::equilibrium : LyapunovRegime::insufficient_history;
    } else {
      // Points into `cert.observations`, so it must not be used after the `push_back` below, which
      // may reallocate.
      const LyapunovObservation& prev = cert.observations.back();
      obs.delta = obs.energy - prev.energy;
      obs.relative_delta = obs.delta / std::max(prev.energy, 1e-12);
      // The drop required grows with the distance from the goal: a coefficient of 0.05 and a
      // previous squared norm of 2 ask for a delta of -0.1 or lower.
      obs.sufficient_decrease =
          obs.delta <= -t.sufficient_decrease_coefficient * prev.state.squared_norm;
      deltas.push_back(obs.delta);
      // Steps that start at the goal are left out, since tiny energies there would give large
      // ratios that say little about convergence.
      if (prev.energy > 1e-12 && prev.energy > t.goal_energy) {
        contraction_ratios.push_back(obs.energy / prev.energy);
      }
      // The order of the tests matters: a rise beyond the tolerance is diverging even if the
      // sample is still at the goal, and a drop that lands at the goal is equilibrium, not a
      // descending step.
      if (obs.delta > t.increase_tolerance) {
        obs.regime = LyapunovRegime::diverging;
        ++cert.diverging_steps;
        cert.monotonic_nonincreasing = false;
        cert.sufficient_decrease = false;
        cert.maximum_energy_increase = std::max(cert.maximum_energy_increase, obs.delta);
      } else if (at_goal) {
        obs.regime = LyapunovRegime::equilibrium;
      } else if (obs.delta < -t.descent_tolerance) {
        obs.regime = LyapunovRegime::descending;
        ++cert.descending_steps;
      } else {
        // Two infinite energies in a row give a NaN delta, which fails the comparisons above and
        // ends here.
        obs.regime = LyapunovRegime::marginal;
        ++cert.marginal_steps;
      }
    }
    // Leaving the goal resets the count, so after the loop it is the length of the run at the goal
    // that ends with the last sample.
    dwell = at_goal ? dwell + 1 : 0;
    cert.observations.push_back(obs);
  }

  if (deltas.size() >= 3) {
    uint64_t sign_flips = 0;
    for (size_t k = 1; k < deltas.size(); ++k) {
      const double a = deltas[k - 1];
      const double b = deltas[k];
      if (std::fabs(a) > t.oscillation_tolerance && std::fabs(b) > t.oscillation_tolerance &&
          ((a < 0.0 && b > 0.0) || (a > 0.0 && b < 0.0))) {
        ++sign_flips;
      }
    }
    // One flip is a single turn; two make a swing. Deltas of -0.2, +0.1, -0.2 flip twice if the
    // tolerance is below 0.1.
    cert.oscillation_detected = sign_flips > 1;
  }

  cert.final_energy = cert.observations.back().energy;
  cert.goal_reached = cert.final_energy <= t.goal_energy;
  cert.equilibrium_dwell_satisfied = dwell >= t.equilibrium_dwell;
  // One rise beyond the tolerance anywhere in the series withholds this, even if the energy later
  // settles. `CompleteTamselRuntime::reason` needs it to keep a resolved status.
  cert.practical_stability_observed = cert.weights_positive && cert.state_bounded &&
                                      cert.energy_nonnegative && cert.monotonic_nonincreasing &&
                                      cert.goal_reached && cert.equilibrium_dwell_satisfied &&
                                      !cert.oscillation_detected && !cert.limit_cycle_detected;
  cert.convergence_observed = cert.practical_stability_observed;
  // Energies 0.8, 0.4, 0.3 with a goal below 0.4 give ratios 0.5 and 0.75, so a mean of 0.625 and
  // a worst of 0.75.
  if (!contraction_ratios.empty()) {
    double sum = 0.0;
    double worst = contraction_ratios[0];
    for (double r : contraction_ratios) {
      sum += r;
      if (r > worst) worst = r;
    }
    cert.mean_contraction_ratio = sum / static_cast<double>(contraction_ratios.size());
    cert.worst_contraction_ratio = worst;
  }

  // A cycle takes precedence over an oscillation. Only the label of the last observation is
  // replaced; the step counters keep what the loop counted.
  if (cert.limit_cycle_detected) {
    cert.observations.back().regime = LyapunovRegime::limit_cycle;
    cert.violations.emplace_back("bundle hash entered a limit cycle");
  } else if (cert.oscillation_detected) {
    cert.observations.back().regime = LyapunovRegime::oscillating;
    cert.violations.emplace_back("Lyapunov energy oscillated");
  }
  // The remaining violations are independent and can appear together; bad weights, for instance,
  // also report an invalid energy. The runtime copies these texts into its residual uncertainty.
  if (!cert.weights_positive) {
    cert.violations.emplace_back("Lyapunov weights must be finite and positive");
  }
  if (!cert.state_bounded)
    cert.violations.emplace_back("Lyapunov state escaped the bounded domain");
  if (!cert.energy_nonnegative) cert.violations.emplace_back("Lyapunov energy is invalid");
  if (!cert.monotonic_nonincreasing) cert.violations.emplace_back("Lyapunov energy increased");
  return cert;
}

}  // namespace velora
