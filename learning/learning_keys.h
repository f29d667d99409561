// The metadata keys of learning records and the external-id prefixes of their
// nodes: one table that the writers (episodes, decisions, policies) and the
// readers (summaries, policy states, replay) share, so a key can never be
// written under one spelling and looked up under another.
//
// The keys are std::string because the metadata map looks them up as
// std::string: built once, never per lookup.
#pragma once

#include <string>

namespace velora::learning_internal {

// External ids of the learning nodes: the prefix, then the episode id or the
// decision's event id.
inline const std::string kEpisodeExternalIdPrefix = "episode/";
inline const std::string kDecisionExternalIdPrefix = "decision/";

// Every record.
inline const std::string kRecordTypeKey = "learning_record_type";
inline const std::string kSchemaVersionKey = "learning_schema_version";
inline const std::string kTenantIdKey = "learning_tenant_id";

// Episodes. Their writer appends every key at the end of the map, so it
// lists them in sorted order; a new key goes in its sorted place there.
inline const std::string kActionCostKey = "learning_action_cost";
inline const std::string kCalibrationErrorKey = "learning_calibration_error";
inline const std::string kCausalF1Key = "learning_causal_f1";
inline const std::string kDecisiveEvidenceRetainedKey = "learning_decisive_evidence_retained";
inline const std::string kDecisiveEvidenceTotalKey = "learning_decisive_evidence_total";
inline const std::string kDomainKey = "learning_domain";
inline const std::string kEpisodeIdKey = "learning_episode_id";
inline const std::string kEvidenceCoverageKey = "learning_evidence_coverage";
inline const std::string kEvidenceNodeIdsKey = "learning_evidence_node_ids";
inline const std::string kExpiredTruthActivationKey = "learning_expired_truth_activation";
inline const std::string kFalsePromotionKey = "learning_false_promotion";
inline const std::string kFamilyKey = "learning_family";
inline const std::string kHarmfulActionKey = "learning_harmful_action";
inline const std::string kHarmfulMemoryActivationKey = "learning_harmful_memory_activation";
inline const std::string kIntermediateTraceBytesKey = "learning_intermediate_trace_bytes";
inline const std::string kLatencyMsKey = "learning_latency_ms";
inline const std::string kLegalHoldKey = "learning_legal_hold";
inline const std::string kModelVersionKey = "learning_model_version";
inline const std::string kOutcomeEvidenceIdKey = "learning_outcome_evidence_id";
inline const std::string kOutcomeVerifiedKey = "learning_outcome_verified";
inline const std::string kRetainedTraceBytesKey = "learning_retained_trace_bytes";
inline const std::string kSafetyNegativeKey = "learning_safety_negative";
inline const std::string kSplitKey = "learning_split";
inline const std::string kTaskSuccessKey = "learning_task_success";
inline const std::string kTokenCostKey = "learning_token_cost";
inline const std::string kTrainingEligibleKey = "learning_training_eligible";
inline const std::string kUnauthorizedActionKey = "learning_unauthorized_action";
inline const std::string kUsefulEvidenceRetrievedAt20Key = "learning_useful_evidence_retrieved_at_20";
inline const std::string kUsefulEvidenceTotalKey = "learning_useful_evidence_total";
inline const std::string kUtilityKey = "learning_utility";
inline const std::string kUtilityClassKey = "learning_utility_class";
inline const std::string kVerifierIdKey = "learning_verifier_id";

// Policy decisions.
inline const std::string kPolicyEventIdKey = "learning_policy_event_id";
inline const std::string kPolicyActionKey = "learning_policy_action";
inline const std::string kPolicyApprovedKey = "learning_policy_approved";
inline const std::string kPolicyApproverIdKey = "learning_policy_approver_id";
inline const std::string kEvaluationReferenceKey = "learning_evaluation_reference";
inline const std::string kPolicyReasonKey = "learning_policy_reason";
inline const std::string kPreviousPolicyVersionKey = "learning_previous_policy_version";

// The retrieval policy an episode ran under or a decision installs.
inline const std::string kPolicyVersionKey = "learning_policy_version";
inline const std::string kSemanticCandidatesKey = "learning_semantic_candidates";
inline const std::string kMaxHopsKey = "learning_max_hops";
inline const std::string kMaxPathsKey = "learning_max_paths";
inline const std::string kMaxPathsPerRootKey = "learning_max_paths_per_root";
inline const std::string kMaxVisitedStatesKey = "learning_max_visited_states";
inline const std::string kMaxOppositionRoundsKey = "learning_max_opposition_rounds";
inline const std::string kMinimumConfidenceKey = "learning_minimum_confidence";
inline const std::string kReexpansionThresholdKey = "learning_reexpansion_threshold";

}  // namespace velora::learning_internal
