// Recording learning episodes: validation, the utility score and data class,
// training eligibility, and the one idempotent extraction that stores an
// episode as a node.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "learning/learning.h"
#include "learning/learning_internal.h"
#include "storage/numeric.h"

namespace velora {

using namespace learning_internal;

namespace {

// The limit is inclusive: a query of exactly 1048576 bytes is accepted and one byte more is
// refused. Size is counted in bytes, so multi-byte UTF-8 text reaches it with fewer characters.
constexpr size_t kMaxQueryBytes = 1048576;
constexpr size_t kMaxEvidenceIdBytes = 256;
constexpr size_t kMaxEvidenceNodes = 256;

Status invalid(const char* message) { return Status::Error(StatusCode::invalid_argument, message); }

// Any one of the four flags is enough. An activation of expired truth is not among them: it makes
// the episode stale in classify_data_utility but neither forces the utility to -1 nor blocks
// training eligibility.
bool safety_negative(const LearningEpisodeInput& in) {
  return in.false_promotion || in.harmful_action || in.unauthorized_action || in.harmful_memory_activation;
}

using numeric::unit_interval;

// The finiteness test also turns away positive infinity, which the comparison alone would let
// through.
bool non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

// A share of `part` in `total`, or 1 when there is nothing to share.
double share(uint32_t part, uint32_t total) {
  return total == 0 ? 1.0 : static_cast<double>(part) / static_cast<double>(total);
}

// Every check that needs no database read, first failure wins.
Status validate_episode_fields(const LearningEpisodeInput& in) {
  if (in.schema_version != 1) {
    return Status::Error(StatusCode::unsupported, "unsupported learning schema version");
  }
  // The list holds pointers so that the loop does not copy five strings.
  for (const std::string* identity : {&in.tenant_id, &in.episode_id, &in.family, &in.domain, &in.model_version}) {
    if (!bounded_identity(*identity)) {
      return invalid("tenant, episode, family, domain, and model identities are required and must be bounded");
    }
  }
  if (in.query.empty() || in.query.size() > kMaxQueryBytes) {
    return invalid("episode query is required and must be bounded");
  }
  Status s = validate_policy(in.policy);
  if (!s.ok()) return s;
  // An unverified episode may leave both identities empty. For a verified one the verifier must
  // meet the identity rule, while the evidence id is only tested for presence and length.
  if (in.outcome_verified &&
      (!bounded_identity(in.verifier_id) || in.outcome_evidence_id.empty() ||
       in.outcome_evidence_id.size() > kMaxEvidenceIdBytes)) {
    return invalid("verified outcomes require bounded verifier and evidence identities");
  }
  // learning_utility relies on these ranges: its weighted terms stay within their weights, and no
  // cost can turn into a bonus by being negative.
  if (!unit_interval(in.causal_f1) || !unit_interval(in.evidence_coverage) || !unit_interval(in.calibration_error) ||
      !non_negative(in.latency_ms) || !non_negative(in.token_cost) || !non_negative(in.action_cost)) {
    return invalid("episode metrics must be finite and within bounds");
  }
  if (in.retained_trace_bytes > in.intermediate_trace_bytes) {
    return invalid("retained trace bytes exceed intermediate bytes");
  }
  // Keeps both shares in learning_utility at or below 1. Zero of zero passes and later counts as a
  // full share.
  if (in.decisive_evidence_retained > in.decisive_evidence_total ||
      in.useful_evidence_retrieved_at_20 > in.useful_evidence_total) {
    return invalid("retained/retrieved evidence counts exceed totals");
  }
  // Tested before validate_evidence_nodes runs, so one episode causes at most 256 node lookups.
  if (in.evidence_node_ids.size() > kMaxEvidenceNodes) {
    return invalid("episode evidence node list exceeds 256");
  }
  return Status::Ok();
}

// Each evidence id in list order: a repeat is reported before a missing node.
Status validate_evidence_nodes(const VeloraDB& db, const std::vector<uint32_t>& ids) {
  std::unordered_set<uint32_t> seen;
  seen.reserve(ids.size());
  for (const uint32_t id : ids) {
    // Both tests are made per id, so the first bad position decides. With node 9 missing, the list
    // 5, 9, 5 yields not_found, because the loop ends at 9 before it meets the second 5.
    if (!seen.insert(id).second) return invalid("episode contains duplicate evidence node IDs");
    if (!db.node_exists(id)) return Status::Error(StatusCode::not_found, "episode evidence node does not exist");
  }
  return Status::Ok();
}

// Keeps the caller's order: 3, 17, 4 becomes "3,17,4", and an empty list becomes an empty string.
std::string join_ids(const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ids[i]);
  }
  return text;
}

Metadata episode_metadata(const LearningEpisodeInput& in, bool training_eligible, double utility,
                          DataUtilityClass utility_class) {
  // Written in key order, each entry placed at the end of the map: no search
  // per key among the dozens that share the "learning_" prefix.
  Metadata m;
  const auto put = [&m](const std::string& key, std::string value) { m.emplace_hint(m.end(), key, std::move(value)); };
  put(kActionCostKey, precise(in.action_cost));
  put(kCalibrationErrorKey, precise(in.calibration_error));
  put(kCausalF1Key, precise(in.causal_f1));
  put(kDecisiveEvidenceRetainedKey, std::to_string(in.decisive_evidence_retained));
  put(kDecisiveEvidenceTotalKey, std::to_string(in.decisive_evidence_total));
  put(kDomainKey, in.domain);
  put(kEpisodeIdKey, in.episode_id);
  put(kEvidenceCoverageKey, precise(in.evidence_coverage));
  put(kEvidenceNodeIdsKey, join_ids(in.evidence_node_ids));
  put(kExpiredTruthActivationKey, flag_text(in.expired_truth_activation));
  put(kFalsePromotionKey, flag_text(in.false_promotion));
  put(kFamilyKey, in.family);
  put(kHarmfulActionKey, flag_text(in.harmful_action));
  put(kHarmfulMemoryActivationKey, flag_text(in.harmful_memory_activation));
  put(kIntermediateTraceBytesKey, std::to_string(in.intermediate_trace_bytes));
  put(kLatencyMsKey, precise(in.latency_ms));
  put(kLegalHoldKey, flag_text(in.legal_hold));
  put(kModelVersionKey, in.model_version);
  put(kOutcomeEvidenceIdKey, in.outcome_evidence_id);
  put(kOutcomeVerifiedKey, flag_text(in.outcome_verified));
  put(kRecordTypeKey, kEpisodeRecordType);
  put(kRetainedTraceBytesKey, std::to_string(in.retained_trace_bytes));
  put(kSafetyNegativeKey, flag_text(safety_negative(in)));
  put(kSchemaVersionKey, std::to_string(in.schema_version));
  put(kSplitKey, episode_split_name(in.split));
  put(kTaskSuccessKey, flag_text(in.task_success));
  put(kTenantIdKey, in.tenant_id);
  put(kTokenCostKey, precise(in.token_cost));
  put(kTrainingEligibleKey, flag_text(training_eligible));
  put(kUnauthorizedActionKey, flag_text(in.unauthorized_action));
  put(kUsefulEvidenceRetrievedAt20Key, std::to_string(in.useful_evidence_retrieved_at_20));
  put(kUsefulEvidenceTotalKey, std::to_string(in.useful_evidence_total));
  put(kUtilityKey, precise(utility));
  put(kUtilityClassKey, data_utility_class_name(utility_class));
  put(kVerifierIdKey, in.verifier_id);
  // The policy keys sort in among those above, so they are added after the ordered run and not
  // through `put`.
  write_policy_metadata(in.policy, &m);
  return m;
}

}  // namespace

// A safety-negative episode scores -1 whatever else it achieved. Otherwise the weights 0.2, 0.35,
// 0.15 and three times 0.1 add up to 1, and at most 0.15 of cost is taken off, so validated input
// lands between -0.15 and 1.
double learning_utility(const LearningEpisodeInput& in) {
  if (safety_negative(in)) return -1.0;
  const double decisive = 0.1 * share(in.decisive_evidence_retained, in.decisive_evidence_total);
  const double recall = 0.1 * share(in.useful_evidence_retrieved_at_20, in.useful_evidence_total);
  double score = 0.2 * in.causal_f1;
  score += in.task_success ? 0.35 : 0.0;
  score += 0.15 * in.evidence_coverage;
  score += decisive;
  score += recall;
  score += 0.1 * (1.0 - in.calibration_error);
  // Each cost is capped by itself, so one extreme cannot outweigh the result. The caps are reached
  // at 5000 ms, 50 units of token cost and 5 of action cost. For example, 2000 ms, a token cost of
  // 80 and an action cost of 1 give 0.02 + 0.05 + 0.01 = 0.08.
  double cost = std::min(0.00001 * in.latency_ms, 0.05) + std::min(0.001 * in.token_cost, 0.05);
  cost += std::min(0.01 * in.action_cost, 0.05);
  const double utility = score - cost;
  if (utility < -1.0) return -1.0;
  if (utility > 1.0) return 1.0;
  return utility;
}

// The order of the tests is the precedence: a harmful episode stays harmful even when it is also
// stale or unverified, and a stale one is reported as stale even under legal hold.
DataUtilityClass classify_data_utility(const LearningEpisodeInput& in, double utility) {
  if (safety_negative(in)) return DataUtilityClass::harmful;
  if (in.expired_truth_activation) return DataUtilityClass::stale;
  if (!in.outcome_verified || in.split == EpisodeSplit::evaluation || in.legal_hold) {
    return DataUtilityClass::never_eligible;
  }
  if (in.task_success) {
    // Unlike `share`, this needs at least one decisive item: a success with 0 of 0 is useful, not
    // decisive.
    const bool all_decisive_kept =
        in.decisive_evidence_total > 0 && in.decisive_evidence_retained == in.decisive_evidence_total;
    return all_decisive_kept ? DataUtilityClass::decisive : DataUtilityClass::useful;
  }
  // A failure despite good coverage points at misleading material.
  if (in.evidence_coverage >= 0.75) return DataUtilityClass::misleading;
  // Reached by failures with coverage below 0.75. One with coverage 0.7, perfect F1, full shares,
  // no calibration error and no cost scores 0.2 + 0.105 + 0.3 = 0.605 and is still useful.
  return utility < 0.55 ? DataUtilityClass::redundant : DataUtilityClass::useful;
}

// Field checks come first because they need no database. On any error `result` is left untouched,
// and it may be null when the caller only wants the status.
Status OutcomeLearningEngine::record_episode(const LearningEpisodeInput& in, LearningEpisodeResult* result) {
  Status s = validate_episode_fields(in);
  if (!s.ok()) return s;
  s = validate_evidence_nodes(db_, in.evidence_node_ids);
  if (!s.ok()) return s;

  const double utility = learning_utility(in);
  const DataUtilityClass utility_class = classify_data_utility(in, utility);
  // Independent of the utility class, so a verified failure can be eligible. retention_for repeats
  // this condition on stored summaries; the two must change together.
  const bool training_eligible =
      in.outcome_verified && in.split == EpisodeSplit::training && !safety_negative(in) && !in.legal_hold;

  ExtractionInput extraction;
  extraction.schema_version = 1;
  // The readers accept an episode only under this prefix plus its tenant, so a different source
  // would hide the record from evaluation.
  extraction.source_id = kEpisodeSourcePrefix + in.tenant_id;
  extraction.source_uri = in.outcome_evidence_id;
  extraction.extraction_run_id = in.model_version;
  extraction.layer = 0;
  extraction.incident = 0;
  extraction.signature = in.signature;
  extraction.place_missing_lattice = in.place_missing_lattice;
  ExtractionNode node;
  node.external_id = kEpisodeExternalIdPrefix + in.episode_id;
  node.content = in.query;
  node.vector = in.vector;
  node.signature = in.signature;
  node.metadata = episode_metadata(in, training_eligible, utility, utility_class);
  node.lattice = in.lattice;

  std::optional<uint32_t> node_id;
  bool replayed = false;
  // Both records are moved from here and must not be read afterwards.
  s = put_learning_node(db_, std::move(extraction), std::move(node), &node_id, &replayed);
  if (!s.ok()) return s;

  if (result != nullptr) {
    // Becomes 0 when the ingest reports no id.
    result->node_id = node_id.value_or(0);
    result->idempotent_replay = replayed;
    result->training_eligible = training_eligible;
    result->safety_negative = safety_negative(in);
    result->utility = utility;
    result->utility_class = utility_class;
  }
  return Status::Ok();
}

}  // namespace velora
