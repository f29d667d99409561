// The lookup of earlier extraction ingests for writers outside the ingest.
#include "storage/extraction_lookup.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velora {

namespace {

const char* const kSourceIdKey = "velora_source_id";
const char* const kExternalIdKey = "velora_external_id";
const char* const kScopedExternalIdKey = "velora_scoped_external_id";

bool holds(const Metadata& metadata, const char* key, const std::string& value) {
  const auto it = metadata.find(key);
  return it != metadata.end() && it->second == value;
}

}  // namespace

std::optional<Node> ingested_extraction_node(const VeloraDB& db, const std::string& source_id,
                                             const std::string& external_id) {
  // The scoped id joins the two with the record separator, which the ids
  // themselves may contain, so a hit counts only once its own keys agree.
  const std::string scoped = source_id + '\x1E' + external_id;
  for (const uint32_t id : db.metadata_search(kScopedExternalIdKey, scoped)) {
    std::optional<Node> node = db.get_node(id);
    if (node && holds(node->metadata, kSourceIdKey, source_id) &&
        holds(node->metadata, kExternalIdKey, external_id)) {
      return node;
    }
  }
  return std::nullopt;
}

}  // namespace velora
