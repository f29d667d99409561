// The POSIX durable-file layer (see platform_posix.h).
#include "storage/platform_posix.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/platform_posix_internal.h"

namespace velora::platform {
namespace {

// Turns POSIX calls into Status results for the database's files, with descriptors carried as
// int64_t and narrowed by native_fd before use. Durability rests on one order: write everything,
// fsync, close, rename onto the final name, then fsync the directory that holds it;
// durable_replace and copy_to_new_file supply parts of that sequence. errno has to be saved before
// a further system call can overwrite it, so cleanup closes come after the saving. Failure texts
// end in the system's own words, which is_out_of_space depends on. The remaining code covers file
// locks, mappings, process identity from /proc, and limits on descriptors and processors.
constexpr mode_t kFileMode = 0644;

// The system's text goes last on purpose: is_out_of_space recognises a full disk by the end of the
// message, so words added after it would hide the cause.
Status errno_error(const char* prefix, int err) { return io_error(prefix + error_text(err)); }

// The message is the system's text alone, for callers that prefix their own.
Status errno_text(int err) { return io_error(error_text(err)); }

// A descriptor outside the range of int cannot be open. Narrowing it would
// silently address some other descriptor, so it becomes -1 and the call it is
// passed to fails with EBADF.
int native_fd(int64_t fd) {
  if (fd < 0 || fd > INT_MAX) return -1;
  return static_cast<int>(fd);
}

// Compares characters directly, so the result does not depend on the locale and a negative char is
// no problem, as it would be for std::isspace.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A non-empty run of decimal digits that fits 64 bits; nothing else.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use: "12a" leaves ptr at the 'a', short of
  // end, and is refused. A sign or leading space fails at once, and a number above 64 bits sets
  // ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// GNU strerror_r returns the text; the XSI variant fills the buffer instead.
// Unlike strerror, both are safe to call from several threads at once.
namespace {
// The return type of strerror_r, char pointer or int, selects the overload at compile time. The
// other one stays uncalled on that platform, hence maybe_unused. The GNU form may return a static
// string and leave the buffer untouched, so its result has to be used.
[[maybe_unused]] const char* pick_error_text(const char* gnu_result, const char* /*buffer*/) {
  return gnu_result;
}
[[maybe_unused]] const char* pick_error_text(int /*xsi_result*/, const char* buffer) {
  return buffer;
}
}  // namespace

std::string error_text(int err) {
  // Zeroed, so the text is terminated and merely empty if the call fills nothing in.
  char buffer[256] = {};
  return pick_error_text(strerror_r(err, buffer, sizeof(buffer)), buffer);
}

// Status carries no errno here, so the cause is read back from the message's ending. Prefixes put
// in front by callers do not disturb the match. An exhausted quota counts as a full disk too;
// open_locked relies on this answer to open with a warning instead of failing.
bool is_out_of_space(const Status& status) {
  if (status.ok()) return false;
  for (const int err : {ENOSPC, EDQUOT}) {
    if (status.message.ends_with(error_text(err))) return true;
  }
  return false;
}

namespace internal {

// A write may accept only part of the data: of 10 bytes, if 4 are taken, the next round offers the
// remaining 6 from data + 4. An error leaves the bytes already accepted in the file. With size 0
// the function succeeds without calling write_fn, so the descriptor goes untested.
Status write_all_using(WriteFunction write_fn, int64_t fd, const char* data, size_t size) {
  const int native = native_fd(fd);
  while (size > 0) {
    const ssize_t written = write_fn(native, data, size);
    if (written < 0) return errno_error("write failed: ", errno);
    // A write that accepts nothing reports no error either; trying again
    // would loop forever.
    if (written == 0) {
      return Status::Error(StatusCode::io_error, "write failed: write returned 0 bytes");
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return Status::Ok();
}

std::optional<uint64_t> parse_stat_start_ticks(std::string_view stat_line) {
  // The process name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the only reliable end of it. In "7 (a) b) S 1" the fields start at "S".
  const size_t close_paren = stat_line.rfind(')');
  if (close_paren == std::string_view::npos) return std::nullopt;
  // The fields begin after the ')' and the space that follows it.
  if (stat_line.size() - close_paren - 1 < 2) return std::nullopt;
  std::string_view rest = stat_line.substr(close_paren + 2);

  // Field 22 of the line is the 20th token after the name.
  constexpr int kStartTimeToken = 20;
  // Fields 1 and 2, the id and the name, lie before the cut, so token 1 is field 3 and token 20 is
  // field 22.
  int token_number = 0;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && is_space(rest[pos])) ++pos;
    if (pos == rest.size()) break;
    size_t end = pos;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    if (++token_number == kStartTimeToken) return parse_unsigned(rest.substr(pos, end - pos));
    pos = end;
  }
  return std::nullopt;
}

// Walks the text line by line and accepts the prefix only at the start of a line; a last line
// without a newline is still examined. The first matching line decides: if its number is malformed
// or zero, the search ends with no value instead of going on.
std::optional<uint64_t> parse_boot_time(std::string_view proc_stat) {
  constexpr std::string_view kPrefix = "btime ";
  size_t line_start = 0;
  while (line_start < proc_stat.size()) {
    size_t line_end = proc_stat.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = proc_stat.size();
    const std::string_view line = proc_stat.substr(line_start, line_end - line_start);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      const std::optional<uint64_t> boot = parse_unsigned(line.substr(kPrefix.size()));
      if (!boot || *boot == 0) return std::nullopt;
      return boot;
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

// Adds the time from boot to process start to the boot time, in nanoseconds. Boot at 1000 s with
// 250 ticks at 100 per second gives 2.5 s after boot, so 1,002,500,000,000 ns. Input whose result
// would not fit int64_t yields no value.
std::optional<ProcessStartTime> start_time_from(uint64_t boot_seconds, uint64_t start_ticks,
                                                long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  constexpr uint64_t kMaxNanos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Dividing the limit instead of multiplying the input keeps the test itself from overflowing;
  // the largest boot time accepted is 9223372036 s.
  if (boot_seconds > kMaxNanos / kNanosPerSecond) return std::nullopt;
  const uint64_t boot_nanos = boot_seconds * kNanosPerSecond;

  // Done in double because start_ticks * 1e9 would overflow 64 bits beyond about 18.4 billion
  // ticks. The price is that the nanoseconds may be rounded.
  const double since_boot = static_cast<double>(start_ticks) /
                            static_cast<double>(ticks_per_second) * 1e9;
  // 2^63: every double below it converts to int64_t without overflow.
  if (!(since_boot < 9223372036854775808.0)) return std::nullopt;
  const uint64_t since_boot_nanos = static_cast<uint64_t>(since_boot);
  // The subtraction cannot wrap, since boot_nanos was already held to kMaxNanos above; passing it
  // means the sum fits int64_t.
  if (since_boot_nanos > kMaxNanos - boot_nanos) return std::nullopt;

  return ProcessStartTime(std::chrono::nanoseconds(static_cast<int64_t>(boot_nanos + since_boot_nanos)));
}

}  // namespace internal

// For cleanup paths: -1 stands for no descriptor, an out-of-range value is ignored likewise, and
// the result of close is dropped. Where a failed close matters, close_checked or close_reporting
// tells of it.
void close_file(int64_t fd) {
  if (fd == -1) return;
  const int native = native_fd(fd);
  if (native != -1) ::close(native);
}

uint64_t current_pid() { return static_cast<uint64_t>(::getpid()); }

bool process_is_alive(uint64_t pid) {
  // Ids 0 and 1 are reported alive without asking. To kill, 0 means the caller's own process
  // group, so it could not test a single process.
  if (pid < 2) return true;
  // Narrowed, a large id would turn negative and signal a process group
  // (or, as -1, every process) instead of testing one process.
  if (pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only checks the target. A refusal such as EPERM still proves
  // that the process exists, so ESRCH alone means it is gone.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

// Fills closed descriptors 0 to 2 with /dev/null. Otherwise a file opened later could receive one
// of these numbers, and output meant for stdout or stderr would land in it. It therefore has to
// run before other files are opened. On false, streams filled earlier stay filled.
bool open_missing_standard_streams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // No O_CLOEXEC: a standard stream is meant to be inherited.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    // The lowest free number, which is this stream's while the lower ones
    // are open; otherwise moved there.
    if (opened != stream) {
      const bool moved = ::dup2(opened, stream) == stream;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

Status open_append(const std::filesystem::path& path, int64_t* fd) {
  if (fd == nullptr) {
    return Status::Error(StatusCode::invalid_argument, "out file handle cannot be null");
  }
  // O_APPEND places each write at the file's current end, whatever the descriptor's offset. On
  // failure *fd is left as it was.
  const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (opened < 0) return errno_error("open append failed: ", errno);
  *fd = opened;
  return Status::Ok();
}

Status write_all(int64_t fd, const char* data, size_t size) {
  return internal::write_all_using(&::write, fd, data, size);
}

Status flush(int64_t fd) {
  const int err = flush_quietly(fd);
  return err == 0 ? Status::Ok() : flush_failure(err);
}

// Returns the bare errno and builds no message, so the call itself allocates nothing;
// flush_failure can word the error afterwards.
int flush_quietly(int64_t fd) { return ::fsync(native_fd(fd)) == 0 ? 0 : errno; }

Status flush_failure(int err) { return errno_error("fsync failed: ", err); }

// Existing content is gone as soon as this succeeds, before any new byte is written.
// durable_replace serves where the old content must last until the new is complete.
Status open_truncate(const std::filesystem::path& path, int64_t* fd) {
  const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (opened < 0) return errno_error("open for write failed: ", errno);
  *fd = opened;
  return Status::Ok();
}

// Some file systems report a delayed write error only at close, so a writer that needs its data
// has to look at this result.
Status close_checked(int64_t fd) {
  if (::close(native_fd(fd)) != 0) return errno_error("close failed: ", errno);
  return Status::Ok();
}

// Opening read-only is enough for fsync and also works on a directory, which cannot be opened for
// writing. That is how callers make new names in a directory durable.
Status flush_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("open for flush failed: ", errno);
  const int sync_result = ::fsync(fd);
  // The close below may change errno, so the cause of a failed fsync is kept first; it is also the
  // failure reported when both fail.
  const int sync_errno = errno;
  const int close_result = ::close(fd);
  const int close_errno = errno;
  if (sync_result != 0) return errno_error("fsync path failed: ", sync_errno);
  if (close_result != 0) return errno_error("close flushed path failed: ", close_errno);
  return Status::Ok();
}

Status truncate_and_flush(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno_error("open for truncate failed: ", errno);
  const int sync_result = ::fsync(fd);
  const int sync_errno = errno;
  ::close(fd);
  if (sync_result != 0) return errno_error("fsync truncated file failed: ", sync_errno);
  return Status::Ok();
}

Status create_file_exclusive(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL makes creation atomic: among several callers racing for one name, one succeeds and the
  // others get already_exists. That early return also keeps the unlink further down from removing
  // a file somebody else created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    const int open_errno = errno;
    if (open_errno == EEXIST) {
      return Status::Error(StatusCode::already_exists, "file already exists: " + path.string());
    }
    return errno_error("exclusive create failed: ", open_errno);
  }

  Status status = write_all(fd, content.data(), content.size());
  if (status.ok()) status = flush(fd);
  const int close_result = ::close(fd);
  const int close_errno = errno;
  // The earliest failure is kept; a failed close counts only when writing and flushing went well.
  if (status.ok() && close_result != 0) status = errno_error("close exclusive file failed: ", close_errno);

  // Whoever finds this file must be able to trust its content; a partial one
  // is worse than none.
  if (!status.ok()) ::unlink(path.c_str());
  return status;
}

// The content is forced to disk before the rename; in the other order a crash could leave the
// target's name on incomplete data. Both paths must be on one file system, as rename does not
// cross between them.
Status durable_replace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  Status status = flush_path(tmp);
  if (!status.ok()) return status;

  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno_error("atomic replace failed: ", errno);

  // A bare file name lives in the working directory; its parent path is empty,
  // which open would refuse.
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // The rename has already happened here. An error from now on does not mean the old target is
  // still in place, only that the new name is not confirmed to survive a crash.
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno_error("open parent directory failed: ", errno);
  const int sync_result = ::fsync(dir_fd);
  const int sync_errno = errno;
  ::close(dir_fd);
  if (sync_result != 0) return errno_error("fsync parent directory failed: ", sync_errno);
  return Status::Ok();
}

// Copies under a temporary name and renames at the end, so the target's name shows either its
// former file or the complete copy. The directory is not flushed here: backup does that once,
// after its last file, and a caller that needs the name to survive a crash must do the same.
Status copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  // Unlinking removes a planted name, never what it points at.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno_error("cannot remove stale copy: ", errno);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error("cannot open copy source: ", errno);
  // After the unlink above the name should be free; O_EXCL makes the copy fail if something has
  // taken it again in between.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (out < 0) {
    const int open_errno = errno;
    ::close(in);
    return errno_error("cannot create copy: ", open_errno);
  }
  Status status = Status::Ok();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      status = errno_error("cannot read copy source: ", errno);
      break;
    }
    if (got == 0) break;
    status = write_all(out, buffer.data(), static_cast<size_t>(got));
    if (!status.ok()) break;
  }
  ::close(in);
  if (status.ok()) status = flush(out);
  const int close_result = ::close(out);
  const int close_errno = errno;
  if (status.ok() && close_result != 0) status = errno_error("close copy failed: ", close_errno);
  if (status.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) status = errno_error("atomic replace failed: ", errno);
  if (!status.ok()) ::unlink(tmp.c_str());
  return status;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// Expects an object with nothing mapped, since data_ and size_ are overwritten without unmapping.
// The mapping outlives the descriptor, which is closed before returning.
Status MappedFile::open(const std::filesystem::path& path) {
  // A negative size gives no errno: the message is then empty.
  auto failure = [](int err) { return io_error(err == 0 ? "" : error_text(err)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) {
    const int err = info.st_size < 0 ? 0 : errno;
    ::close(fd);
    return failure(err);
  }
  size_ = static_cast<size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file succeeds with size_ 0 and data_ left alone.
  if (size_ > 0) {
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      // Keeps the size from promising bytes that were not mapped.
      size_ = 0;
      return failure(err);
    }
    data_ = static_cast<char*>(data);
    ::madvise(data_, size_, MADV_SEQUENTIAL);
  }
  ::close(fd);
  return Status::Ok();
}

// Lets the kernel drop the pages wholly before offset, for a reader moving forward. With 4096-byte
// pages, offset 10000 gives end 8192, so the page still in use stays. The bytes remain addressable
// and are read from the file again if touched. The return value is the offset passed in, not the
// rounded one.
size_t MappedFile::release_before(size_t offset) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t end = offset / page * page;
  if (end > 0) ::madvise(data_, end, MADV_DONTNEED);
  return offset;
}

Status open_read_write(const std::filesystem::path& path, int64_t* fd) {
  const int opened = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (opened < 0) {
    const int err = errno;
    // An absent file gets its own code so that callers can tell it from a real failure; without
    // O_CREAT this open does not create one.
    if (err == ENOENT) return Status::Error(StatusCode::not_found, error_text(err));
    return errno_text(err);
  }
  *fd = opened;
  return Status::Ok();
}

Status open_read_no_follow(const std::filesystem::path& path, int64_t* fd) {
  // O_NOFOLLOW concerns only the last component: a link there makes the open fail, while links
  // among the parent directories are still followed.
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (opened < 0) return errno_text(errno);
  *fd = opened;
  return Status::Ok();
}

Status create_new_file(const std::filesystem::path& path, int64_t* fd) {
  // O_EXCL alone already refuses a link standing under the name; O_NOFOLLOW
  // says so for whoever reads the flags.
  const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (opened < 0) {
    const int err = errno;
    if (err == EEXIST) return Status::Error(StatusCode::already_exists, error_text(err));
    return errno_text(err);
  }
  *fd = opened;
  return Status::Ok();
}

// Open-file-description locks belong to the opening, not to the process. Two separate opens in one
// process therefore exclude each other, and closing an unrelated descriptor of the same file does
// not drop the lock. An exclusive lock needs a descriptor open for writing, a shared one for
// reading. Without waiting, a lock held elsewhere comes back as already_exists.
Status lock_whole_file(int64_t fd, FileLockKind kind, LockWaiting waiting) {
  struct flock request {};
  request.l_type = kind == FileLockKind::exclusive ? F_WRLCK : F_RDLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // to the end of the file, however long it grows
  request.l_pid = 0;  // required for open-file-description locks
  const bool wait = waiting == LockWaiting::wait;
  for (;;) {
    if (::fcntl(native_fd(fd), wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0) return Status::Ok();
    const int err = errno;
    // A signal handler can interrupt the wait without the lock being granted, so the request is
    // simply repeated.
    if (wait && err == EINTR) continue;
    if (!wait && (err == EAGAIN || err == EACCES)) {
      return Status::Error(StatusCode::already_exists, error_text(err));
    }
    return errno_text(err);
  }
}

// Tells whether the name still leads to the opened file, which a rename or unlink can change while
// the descriptor lives on. Inode numbers are unique only within one device, so both are compared.
// A failed lookup, such as a vanished name, counts as different.
bool same_file(int64_t fd, const std::filesystem::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(native_fd(fd), &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// Follows links, so a dangling one gives false. True means the path resolves, not that the file
// may be opened.
bool status_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Status truncate_to_empty(int64_t fd) {
  // ftruncate leaves the descriptor's offset where it was, and nothing is flushed here.
  if (::ftruncate(native_fd(fd), 0) != 0) return errno_text(errno);
  return Status::Ok();
}

// Unlike rename, link refuses a name already taken, so a file can be put under a name without
// replacing another's.
Status link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return Status::Error(StatusCode::already_exists, error_text(err));
    return errno_text(err);
  }
  return Status::Ok();
}

// Replaces an existing `to` in one step but flushes nothing; durable_replace adds the flushing.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_text(errno);
  return Status::Ok();
}

void remove_name(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

// The names come in the order the system lists them, "." and ".." included. A directory that
// cannot be opened gives an empty list, not an error.
std::vector<std::string> directory_entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  // Closed however the listing ends, running out of memory included.
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
  while (const struct dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  return names;
}

Status close_reporting(int64_t fd) {
  if (::close(native_fd(fd)) != 0) return errno_text(errno);
  return Status::Ok();
}

bool path_within_limits(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // PATH_MAX counts the terminating zero and NAME_MAX does not, hence >= here and > below. With
  // Linux's 4096 and 255, a path of 4095 bytes and a name of 255 still pass.
  if (text.size() >= PATH_MAX) return false;
  for (const std::filesystem::path& part : path) {
    if (part.native().size() > NAME_MAX) return false;
  }
  return true;
}

Status create_directories_durably(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Collected before anything is created, since afterwards it could not be told which levels are
  // new. For /data/a/b with only /data present, the list is /data/a/b, /data/a.
  std::vector<fs::path> missing;  // deepest first
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::status(p, ec).type() != fs::file_type::not_found) break;
    missing.push_back(p);
    // The root is its own parent, so without this stop the loop would not end. A relative path
    // ends at its empty parent instead.
    if (p == p.parent_path()) break;
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::Error(StatusCode::io_error, ec.message());

  // Walked backwards, from the top down: in the example /data is flushed for the entry a, then
  // /data/a for b. A new directory's name is stored in its parent, so the parent is what needs the
  // fsync.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const fs::path parent = it->parent_path();
    Status status = flush_path(parent.empty() ? fs::path(".") : parent);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

void release_free_memory() {
#ifdef __GLIBC__
  // glibc keeps freed chunks of every arena for reuse; trimming also returns
  // the whole free pages inside arenas, not only the top of the main heap.
  ::malloc_trim(0);
#endif
}

// The pages arrive zero-filled. Failure gives null, also for a size of zero, and the same size
// must be handed to unmap_anonymous later.
void* map_anonymous(size_t bytes) {
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void unmap_anonymous(void* data, size_t bytes) {
  if (data != nullptr) (void)::munmap(data, bytes);
}

// Raises the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096. If
// the limit cannot be read, both outputs are 0; if it cannot be raised, both show the unchanged
// value.
Status raise_open_file_limit(uint64_t* before, uint64_t* after) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *before = *after = 0;
    return errno_text(errno);
  }
  *before = *after = limit.rlim_cur;
  if (limit.rlim_cur >= limit.rlim_max) return Status::Ok();
  const rlim_t raised = limit.rlim_max;
  limit.rlim_cur = raised;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_text(errno);
  *after = raised;
  return Status::Ok();
}

uint64_t open_descriptors_below(uint64_t limit) {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing != nullptr) {
    const int own = ::dirfd(listing);  // open only while listing
    uint64_t count = 0;
    while (const struct dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      uint64_t fd = 0;
      const auto [end, error] = std::from_chars(name, name + std::strlen(name), fd);
      if (error != std::errc() || *end != '\0') continue;  // "." and ".."
      // The listing itself occupies a descriptor that is gone after closedir, so it is left out of
      // the count.
      if (fd < limit && fd != static_cast<uint64_t>(own)) ++count;
    }
    ::closedir(listing);
    return count;
  }
  // Without /proc each number is probed in turn, which takes time proportional to the limit; the
  // cap keeps the cast to int in range.
  const uint64_t numbers = std::min<uint64_t>(limit, static_cast<uint64_t>(INT_MAX));
  uint64_t count = 0;
  for (uint64_t fd = 0; fd < numbers; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  }
  return count;
}

unsigned usable_cpu_count() {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Fails on a machine with more processors than cpu_set_t has room for; the hardware count below
  // then stands in, and a hardware count of 0, meaning unknown, becomes 1.
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

// Combines the start ticks from /proc/self/stat with the boot time from /proc/stat. A missing or
// unreadable piece gives no value rather than a guessed time.
std::optional<ProcessStartTime> current_process_start_time() {
  std::ifstream self_stat("/proc/self/stat");
  std::ifstream system_stat("/proc/stat");
  if (!self_stat.is_open() || !system_stat.is_open()) return std::nullopt;

  std::string stat_line;
  std::getline(self_stat, stat_line);
  const std::optional<uint64_t> start_ticks = internal::parse_stat_start_ticks(stat_line);
  if (!start_ticks) return std::nullopt;

  const std::string system_text((std::istreambuf_iterator<char>(system_stat)),
                                std::istreambuf_iterator<char>());
  const std::optional<uint64_t> boot_seconds = internal::parse_boot_time(system_text);
  if (!boot_seconds) return std::nullopt;

  return internal::start_time_from(*boot_seconds, *start_ticks, ::sysconf(_SC_CLK_TCK));
}

}  // namespace velora::platform
