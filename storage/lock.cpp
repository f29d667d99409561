// The LOCK file: keeps every other handle, in this process or in another, out
// of a database directory while one handle has it open.
//
// Two things guard the directory together. The file's text names the owner's
// process id, so that a LOCK left behind by a process that no longer runs can
// be recognised and taken over. And the owner holds an open-file-description
// write lock (F_OFD_SETLK) on the whole file for as long as its handle is
// open; the kernel drops it when the descriptor is closed or the process
// ends. The text is read and rewritten only by a holder of that lock, so two
// processes that both find a stale LOCK cannot both take the directory: the
// first to lock the file rewrites it in place and keeps the lock, and the
// second is refused. Removing a stale LOCK and creating a fresh one instead
// would leave a window in which a third process could create its own.
//
// Open-file-description locks conflict between two descriptors of one
// process too, unlike classic POSIX record locks, so two handles of one
// process cannot both own a directory either.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "storage/db_impl.h"
#include "storage/platform_posix.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Each pass that finds the LOCK replaced or removed under it starts over;
// a LOCK that keeps changing is in someone else's hands.
constexpr int kMaxAttempts = 16;

constexpr mode_t kLockFileMode = 0644;

// GNU strerror_r returns the text; the XSI variant fills the buffer instead.
[[maybe_unused]] const char* pick_error_text(const char* gnu_result, const char* /*buffer*/) {
  return gnu_result;
}
[[maybe_unused]] const char* pick_error_text(int /*xsi_result*/, const char* buffer) {
  return buffer;
}

Status io_error(const char* prefix, int err) {
  char buffer[256] = {};
  return Status::Error(StatusCode::io_error,
                       prefix + std::string(pick_error_text(strerror_r(err, buffer, sizeof(buffer)), buffer)));
}

Status lock_exists(const fs::path& lock_path) {
  return Status::Error(StatusCode::already_exists, "database lock exists: " + lock_path.string());
}

// Takes the write lock on the whole file. Without `wait` a lock held by any
// other open file description fails at once with EAGAIN or EACCES.
bool lock_whole_file(int fd, bool wait) {
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // to the end of the file, however long it grows
  request.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0) return true;
    if (!(wait && errno == EINTR)) return false;
  }
}

// Whether `fd` is still the file that `path` names: a LOCK may have been
// released (and removed) or replaced between our open and our lock.
bool names_same_file(int fd, const fs::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// The first number in the file: leading white space skipped, then decimal
// digits. 0 when there is none, when it does not fit 64 bits or when the file
// cannot be read, so that a LOCK whose owner cannot be told is never taken
// over.
uint64_t read_owner_pid(int fd) {
  char buffer[256];
  const ssize_t got = ::pread(fd, buffer, sizeof(buffer), 0);
  if (got <= 0) return 0;
  const size_t size = static_cast<size_t>(got);
  size_t pos = 0;
  while (pos < size && (buffer[pos] == ' ' || (buffer[pos] >= '\t' && buffer[pos] <= '\r'))) ++pos;
  uint64_t pid = 0;
  const size_t digits_start = pos;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  while (pos < size && buffer[pos] >= '0' && buffer[pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(buffer[pos] - '0');
    if (pid > (kMax - digit) / 10) return 0;
    pid = pid * 10 + digit;
    ++pos;
  }
  return pos == digits_start ? 0 : pid;
}

// Whether the LOCK open as `fd`, naming `owner`, was left behind by a process
// that no longer runs.
bool lock_is_stale(int fd, uint64_t owner) {
  if (owner == platform::current_pid()) {
    // Our own id in a LOCK written before this process started: an earlier
    // process that had the same id left it.
    const std::optional<platform::ProcessStartTime> started = platform::current_process_start_time();
    struct stat info {};
    constexpr time_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    if (started && ::fstat(fd, &info) == 0 && info.st_mtim.tv_sec < kMaxSeconds) {
      const platform::ProcessStartTime modified(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                std::chrono::nanoseconds(info.st_mtim.tv_nsec));
      if (modified < *started) return true;
    }
  }
  // Ids 0 and 1 count as alive, and so does our own id.
  return owner > 1 && !platform::process_is_alive(owner);
}

// Replaces the LOCK's text by this process's id, in place and under the lock
// held on `fd`, and forces it to disk.
Status write_owner(int fd) {
  if (::ftruncate(fd, 0) != 0) return io_error("truncate lock file failed: ", errno);
  const std::string text = std::to_string(platform::current_pid()) + "\n";
  Status status = platform::write_all(fd, text.data(), text.size());
  if (status.ok()) status = platform::flush(fd);
  return status;
}

enum class Claim { acquired, refused, retry, failed };

}  // namespace

Status VeloraDB::Impl::acquire_lock() {
  // A handle owns at most one directory; taking a second LOCK would leak the
  // first one's descriptor and lock.
  if (lock_fd != -1) return lock_exists(lock_path);

  Status failure;
  // With the lock held on `fd` (a file judged stale, or one just created),
  // writes our id into it and keeps it. On failure, better no LOCK than one
  // with a broken text that nobody could ever take over.
  auto take_over = [&](int fd) -> Claim {
    failure = write_owner(fd);
    if (!failure.ok()) {
      ::unlink(lock_path.c_str());
      ::close(fd);
      return Claim::failed;
    }
    lock_fd = fd;
    return Claim::acquired;
  };
  // Claims an existing LOCK: refused while anyone holds it or while its owner
  // may still run; taken over, in place, when its owner is gone.
  auto claim_existing = [&]() -> Claim {
    if (!options.recover_stale_lock) return Claim::refused;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Claim::retry : Claim::refused;
    if (!lock_whole_file(fd, false)) {
      const int err = errno;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) return Claim::refused;
      failure = io_error("lock file lock failed: ", err);
      return Claim::failed;
    }
    if (!names_same_file(fd, lock_path)) {
      ::close(fd);
      return Claim::retry;
    }
    if (!lock_is_stale(fd, read_owner_pid(fd))) {
      ::close(fd);
      return Claim::refused;
    }
    return take_over(fd);
  };

  // Creates a fresh LOCK. Until its text is written it reads as owner 0,
  // which nobody takes over, so a checker that locks it in between refuses.
  auto create_new = [&]() -> Claim {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
      if (errno == EEXIST) return Claim::retry;
      failure = io_error("exclusive create failed: ", errno);
      return Claim::failed;
    }
    // A checker that found the new file holds its lock only briefly.
    if (!lock_whole_file(fd, true)) {
      failure = io_error("lock file lock failed: ", errno);
      if (names_same_file(fd, lock_path)) ::unlink(lock_path.c_str());
      ::close(fd);
      return Claim::failed;
    }
    if (!names_same_file(fd, lock_path)) {
      ::close(fd);
      return Claim::retry;
    }
    return take_over(fd);
  };

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // When the LOCK's status cannot be read, creating it tells what is wrong.
    struct stat info {};
    const Claim claim = ::stat(lock_path.c_str(), &info) == 0 ? claim_existing() : create_new();
    switch (claim) {
      case Claim::acquired: return Status::Ok();
      case Claim::refused: return lock_exists(lock_path);
      case Claim::failed: return failure;
      case Claim::retry: break;
    }
  }
  return lock_exists(lock_path);
}

void VeloraDB::Impl::release_lock() {
  // Only the holder removes the LOCK: a handle that never took it must not
  // remove the one another handle holds.
  if (lock_fd == -1) return;
  // Removed while still locked, so that no one can claim the old file in
  // between; and only while it is still ours.
  if (!lock_path.empty() && names_same_file(static_cast<int>(lock_fd), lock_path)) {
    ::unlink(lock_path.c_str());
  }
  platform::close_file(lock_fd);
  lock_fd = -1;
}

}  // namespace velora
