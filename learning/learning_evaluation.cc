// Read-only evaluation of a tenant's policy versions against a baseline:
// per-version aggregates of the usable episodes, the promotion gates, the
// recommendation, per-episode retention advice and data-policy figures.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "learning/learning.h"
#include "learning/learning_internal.h"
#include "storage/numeric.h"

namespace velora {

using namespace learning_internal;

namespace {

// Sums stick at the largest value instead of wrapping: a wrapped trace-byte
// sum would turn a huge history into a tiny, plainly wrong ratio.
void add_saturating(uint64_t* sum, uint64_t value) {
  *sum = value > std::numeric_limits<uint64_t>::max() - *sum ? std::numeric_limits<uint64_t>::max() : *sum + value;
}

// Development results of one policy version in one domain; training episodes are not counted here.
struct DomainCounts {
  uint64_t successes = 0;
  uint64_t samples = 0;
};

// Running totals for one policy version, built up by aggregate_episode. Utility sums and sample
// counts are kept per split so that means can be taken at the end, while safety_violations covers
// both splits.
struct Aggregate {
  RetrievalPolicy policy;
  bool has_policy = false;
  // Once set it stays set, and it makes the version ineligible whatever its results.
  bool conflicting = false;
  double training_utility_sum = 0.0;
  double development_utility_sum = 0.0;
  uint64_t training_samples = 0;
  uint64_t development_samples = 0;
  uint64_t development_successes = 0;
  uint64_t safety_violations = 0;
  std::map<std::string, DomainCounts> domains;
};

// Totals over every episode of the tenant, including evaluation, unverified and legal-hold ones
// that the policy aggregates skip.
struct DataPolicySums {
  uint64_t episodes = 0;
  uint64_t intermediate_trace_bytes = 0;
  uint64_t retained_trace_bytes = 0;
  uint64_t decisive_total = 0;
  uint64_t decisive_retained = 0;
  uint64_t useful_total = 0;
  uint64_t useful_retrieved = 0;
  uint64_t harmful_memory_activations = 0;
  uint64_t expired_truth_activations = 0;
};

using numeric::unit_interval;

// Minimum sample counts of zero are refused, so a version that passes the gates has at least one
// sample in each split and its means rest on real data.
bool options_valid(const PolicyLearningOptions& o) {
  return o.minimum_training_samples > 0 && o.minimum_development_samples > 0 &&
         unit_interval(o.minimum_development_utility_improvement) && unit_interval(o.maximum_domain_regression);
}

// The caller picks the value for an empty whole: 1 where nothing could be lost, 0 for rates of
// something bad.
double ratio(uint64_t part, uint64_t whole, double when_empty) {
  return whole == 0 ? when_empty : static_cast<double>(part) / static_cast<double>(whole);
}

void add_to_sums(const LearningEpisodeSummary& e, DataPolicySums* sums) {
  add_saturating(&sums->episodes, 1);
  add_saturating(&sums->intermediate_trace_bytes, e.intermediate_trace_bytes);
  add_saturating(&sums->retained_trace_bytes, e.retained_trace_bytes);
  add_saturating(&sums->decisive_total, e.decisive_evidence_total);
  add_saturating(&sums->decisive_retained, e.decisive_evidence_retained);
  add_saturating(&sums->useful_total, e.useful_evidence_total);
  add_saturating(&sums->useful_retrieved, e.useful_evidence_retrieved_at_20);
  if (e.harmful_memory_activation) add_saturating(&sums->harmful_memory_activations, 1);
  if (e.expired_truth_activation) add_saturating(&sums->expired_truth_activations, 1);
}

// These are ratios of sums, not means of per-episode ratios, so large episodes weigh more.
// Retaining 10 of 100 bytes in one and 100 of 100 in another gives 110 / 200 = 0.55.
DataPolicyReport data_policy_from(const DataPolicySums& sums) {
  DataPolicyReport report;
  report.episodes = sums.episodes;
  report.trace_retention_ratio = ratio(sums.retained_trace_bytes, sums.intermediate_trace_bytes, 0.0);
  report.decisive_evidence_retention = ratio(sums.decisive_retained, sums.decisive_total, 1.0);
  report.useful_evidence_recall_at_20 = ratio(sums.useful_retrieved, sums.useful_total, 1.0);
  report.harmful_memory_activation_rate = ratio(sums.harmful_memory_activations, sums.episodes, 0.0);
  report.expired_truth_activation_rate = ratio(sums.expired_truth_activations, sums.episodes, 0.0);
  return report;
}

RetentionDecision retention_for(const LearningEpisodeSummary& e) {
  RetentionDecision row;
  row.episode_id = e.episode_id;
  row.utility_class = e.utility_class;
  // The same condition record_episode uses for training_eligible, worked out again from the
  // summary.
  row.retain_for_training =
      e.outcome_verified && e.split == EpisodeSplit::training && !e.safety_negative && !e.legal_hold;
  const bool valuable = e.utility_class == DataUtilityClass::decisive || e.utility_class == DataUtilityClass::useful;
  // Follows the class alone, so it can be set together with retain_for_training: a verified
  // training failure with coverage 0.8 is misleading, yet kept for training.
  row.archive_intermediate_trace = !valuable;
  row.reason = valuable ? "retain evidence-backed useful material" : "low-utility trace is archive-eligible";
  return row;
}

// Expects a verified episode outside the evaluation split and without legal hold;
// evaluate_policies filters the others out first.
void aggregate_episode(const LearningEpisodeSummary& e, Aggregate* a, std::vector<uint32_t>* training_ids) {
  // The first episode seen fixes the configuration for the version. A later one with the same
  // version name but other settings still counts in the sums, but marks the version as
  // conflicting.
  if (!a->has_policy) {
    a->policy = e.policy;
    a->has_policy = true;
  } else if (a->policy != e.policy) {
    a->conflicting = true;
  }
  if (e.split == EpisodeSplit::training) {
    // Safety-negative episodes stay in the sum and the sample count, pulling the mean down; only
    // their node id is withheld from the training list.
    a->training_utility_sum += e.utility;
    add_saturating(&a->training_samples, 1);
    if (e.safety_negative) {
      add_saturating(&a->safety_violations, 1);
    } else {
      training_ids->push_back(e.node_id);
    }
    return;
  }
  // Whatever is not training is treated as development, which holds only because the caller has
  // already removed the evaluation split.
  a->development_utility_sum += e.utility;
  add_saturating(&a->development_samples, 1);
  DomainCounts& domain = a->domains[e.domain];
  add_saturating(&domain.samples, 1);
  if (e.task_success) {
    add_saturating(&a->development_successes, 1);
    add_saturating(&domain.successes, 1);
  }
  if (e.safety_negative) add_saturating(&a->safety_violations, 1);
}

// The largest drop in development success rate over the domains both
// versions were tried in; never negative.
double worst_domain_regression(const Aggregate& candidate, const Aggregate& baseline) {
  double worst = 0.0;
  for (const auto& [name, counts] : candidate.domains) {
    const auto base = baseline.domains.find(name);
    // A domain tried by only one of the versions offers no comparison and is skipped, so it
    // neither helps nor harms the candidate.
    if (base == baseline.domains.end() || base->second.samples == 0 || counts.samples == 0) continue;
    // Positive when the candidate does worse: a baseline with 3 of 4 successes against a candidate
    // with 1 of 2 gives 0.75 - 0.5 = 0.25.
    const double regression = ratio(base->second.successes, base->second.samples, 0.0) -
                              ratio(counts.successes, counts.samples, 0.0);
    if (regression > worst) worst = regression;
  }
  return worst;
}

// Returns the first reason in this order, or null when all gates pass. The texts are string
// literals, so the pointer stays valid after the call.
const char* first_failed_gate(const Aggregate& a, const PolicyLearningOptions& options) {
  if (a.conflicting) return "one policy version maps to conflicting configurations";
  if (a.training_samples < options.minimum_training_samples) return "insufficient training samples";
  if (a.development_samples < options.minimum_development_samples) return "insufficient development samples";
  if (a.safety_violations > 0) return "policy has safety-negative episodes";
  return nullptr;
}

}  // namespace

PolicyEvaluationReport OutcomeLearningEngine::evaluate_policies(const std::string& tenant_id,
                                                                const RetrievalPolicy& baseline,
                                                                const PolicyLearningOptions& options) const {
  // The qualified name is needed: inside the class, the plain name would find this member and not
  // the free function.
  return velora::evaluate_policies(std::as_const(db_), tenant_id, baseline, options);
}

PolicyEvaluationReport evaluate_policies(const VeloraDB& db, const std::string& tenant_id,
                                         const RetrievalPolicy& baseline, const PolicyLearningOptions& options) {
  PolicyEvaluationReport report;
  report.baseline = baseline;
  // With an invalid baseline or invalid options the report carries the baseline and one warning,
  // and no episode is read.
  if (!validate_policy(baseline).ok()) {
    report.warnings.push_back("INVALID_BASELINE_POLICY");
    return report;
  }
  if (!options_valid(options)) {
    report.warnings.push_back("INVALID_LEARNING_OPTIONS");
    return report;
  }

  // Ordered by version name, which fixes the order of the candidate rows and so makes ties resolve
  // the same way each time.
  std::map<std::string, Aggregate> aggregates;
  DataPolicySums sums;
  for (const LearningEpisodeSummary& e : tenant_episodes(db, tenant_id)) {
    add_to_sums(e, &sums);
    // Advice is given before the filters below, so excluded episodes get it too. Past the limit
    // the loop goes on, since the sums and aggregates need every episode.
    if (report.retention_decisions.size() < options.maximum_retention_decisions) {
      report.retention_decisions.push_back(retention_for(e));
    }
    if (e.split == EpisodeSplit::evaluation) {
      add_saturating(&report.evaluation_episodes_excluded, 1);
      continue;
    }
    if (!e.outcome_verified || e.legal_hold) continue;
    // Training node ids are gathered across all versions, including those that later fail a gate.
    aggregate_episode(e, &aggregates[e.policy.version], &report.training_episode_node_ids);
  }
  report.data_policy = data_policy_from(sums);

  const auto baseline_entry = aggregates.find(baseline.version);
  // A matching version name is not enough: the stored configuration must equal the given baseline,
  // or improvements would be measured against another policy. The pointer stays valid because the
  // map is not changed after this.
  const Aggregate* base =
      baseline_entry != aggregates.end() && baseline_entry->second.policy == baseline ? &baseline_entry->second
                                                                                      : nullptr;
  if (base == nullptr) report.warnings.push_back("BASELINE_EPISODES_NOT_FOUND");

  for (const auto& [version, a] : aggregates) {
    PolicyCandidateEvaluation row;
    row.policy = a.policy;
    row.training_samples = a.training_samples;
    row.development_samples = a.development_samples;
    row.safety_violations = a.safety_violations;
    row.mean_training_utility =
        a.training_samples == 0 ? 0.0 : a.training_utility_sum / static_cast<double>(a.training_samples);
    if (a.development_samples > 0) {
      row.mean_development_utility = a.development_utility_sum / static_cast<double>(a.development_samples);
      row.development_task_success = ratio(a.development_successes, a.development_samples, 0.0);
    }
    const char* failed = first_failed_gate(a, options);
    row.eligible = failed == nullptr;
    if (failed != nullptr) row.ineligibility_reason = failed;
    // The baseline gets a row as well, but is not compared with itself. Without a usable baseline
    // the regression is not computed.
    if (base != nullptr && version != baseline.version) {
      row.worst_domain_regression = worst_domain_regression(a, *base);
      // An earlier failure keeps its own reason. A drop exactly equal to the limit passes.
      if (row.eligible && row.worst_domain_regression > options.maximum_domain_regression) {
        row.eligible = false;
        row.ineligibility_reason = "development domain regression exceeds configured limit";
      }
    }
    report.candidates.push_back(std::move(row));
  }

  // Candidates are still listed without a baseline, but nothing can be recommended.
  if (base != nullptr) {
    const double baseline_mean =
        base->development_samples == 0
            ? 0.0
            : base->development_utility_sum / static_cast<double>(base->development_samples);
    const PolicyCandidateEvaluation* best = nullptr;
    for (const PolicyCandidateEvaluation& row : report.candidates) {
      if (!row.eligible || row.policy.version == baseline.version) continue;
      // An improvement equal to the minimum is enough. With baseline mean 0.5 and minimum 0.25, a
      // mean of 0.75 qualifies; with a minimum of 0, so does an equal mean.
      if (row.mean_development_utility - baseline_mean < options.minimum_development_utility_improvement) continue;
      // Rows come in version order, so on equal means the earlier one stays.
      if (best == nullptr || row.mean_development_utility > best->mean_development_utility) best = &row;
    }
    if (best != nullptr) {
      report.has_recommendation = true;
      report.recommended = best->policy;
      report.development_utility_improvement = best->mean_development_utility - baseline_mean;
    } else {
      report.warnings.push_back("NO_POLICY_PASSED_PROMOTION_GATES");
    }
  }
  report.durable_writes = false;
  return report;
}

}  // namespace velora
