// Assessing the stability of one fiber bundle: gathering the assessed
// support and opposition paths, the metrics, the weighted total, the
// Lyapunov fields, the flags and the reasons.
#include "runtime/stability_critic.h"
#include "storage/numeric.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora {

namespace {

// Each of these two texts is the sole reason of one early return in assess(), which leaves before
// add_reasons() runs.
constexpr char kNoFibers[] = "no causal fibers were produced";
constexpr char kNoSupport[] = "no support-eligible evidence groups remain";

using numeric::clamp01;

// The path of `fiber` that represents `group`: the first one carrying the
// group's representative fingerprint, or null when none does.
const FiberPath* representative_path(const TargetFiber& fiber,
                                     const EvidenceCorrelationGroup& group) {
  // The result points into fiber.paths, so it is valid only while the bundle stays alive and
  // unchanged.
  for (const FiberPath& path : fiber.paths) {
    if (path.fingerprint == group.representative) return &path;
  }
  return nullptr;
}

// What the critic reads from the bundle before it computes any metric.
struct Gathered {
  // Both maxima start at zero and are raised only by a greater value, so negative and NaN inputs
  // leave them alone.
  double largest_degeneracy = 0.0;
  double largest_opposition = 0.0;
  uint64_t fiber_paths = 0;
  uint64_t noise_paths = 0;
  // Over the assessed support paths of the whole bundle.
  uint64_t support_paths = 0;
  // A subset of support_paths, which keeps the unsourced share in assess() at or below 1.
  uint64_t unsourced_paths = 0;
  double temporal_sum = 0.0;
  double provenance_sum = 0.0;
  double query_sum = 0.0;
  double target_sum = 0.0;
  double completeness_sum = 0.0;
  // One score per assessed support path, the input of pattern_lock().
  std::vector<double> scores;
  // Over the fibers that have an assessed support path.
  uint64_t supported_fibers = 0;
  // These two sums take one value per fiber and are divided by supported_fibers, so a fiber with
  // ten support paths weighs no more than a fiber with one.
  double diversity_sum = 0.0;
  double opposition_share_sum = 0.0;
};

// Walks the correlation groups rather than the paths, so correlated paths count once: a group of
// five adds at most its representative to the sums. Only the path and noise counts cover
// everything in the fiber.
Gathered gather(const FiberBundle& bundle) {
  Gathered g;
  for (const TargetFiber& fiber : bundle.targets) {
    if (fiber.degeneracy > g.largest_degeneracy) g.largest_degeneracy = fiber.degeneracy;
    if (fiber.max_opposition > g.largest_opposition) g.largest_opposition = fiber.max_opposition;
    g.fiber_paths += fiber.paths.size();
    g.noise_paths += fiber.noise_path_count;

    uint64_t fiber_support = 0;
    uint64_t fiber_opposition = 0;
    for (const EvidenceCorrelationGroup& group : fiber.correlation_groups) {
      const FiberPath* path = representative_path(fiber, group);
      // A group without a representative path counts as neither support nor opposition.
      if (path == nullptr) continue;
      // The group's role and the path's own eligibility must both hold; a support group whose
      // representative is not eligible adds nothing.
      if (group.role == FiberPathRole::support && path->support_eligible) {
        g.temporal_sum += path->temporal_consistency;
        g.provenance_sum += path->provenance;
        g.query_sum += path->query_relevance;
        g.target_sum += path->target_relevance;
        g.completeness_sum += path->critical_path_completeness;
        g.scores.push_back(path->score);
        ++g.support_paths;
        ++fiber_support;
        if (path->evidence_families.empty()) ++g.unsourced_paths;
      } else if (group.role == FiberPathRole::opposition && path->opposition_eligible) {
        ++fiber_opposition;
      }
    }
    // Guards the division and leaves out fibers that have opposition only; those still count
    // through largest_opposition. Three support groups and one opposing group give a share of 1 /
    // 4 = 0.25.
    if (fiber_support > 0) {
      g.diversity_sum += fiber.path_diversity;
      g.opposition_share_sum += static_cast<double>(fiber_opposition) /
                                static_cast<double>(fiber_support + fiber_opposition);
      ++g.supported_fibers;
    }
  }
  return g;
}

// How strongly the assessed support leans on one dominant, low-entropy set
// of scores without independent families to back it.
double pattern_lock(const std::vector<double>& scores, double degeneracy) {
  // The result adds three parts worth up to 0.45, 0.35 and 0.2. A single positive score with
  // degeneracy 0.5 gives 0.45 + 0.35 + 0.1 = 0.9, while two equal positive scores with degeneracy
  // 1 give 0.225 + 0 + 0.067, about 0.29.
  double sum = 0.0;
  double largest = scores.empty() ? 0.0 : scores[0];
  double positive_sum = 0.0;
  for (double s : scores) {
    sum += s;
    if (s > largest) largest = s;
    if (s > 0.0) positive_sum += s;
  }
  // Without a positive sum there is no share to compute, so the part takes its full 0.45.
  const double dominance = sum > 0.0 ? 0.45 * (largest / sum) : 0.45;

  // The full part stands for fewer than two scores, where log(1) = 0 would be the divisor below,
  // and when no score is positive.
  double entropy = 0.35;
  if (scores.size() >= 2 && positive_sum > 0.0) {
    double h = 0.0;
    for (double s : scores) {
      // Skips zero, negative and NaN scores, whose logarithm would spoil the entropy.
      if (!(s > 0.0)) continue;
      const double p = s / positive_sum;
      h -= p * std::log(p);
    }
    // Divides by the logarithm of the count of all scores, skipped ones included. Scores 1, 1, 0,
    // 0 give ln 2 / ln 4 = 0.5 and so 0.175, not the 0 that two equal scores alone would give.
    entropy = 0.35 * (1.0 - clamp01(h / std::log(static_cast<double>(scores.size()))));
  }

  double gain = 0.0;
  // A saturating curve: degeneracy 0.5 gives 0.5 and 1.0 gives 2/3. As assess() passes a clamped
  // degeneracy, the last part never drops below about 0.067.
  if (degeneracy != 0.0) gain = std::fmin(1.0, degeneracy / (degeneracy + 0.5));
  return clamp01(dominance + entropy + 0.2 * (1.0 - gain));
}

// The mode's shift of emphasis: empirical questions weigh sourcing and
// consistency more, theoretical ones breadth and relevance.
StabilityWeights mode_weights(StabilityWeights w, QueryMode mode) {
  // `w` is a copy, so the configured table stays as it was. The additions need no rescaling here
  // because weighted_total() divides by the adjusted sums; other modes pass through unchanged.
  if (mode == QueryMode::empirical) {
    w.temporal_consistency += 0.04;
    w.provenance += 0.06;
    w.material_contradiction += 0.06;
    w.critical_path_completeness += 0.04;
  } else if (mode == QueryMode::theoretical) {
    w.path_diversity += 0.04;
    w.query_relevance += 0.03;
  }
  return w;
}

double weighted_total(const StabilityAssessment& a, const StabilityWeights& configured,
                      QueryMode mode) {
  const StabilityWeights w = mode_weights(configured, mode);
  // Must list the same weights as the numerator below, or `good` stops being a weighted mean. The
  // default table sums to 0.68, and to 0.82 in empirical mode.
  const double good_weight = w.temporal_consistency + w.path_diversity + w.degeneracy +
                             w.provenance + w.query_relevance + w.target_relevance +
                             w.critical_path_completeness;
  // The floor of 1e-12 turns an all-zero weight table into 0 instead of 0 / 0.
  const double good =
      (w.temporal_consistency * a.temporal_consistency + w.path_diversity * a.path_diversity +
       w.degeneracy * a.degeneracy + w.provenance * a.provenance +
       w.query_relevance * a.query_relevance + w.target_relevance * a.target_relevance +
       w.critical_path_completeness * a.critical_path_completeness) /
      std::fmax(good_weight, 1e-12);
  const double bad_weight =
      w.material_contradiction + w.pattern_lock + w.missing_evidence + w.retrieval_noise;
  const double bad =
      (w.material_contradiction * a.material_contradiction + w.pattern_lock * a.pattern_lock +
       w.missing_evidence * a.missing_evidence + w.retrieval_noise * a.retrieval_noise) /
      std::fmax(bad_weight, 1e-12);
  // With good = 0.8 and bad = 0.1 the total is 0.576 + 0.252 = 0.828.
  return clamp01(0.72 * good + 0.28 * (1.0 - bad));
}

void set_flags(const FiberBundle& bundle, const StabilityThresholds& t, StabilityAssessment* a) {
  // Reads the metrics, the total, the energy and the goal flag, so assess() must fill all of them
  // first.
  const double m = a->material_contradiction;
  a->unresolved_material_contradiction = m >= t.material_opposition_min;
  // The provenance floor of 0.25 is fixed here and does not come from the thresholds.
  a->admissible = a->query_relevance >= t.query_relevance_min &&
                  a->target_relevance >= t.target_relevance_min &&
                  a->critical_path_completeness >= t.completeness_min && a->provenance >= 0.25 &&
                  m < t.material_opposition_min && a->retrieval_noise <= t.noise_max;
  a->semantic_verification_required = true;
  a->stable = a->admissible && a->total >= t.stable_total_min && a->lyapunov_goal_reached;
  // Stricter than admissibility: with the default thresholds a noise share of 0.2 is still
  // admissible but asks for a rerun, because the limit here is 0.1.
  a->rerun_required = !a->admissible || a->total < t.rerun_total_min ||
                      a->lyapunov_energy > t.rerun_energy_max || a->pattern_lock > 0.7 ||
                      a->missing_evidence > 0.25 || a->retrieval_noise > 0.1;
  // More than one target is enough by itself, even when nothing opposes any of them.
  a->contestation_expected = m >= t.contestation_material_min || a->contradiction > 0.0 ||
                             a->pattern_lock > 0.55 || bundle.targets.size() > 1;
  // The 0.25 floors are fixed and strict, so exactly 0.25 does not abstain. Provenance of 0.2 sets
  // both this flag and rerun_required, since it also fails admissibility.
  a->abstain = a->total < t.abstain_total_min || a->lyapunov_energy > t.abstain_energy_max ||
               a->provenance < 0.25 || a->temporal_consistency < 0.25 ||
               a->query_relevance < 0.25 || a->target_relevance < 0.25;
}

void add_reasons(const StabilityThresholds& t, StabilityAssessment* a) {
  std::vector<std::string>& r = a->reasons;
  if (a->path_diversity < 0.25) r.emplace_back("relevant independent route diversity is low");
  if (a->independent_family_support < 0.5) {
    r.emplace_back("independent evidence-family support is weak");
  }
  if (a->material_contradiction > 0.0) {
    r.emplace_back("material contradictory evidence is present");
  }
  // Uses the flag from set_flags(), which must run before this. With the default limit of 0.15, a
  // material contradiction of 0.1 gives only the reason above, and 0.2 gives both.
  if (a->unresolved_material_contradiction) {
    r.emplace_back("unresolved material contradiction blocks resolution");
  }
  if (a->pattern_lock > 0.55) r.emplace_back("the bundle shows premature pattern lock");
  if (a->missing_evidence > 0.0) {
    r.emplace_back("the evidence chain is incomplete or under-sourced");
  }
  if (a->retrieval_noise > 0.0) r.emplace_back("irrelevant retrieval paths were quarantined");
  // Compares with the threshold table, not with the goal_energy behind lyapunov_goal_reached; the
  // two agree by default at 0.08 but can be configured apart.
  if (a->lyapunov_energy > t.practical_energy_max) {
    r.emplace_back("Lyapunov energy remains outside the practical stability set");
  }
}

}  // namespace

StabilityAssessment LyapunovCritic::assess(const FiberBundle& bundle, QueryMode mode,
                                           const StabilityWeights& weights,
                                           const StabilityThresholds& thresholds,
                                           const LyapunovWeights& lyapunov_weights,
                                           const LyapunovTargets& lyapunov_targets) const {
  StabilityAssessment a;
  if (bundle.targets.empty()) {
    // The relevance, completeness and family support fields default to 1.0, so they must be
    // cleared here or an empty bundle would look well supported. The energy and state norm keep
    // their default of 1.0.
    a.missing_evidence = 1.0;
    a.query_relevance = 0.0;
    a.target_relevance = 0.0;
    a.critical_path_completeness = 0.0;
    a.independent_family_support = 0.0;
    a.rerun_required = true;
    a.abstain = true;
    a.reasons.emplace_back(kNoFibers);
    return a;
  }

  const Gathered g = gather(bundle);
  // Computed before the support check because the early return below reports it too.
  const double noise_share =
      g.fiber_paths == 0 ? 0.0
                         : static_cast<double>(g.noise_paths) / static_cast<double>(g.fiber_paths);

  if (g.support_paths == 0) {
    // Nothing supports any target, so no metric but noise and opposition
    // means anything; the run must widen its search or abstain.
    a.query_relevance = 0.0;
    a.target_relevance = 0.0;
    a.critical_path_completeness = 0.0;
    a.independent_family_support = 0.0;
    a.missing_evidence = 1.0;
    a.retrieval_noise = noise_share;
    a.material_contradiction = g.largest_opposition;
    a.lyapunov_energy = 1.0;
    a.lyapunov_state_norm = 1.0;
    a.rerun_required = true;
    a.abstain = true;
    a.reasons.emplace_back(kNoSupport);
    return a;
  }

  // Both divisors are at least 1 here: support_paths is not zero, and a fiber that adds a support
  // path also raises supported_fibers.
  const double n = static_cast<double>(g.support_paths);
  const double f = static_cast<double>(g.supported_fibers);
  a.temporal_consistency = clamp01(g.temporal_sum / n);
  a.provenance = clamp01(g.provenance_sum / n);
  a.query_relevance = clamp01(g.query_sum / n);
  a.target_relevance = clamp01(g.target_sum / n);
  a.critical_path_completeness = clamp01(g.completeness_sum / n);
  a.degeneracy = clamp01(g.largest_degeneracy);
  a.independent_family_support = a.degeneracy;
  a.material_contradiction = clamp01(g.largest_opposition);
  a.path_diversity = clamp01(g.diversity_sum / f);
  a.contradiction = clamp01(g.opposition_share_sum / f);
  a.retrieval_noise = std::fmin(1.0, noise_share);
  // Needs critical_path_completeness from above. One unsourced path in four, completeness 0.9 and
  // a truncated bundle give 0.25 + 0.1 + 0.2 = 0.55.
  a.missing_evidence =
      clamp01(static_cast<double>(g.unsourced_paths) / n + (1.0 - a.critical_path_completeness) +
              (bundle.truncated ? 0.2 : 0.0));
  a.pattern_lock = pattern_lock(g.scores, a.degeneracy);

  // Reads the metrics set above, pattern_lock and missing_evidence included, so it has to follow
  // them.
  a.total = weighted_total(a, weights, mode);

  // The state is derived from the finished metrics, and both the norm and the energy come from
  // that one state.
  const LyapunovState s = state(a, mode, lyapunov_targets);
  a.lyapunov_state_norm = std::sqrt(s.squared_norm);
  a.lyapunov_energy = energy(s, mode, lyapunov_weights);
  a.lyapunov_goal_reached = a.lyapunov_energy <= lyapunov_targets.goal_energy;

  set_flags(bundle, thresholds, &a);
  add_reasons(thresholds, &a);
  return a;
}

StabilityAssessment StabilityCriticV0::assess(const FiberBundle& bundle, QueryMode mode,
                                              const StabilityWeights& weights,
                                              const StabilityThresholds& thresholds) const {
  return LyapunovCritic().assess(bundle, mode, weights, thresholds, LyapunovWeights(),
                                 LyapunovTargets());
}

}  // namespace velora
