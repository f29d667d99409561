// Seams of the write-ahead log kept apart so that tests and fuzz targets can
// reach them: the resize by which the log is cut back (a rollback, the repair
// of a damaged tail, a torn tail at load), which real file systems refuse too
// rarely to test by other means, and the widest jump past a table's end that
// replay accepts for a record id.
//
// Internal header. Production code never changes these values.
#pragma once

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

// Replay refuses a node or edge id that lies more than this many positions
// past the current end of its table: every position in between would become
// a placeholder row, so one damaged id could otherwise exhaust memory.
inline constexpr uint64_t kDefaultMaxReplayIdGap = uint64_t{1} << 26;
extern uint64_t max_replay_id_gap;

}  // namespace velora::wal_internal
