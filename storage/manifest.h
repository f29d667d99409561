// The MANIFEST's text, apart from the files it lives in: the writer's exact
// bytes and the reader's checks, as pure functions so that every damaged or
// hostile text can be fed to the reader directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db.h"
#include "storage/status.h"

namespace velora {

// The full MANIFEST text: thirteen "key=value" lines after the header line,
// then "checksum=" with the fnv1a64 of every byte before it.
std::string manifest_text(const DBOptions& options, uint64_t next_version, uint32_t next_node_id,
                          uint32_t next_edge_id, uint64_t next_txid);

// Checks a MANIFEST text and reports the stored dimension, next transaction
// id and next node and edge ids. Each output is written only when its line is
// met; all but `dimension` may be null. A format newer than this build is
// refused as soon as its line is read, even when the checksum would fail too.
Status parse_manifest_text(std::string_view text, uint32_t* dimension, uint64_t* next_txid,
                           uint64_t* next_node_id = nullptr, uint64_t* next_edge_id = nullptr);

}  // namespace velora
