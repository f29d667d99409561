// Internal helpers shared by the files of the learning unit: the identity
// rule, policy validation, the text form of metadata values, and the lookup
// of a tenant's genuine learning records. Not part of the public face.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "learning/learning.h"
#include "learning/learning_keys.h"
#include "storage/db.h"
#include "storage/status.h"

namespace velora::learning_internal {

// The sources the learning writers ingest under, followed by the tenant.
inline constexpr const char* kEpisodeSourcePrefix = "velora-learning-episodes/";
inline constexpr const char* kPolicySourcePrefix = "velora-learning-policies/";
inline constexpr const char* kEpisodeRecordType = "episode";
inline constexpr const char* kPolicyRecordType = "policy_decision";

// 1 to 256 bytes, every byte above 0x20 and not 0x7F (UTF-8 passes).
bool bounded_identity(const std::string& text);

// ok, or invalid_argument with the version message or the bounds message.
Status validate_policy(const RetrievalPolicy& policy);

// 17 significant digits, general notation, classic locale: reads back to the
// identical double.
std::string precise(double value);
// The whole text as an unsigned decimal (stoull rules), else `fallback`.
uint64_t parse_u64(const std::string& text, uint64_t fallback);
// The whole text as a finite double (strtod rules, classic locale), else
// `fallback`.
double parse_double(const std::string& text, double fallback);

// The key's value, or "" when it is absent.
const std::string& metadata_value(const Metadata& metadata, const std::string& key);
// True exactly when the key holds "true".
bool metadata_flag(const Metadata& metadata, const std::string& key);
inline const char* flag_text(bool value) { return value ? "true" : "false"; }

void write_policy_metadata(const RetrievalPolicy& policy, Metadata* metadata);
RetrievalPolicy read_policy_metadata(const Metadata& metadata);

// The tenant's live nodes of one record type that the learning writers
// themselves stored: besides the `learning_` keys they must carry the
// store-set source of that record type for this tenant and the extraction
// ingest's marker, which no other writer can set. Ascending node id.
std::vector<Node> tenant_learning_records(const VeloraDB& db, const std::string& tenant_id,
                                          const char* record_type, const char* source_prefix);
// Whether `node` is such a record of `tenant_id`.
bool is_learning_record(const Node& node, const std::string& tenant_id, const char* record_type,
                        const char* source_prefix);

// The tenant's live episodes in node-id order; empty for an invalid tenant.
std::vector<LearningEpisodeSummary> tenant_episodes(const VeloraDB& db, const std::string& tenant_id);

// The tenant's policy decisions in node-id order (the tenant is not tested).
std::vector<PolicyState> policy_states(const VeloraDB& db, const std::string& tenant_id);
PolicyState policy_state_from_node(const Node& node);

// Stores one learning record: `node` as the only node of an idempotent
// extraction under `extraction`'s source, so recording the same record again
// stores nothing new. `*node_id` is the node's id when the ingest reports it,
// `*replayed` whether nothing was inserted.
Status put_learning_node(VeloraDB& db, ExtractionInput extraction, ExtractionNode node,
                         std::optional<uint32_t>* node_id, bool* replayed);

}  // namespace velora::learning_internal
