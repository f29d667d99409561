// Seams of the write-ahead log kept apart so that tests and fuzz targets can
// reach them: the resize by which the log is cut back (a rollback, the repair
// of a damaged tail, a torn tail at load), which real file systems refuse too
// rarely to test by other means, and the size of the pieces replay decodes.
//
// Internal header. Production code never changes these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace velora::wal_internal {

// The signature of the non-throwing std::filesystem::resize_file.
using ResizeFunction = void (*)(const std::filesystem::path& path, uint64_t size,
                                std::error_code& ec);

// Every cut of the log goes through this; std::filesystem::resize_file unless
// a test put something else in.
extern ResizeFunction resize_log;

}  // namespace velora::wal_internal

namespace velora::wal_internal {

// The size of the runs of whole lines the replay decodes as one piece (and
// spreads over threads when a file has several). Tests set it small to cut
// every file into many pieces.
extern size_t replay_chunk_bytes;

}  // namespace velora::wal_internal
