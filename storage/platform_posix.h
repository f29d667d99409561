// The engine's only door to raw POSIX file descriptors: appending to and
// forcing the write-ahead log, mapping a file for reading, writing a file
// whole, creating a file exclusively, emptying a file durably, replacing a
// file atomically and durably, and the file locks and links behind the LOCK
// file. It also answers questions about processes (this one's id and start
// time, another's liveness, its open-file limit) and processors (how many
// this process may use).
//
// Every fallible function returns a Status whose message is a fixed prefix
// followed by the system's text for errno, except where a function says its
// message is the system's text alone: those serve callers that put their own
// prefix in front. Nothing is retried (but a wait for a lock that a signal
// interrupts): an interrupted call is reported like any other failure, and a
// write that fails part-way is left for the caller to roll back. The
// functions keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/status.h"

namespace velora::platform {

// File descriptors are passed as int64_t, -1 meaning that none is open;
// process ids as uint64_t.

// A point on the system clock (the Unix epoch) counted in nanoseconds.
using ProcessStartTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Closes `fd` unless it is -1. The outcome is ignored.
void close_file(int64_t fd);

// This process's id.
uint64_t current_pid();

// Whether a process with id `pid` exists. Ids 0 and 1 always count as alive,
// and so does a process this one may not signal (another user's). An id too
// large for the system's process id type cannot name a process: dead.
bool process_is_alive(uint64_t pid);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the process opens later takes a standard stream's number and with
// it the writes meant for that stream (a log into a database file). False
// when one of them stays closed.
bool open_missing_standard_streams();

// Opens `path` for appending, creating it (mode 0644) when missing, and stores
// the descriptor in `*fd`. `*fd` is left alone on failure.
Status open_append(const std::filesystem::path& path, int64_t* fd);

// Writes all `size` bytes at `data`, continuing after short writes.
Status write_all(int64_t fd, const char* data, size_t size);

// Forces the data of `fd` to stable storage (fsync).
Status flush(int64_t fd);

// flush in two steps, for a caller that must not allocate before it has
// undone what a failed flush was to make durable: flush_quietly returns 0 or
// the errno of the failed fsync, and flush_failure(err) is the Status flush
// would have returned for it.
int flush_quietly(int64_t fd);
Status flush_failure(int err);

// Opens `path` write-only, creating it (mode 0644) or emptying it, and stores
// the descriptor in `*fd`. `*fd` is left alone on failure.
Status open_truncate(const std::filesystem::path& path, int64_t* fd);

// Closes `fd` and reports a failure of the close itself, which on some file
// systems is where a failed write-back shows.
Status close_checked(int64_t fd);

// Forces a file or a directory, named by path, to stable storage.
Status flush_path(const std::filesystem::path& path);

// Empties `path` (creating it, mode 0644, when missing) and forces it to
// stable storage. The parent directory is not flushed.
Status truncate_and_flush(const std::filesystem::path& path);

// Creates `path` (mode 0644) only if it does not exist yet, writes `content`
// and forces it to stable storage. An existing file gives already_exists and
// is left untouched; a file that could not be completely written is removed.
Status create_file_exclusive(const std::filesystem::path& path, std::string_view content);

// Creates `dir` with its missing ancestors, then forces the parent of each
// directory it created, so that a crash cannot lose a new directory together
// with what is put into it next. An empty parent means the working
// directory. On failure an io_error whose message is the system's text alone,
// for the caller to prefix.
Status create_directories_durably(const std::filesystem::path& dir);

// Forces `tmp` to stable storage, renames it over `target` and forces the
// target's directory, so that after a crash the target is either the old file
// or the complete new one. A failure after the rename leaves the rename done.
Status durable_replace(const std::filesystem::path& tmp, const std::filesystem::path& target);

// Copies `source` into a new file created exclusively beside `target`
// ("<target>.tmp", whatever stood under that name is unlinked first), forces
// it to stable storage and renames it over `target`. An existing `target`,
// be it a hard or a symbolic link, is replaced and never written through. The
// caller forces the directory. On failure the new file is removed.
Status copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target);

// A whole file mapped read-only, unmapped when the owner goes. The pages are
// read ahead sequentially; release_before hands those wholly before an
// offset back to the system, and they stay readable, faulted in again from
// the file on the next access.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps `path` (an empty file maps to no bytes). On failure an io_error
  // whose message is the system's text alone, empty when the system gave no
  // reason (a negative size), and nothing stays mapped.
  Status open(const std::filesystem::path& path);

  // The mapped bytes; empty before open or for an empty file.
  std::string_view bytes() const { return std::string_view(data_ == nullptr ? "" : data_, size_); }

  // Hands back the pages wholly before `offset` and returns `offset`.
  size_t release_before(size_t offset);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// --- The file operations behind a lock file. ---
// Their failures are io_errors whose message is the system's text alone, for
// the caller to prefix, unless a code is named.

// Opens the existing `path` for reading and writing. A missing file gives
// not_found.
Status open_read_write(const std::filesystem::path& path, int64_t* fd);

// Opens `path` for reading without following a symbolic link in its last
// component.
Status open_read_no_follow(const std::filesystem::path& path, int64_t* fd);

// Creates `path` (mode 0644) for reading and writing only if no file, link or
// anything else stands under that name (which then gives already_exists);
// never opens an existing file or follows a link.
Status create_new_file(const std::filesystem::path& path, int64_t* fd);

enum class FileLockKind { shared, exclusive };
enum class LockWaiting { fail_at_once, wait };

// Takes an open-file-description lock (which the kernel drops when the last
// descriptor of that open file closes) of `kind` over the whole of `fd`, to
// its end however long the file grows. Such locks conflict between two opens
// of one process too. With fail_at_once a lock held through another open
// gives already_exists; with wait the call blocks until the lock is granted,
// carrying on after interruptions by signals.
Status lock_whole_file(int64_t fd, FileLockKind kind, LockWaiting waiting);

// Whether `fd` is still the file that `path` names (same device and inode);
// false when either cannot be examined.
bool same_file(int64_t fd, const std::filesystem::path& path);

// Whether the status of `path`, following links, can be read: false for a
// missing file and for any other failure of stat.
bool status_readable(const std::filesystem::path& path);

// Empties the open file `fd`.
Status truncate_to_empty(int64_t fd);

// Gives the file `existing` the further name `new_name`; a `new_name` that
// already exists gives already_exists and is left alone.
Status link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name);

// Renames `from` over `to` in one step; nothing is forced to disk.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the name `path` (never what a link points at). The outcome is
// ignored: callers use it to clean up at best.
void remove_name(const std::filesystem::path& path);

// The names in directory `dir` ("." and ".." among them), in the order the
// system lists them; none when it cannot be read.
std::vector<std::string> directory_entry_names(const std::filesystem::path& dir);

// Closes `fd` like close_checked, with the system's text alone as the
// message of a failure.
Status close_reporting(int64_t fd);

// Whether `path` stays within the system's limits: shorter than PATH_MAX
// and no component longer than NAME_MAX.
bool path_within_limits(const std::filesystem::path& path);

// The system's text for the errno value `err`. Safe to call from several
// threads at once, unlike strerror.
std::string error_text(int err);

// Whether `status` reports a disk (or quota) without room: its message ends
// with the system's text for ENOSPC or EDQUOT, as every message of this
// layer ends with the text of its errno.
bool is_out_of_space(const Status& status);

// Returns heap memory that is freed but still held by the allocator to the
// system, so that the resident size falls after a large transient peak. A
// no-op where the C library offers no such call. It may take milliseconds on
// a large heap: call it after large work, never per small request.
void release_free_memory();

// Maps `bytes` of fresh zeroed memory straight from the system, outside the
// allocator's heaps, so that unmapping it hands every page back at once;
// nullptr when the system has none. Pages are resident only once touched.
void* map_anonymous(size_t bytes);

// Unmaps memory from map_anonymous, with the size it was mapped with.
void unmap_anonymous(void* data, size_t bytes);

// Raises this process's soft limit on open descriptors (RLIMIT_NOFILE) to
// its hard limit. `*before` gets the soft limit found and `*after` the one in
// force afterwards (the same when it already was the hard limit, or when
// raising failed); an unlimited value reads as UINT64_MAX. On failure an
// io_error whose message is the system's text alone.
Status raise_open_file_limit(uint64_t* before, uint64_t* after);

// The descriptors this process holds open whose numbers lie below `limit`
// (the open-file limit: one inherited above it takes no room under it).
// Listed from /proc/self/fd; where that cannot be read (no /proc, or no
// descriptor left to read it with), every number below the limit is asked
// in turn.
uint64_t open_descriptors_below(uint64_t limit);

// The processors this process may run on: the size of its affinity mask
// where the system reports one (a container or taskset may allow fewer than
// the machine has), else the hardware's count; at least 1.
unsigned usable_cpu_count();

// When this process started, read from /proc; absent when it cannot be told.
// Its resolution is the kernel's clock tick.
std::optional<ProcessStartTime> current_process_start_time();

}  // namespace velora::platform
