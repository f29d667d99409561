// Pieces of the POSIX layer kept apart so that tests can reach them: the pure
// parsers behind current_process_start_time, which must cope with whatever
// /proc hands back, and write_all with the write call passed in, so that
// replies the kernel rarely gives (0 bytes, interruptions, short writes) can
// be produced on demand.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/platform_posix.h"
#include "storage/status.h"

namespace velora::platform::internal {

// The signature of ::write.
using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);

// write_all with `write_fn` in place of ::write.
Status write_all_using(WriteFunction write_fn, int64_t fd, const char* data, size_t size);

// Start of the process in clock ticks after boot (field 22) from the first
// line of /proc/<pid>/stat. The process name in parentheses may itself hold
// ") ", so fields are counted from the last ')'. Absent without a ')', when
// fewer than two characters follow it, with too few fields, or when the field
// is not a plain unsigned decimal.
std::optional<uint64_t> parse_stat_start_ticks(std::string_view stat_line);

// Boot time in seconds since the epoch from the text of /proc/stat: the rest
// of its first line that starts with "btime ". Absent when there is no such
// line or the rest is not a plain unsigned decimal other than 0.
std::optional<uint64_t> parse_boot_time(std::string_view proc_stat);

// boot_seconds plus start_ticks converted to nanoseconds (in double, the
// fraction dropped). Absent when ticks_per_second is not positive or the
// result does not fit the clock.
std::optional<ProcessStartTime> start_time_from(uint64_t boot_seconds, uint64_t start_ticks,
                                                long ticks_per_second);

}  // namespace velora::platform::internal
