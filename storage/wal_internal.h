// A seam of the write-ahead log kept apart so that tests and fuzz targets can
// reach it: the size of the pieces replay decodes. (A failing cut of the log
// is injected through storage/fault_injection.h.)
//
// Internal header. Production code never changes this value.
#pragma once

#include <cstddef>

namespace velora::wal_internal {

// The size of the runs of whole lines the replay decodes as one piece (and
// spreads over threads when a file has several). Tests set it small to cut
// every file into many pieces.
extern size_t replay_chunk_bytes;

}  // namespace velora::wal_internal
