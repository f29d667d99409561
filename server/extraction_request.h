// The strict reader of the extraction route's body, and of the retrieval
// policy object the learning bodies share: one JSON object, only known
// members, typed values, and the first problem found reported as one
// message that names where it lies.
#pragma once

#include <cstdint>
#include <string>

#include "server/json_document.h"

namespace velora {
struct ExtractionInput;
struct RetrievalPolicy;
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

}  // namespace velora::server
