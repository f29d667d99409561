// The strict readers of the bodies of the extraction and learning routes:
// one JSON object, only known members, typed values, and the first problem
// found reported as one message that names where it lies.
#pragma once

#include <cstdint>
#include <string>

#include "server/json_document.h"

namespace velora {
struct ExtractionInput;
struct RetrievalPolicy;
struct LearningEpisodeInput;
struct PolicyDecisionInput;
struct PolicyLearningOptions;
}  // namespace velora

namespace velora::server {

inline constexpr uint64_t kMaxExtractionRelations = 50000;

// The body of POST /v1/extractions. Each node's vector is embed_text of its
// content. Metadata keys and source ids that only the server's own learning
// writers may use are refused, so a client cannot forge their records.
// On failure *out is left as it was.
bool parse_extraction_request(const std::string& body, uint32_t dimension, uint64_t max_nodes, ExtractionInput* out,
                              std::string* error);

// The required nested policy object `key` of `parent`.
bool parse_retrieval_policy(const JsonDocumentValue& parent, const std::string& key, RetrievalPolicy* out,
                            std::string* error);
// Episode and decision bodies; the record is replaced only on success, with
// no vector and no cell (the route places it).
bool parse_learning_episode_request(const std::string& body, LearningEpisodeInput* out, std::string* error);
bool parse_policy_decision_request(const std::string& body, PolicyDecisionInput* out, std::string* error);
// The tenant and baseline are written on success only; each option as soon
// as it has been read. Absent options keep the value already in *options.
bool parse_policy_evaluation_request(const std::string& body, std::string* tenant_id, RetrievalPolicy* baseline,
                                     PolicyLearningOptions* options, std::string* error);

}  // namespace velora::server
