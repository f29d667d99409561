// What an earlier extraction ingest stored, looked up from outside the
// ingest. Writers that hand out lattice cells ask before they choose one, so
// that an idempotent replay, which the ingest answers with the stored node,
// takes no cell.
#pragma once

#include <optional>
#include <string>

#include "storage/db.h"

namespace velora {

// Stamped by the ingest on every node it stores and refused in a caller's
// metadata: the source the node was ingested under, and the ingest's marker.
// A reader that must tell the ingest's own nodes from look-alikes checks them.
inline constexpr const char* kExtractionSourceIdKey = "velora_source_id";
inline constexpr const char* kExtractionIngestKey = "velora_ingest";
inline constexpr const char* kExtractionIngestMarker = "extraction-v1";

// The live node an earlier ingest of `source_id` stored for `external_id`, at
// the latest version: found by its scoped external id and confirmed by its
// own source and external id keys, the way the ingest itself finds it.
std::optional<Node> ingested_extraction_node(const VeloraDB& db, const std::string& source_id,
                                             const std::string& external_id);

}  // namespace velora
