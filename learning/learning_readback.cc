// Reading a tenant's episodes back from their nodes, the training set derived
// from them, and quarantine (deleting an episode's node unless it is held).
//
// A learning record is recognised by more than its `learning_` keys: any
// extraction may carry those. Only the learning writers ingest under the
// tenant's learning sources, and only the ingest stamps its reserved
// `velora_` keys, so a record must also carry exactly those.
#include <algorithm>
#include <string>
#include <utility>

#include "learning/learning.h"
#include "learning/learning_internal.h"
#include "storage/extraction_lookup.h"

namespace velora {

using namespace learning_internal;

namespace learning_internal {

namespace {

// An absent key never matches, not even an empty wanted value. metadata_value could not make that
// distinction, because it returns an empty string for a missing key.
bool has_value(const Metadata& metadata, const std::string& key, const std::string& value) {
  const auto it = metadata.find(key);
  return it != metadata.end() && it->second == value;
}

}  // namespace

// All four values must match on the same node. The record type and the source prefix are separate
// arguments, so a caller must pass the pair that belongs to one kind of record, and the source id
// must be exactly the prefix followed by the tenant id.
bool is_learning_record(const Node& node, const std::string& tenant_id, const char* record_type,
                        const char* source_prefix) {
  const Metadata& m = node.metadata;
  return has_value(m, kRecordTypeKey, record_type) && has_value(m, kTenantIdKey, tenant_id) &&
         has_value(m, kExtractionIngestKey, kExtractionIngestMarker) &&
         has_value(m, kExtractionSourceIdKey, source_prefix + tenant_id);
}

std::vector<Node> tenant_learning_records(const VeloraDB& db, const std::string& tenant_id,
                                          const char* record_type, const char* source_prefix) {
  // Every record of this kind and tenant carries the store-set source of
  // both, so its posting holds only these records: a tenant's decisions are
  // found without reading its episodes, and neither depends on how many
  // other tenants share the database.
  std::vector<Node> records;
  // The search only yields candidate ids. Each node is then loaded and put through the full record
  // check, so the posting narrows the work but does not decide what is returned.
  for (const uint32_t id : db.metadata_search(kExtractionSourceIdKey, source_prefix + tenant_id, kLatestSnapshot)) {
    std::optional<Node> node = db.get_node(id, kLatestSnapshot);
    if (!node || !is_learning_record(*node, tenant_id, record_type, source_prefix)) continue;
    records.push_back(std::move(*node));
  }
  // Sorting by id makes the result independent of the order of the search hits. episodes and
  // training_episode_ids keep this ascending order.
  std::sort(records.begin(), records.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  return records;
}

}  // namespace learning_internal

namespace {

// The lookup's success flag is ignored, so the value set beforehand stands whenever the lookup
// writes nothing. It is also the first entry of the split name table.
EpisodeSplit split_from_text(const std::string& text) {
  EpisodeSplit split = EpisodeSplit::training;
  episode_split_from_name(text, &split);
  return split;
}

// Works like split_from_text, with never_eligible as the value that stands when the text names no
// class.
DataUtilityClass utility_class_from_text(const std::string& text) {
  DataUtilityClass utility_class = DataUtilityClass::never_eligible;
  data_utility_class_from_name(text, &utility_class);
  return utility_class;
}

// Keeps the low 32 bits of the stored number, so 4294967297 (2^32 + 1) reads as 1. Missing or
// malformed text reads as 0.
uint32_t low32(const Metadata& m, const std::string& key) {
  return static_cast<uint32_t>(parse_u64(metadata_value(m, key), 0));
}

// Never rejects a node: a missing text becomes empty, a missing flag false and a missing number 0.
// A stored 0 and an absent number therefore look the same in the summary. The policy goes through
// read_policy_metadata, which has fallbacks of its own.
LearningEpisodeSummary summary_from_node(const Node& node) {
  const Metadata& m = node.metadata;
  LearningEpisodeSummary s;
  s.node_id = node.id;
  s.tenant_id = metadata_value(m, kTenantIdKey);
  s.episode_id = metadata_value(m, kEpisodeIdKey);
  s.family = metadata_value(m, kFamilyKey);
  s.domain = metadata_value(m, kDomainKey);
  s.split = split_from_text(metadata_value(m, kSplitKey));
  s.model_version = metadata_value(m, kModelVersionKey);
  s.policy = read_policy_metadata(m);
  s.outcome_verified = metadata_flag(m, kOutcomeVerifiedKey);
  s.task_success = metadata_flag(m, kTaskSuccessKey);
  s.safety_negative = metadata_flag(m, kSafetyNegativeKey);
  s.harmful_memory_activation = metadata_flag(m, kHarmfulMemoryActivationKey);
  s.expired_truth_activation = metadata_flag(m, kExpiredTruthActivationKey);
  s.legal_hold = metadata_flag(m, kLegalHoldKey);
  s.utility = parse_double(metadata_value(m, kUtilityKey), 0.0);
  s.causal_f1 = parse_double(metadata_value(m, kCausalF1Key), 0.0);
  s.evidence_coverage = parse_double(metadata_value(m, kEvidenceCoverageKey), 0.0);
  s.calibration_error = parse_double(metadata_value(m, kCalibrationErrorKey), 0.0);
  s.intermediate_trace_bytes = parse_u64(metadata_value(m, kIntermediateTraceBytesKey), 0);
  s.retained_trace_bytes = parse_u64(metadata_value(m, kRetainedTraceBytesKey), 0);
  s.decisive_evidence_total = low32(m, kDecisiveEvidenceTotalKey);
  s.decisive_evidence_retained = low32(m, kDecisiveEvidenceRetainedKey);
  s.useful_evidence_total = low32(m, kUsefulEvidenceTotalKey);
  s.useful_evidence_retrieved_at_20 = low32(m, kUsefulEvidenceRetrievedAt20Key);
  s.utility_class = utility_class_from_text(metadata_value(m, kUtilityClassKey));
  return s;
}

}  // namespace

std::vector<LearningEpisodeSummary> learning_internal::tenant_episodes(const VeloraDB& db,
                                                                      const std::string& tenant_id) {
  std::vector<LearningEpisodeSummary> summaries;
  // The tenant id becomes part of the searched source id, so it is checked first. A malformed id
  // gives an empty list, which a caller cannot tell from a tenant without episodes.
  if (!bounded_identity(tenant_id)) return summaries;
  const std::vector<Node> nodes = tenant_learning_records(db, tenant_id, kEpisodeRecordType, kEpisodeSourcePrefix);
  summaries.reserve(nodes.size());
  for (const Node& node : nodes) summaries.push_back(summary_from_node(node));
  return summaries;
}

std::vector<LearningEpisodeSummary> OutcomeLearningEngine::episodes(const std::string& tenant_id) const {
  return tenant_episodes(db_, tenant_id);
}

std::vector<uint32_t> OutcomeLearningEngine::training_episode_ids(const std::string& tenant_id) const {
  std::vector<uint32_t> ids;
  for (const LearningEpisodeSummary& s : episodes(tenant_id)) {
    // All four conditions must hold. A missing outcome flag reads as false and keeps the episode
    // out, while a missing safety or hold flag also reads as false and does not. The utility class
    // plays no part here.
    if (s.outcome_verified && s.split == EpisodeSplit::training && !s.safety_negative && !s.legal_hold) {
      ids.push_back(s.node_id);
    }
  }
  return ids;
}

// Malformed identities and a legal hold both return invalid_argument, and no matching record
// returns not_found. Otherwise the caller gets the status of the delete itself.
Status OutcomeLearningEngine::quarantine_episode(const std::string& tenant_id, const std::string& episode_id) {
  if (!bounded_identity(tenant_id) || !bounded_identity(episode_id)) {
    return Status::Error(StatusCode::invalid_argument, "tenant and episode identities are required");
  }
  std::optional<Node> selected;
  // The search key is the episode id alone, which different tenants may share and other
  // extractions may carry. Each hit must therefore pass the record check for this tenant before it
  // can be chosen for deletion.
  for (const uint32_t id : db_.metadata_search(kEpisodeIdKey, episode_id, kLatestSnapshot)) {
    std::optional<Node> node = db_.get_node(id, kLatestSnapshot);
    if (node && is_learning_record(*node, tenant_id, kEpisodeRecordType, kEpisodeSourcePrefix)) {
      selected = std::move(node);
    }
  }
  if (!selected) return Status::Error(StatusCode::not_found, "learning episode not found");
  // The hold must be tested before delete_node, since nothing after this point looks at it. Only
  // the exact text "true" counts as a hold.
  if (metadata_flag(selected->metadata, kLegalHoldKey)) {
    return Status::Error(StatusCode::invalid_argument, "learning episode is under legal hold");
  }
  return db_.delete_node(selected->id);
}

}  // namespace velora
