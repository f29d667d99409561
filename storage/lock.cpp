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
// A new LOCK is never visible half made. It is created under a name of its
// own ("LOCK.tmp." plus the creator's id and a sequence number), locked,
// given the creator's id, forced to disk and only then linked to "LOCK";
// link() fails when "LOCK" already exists, so creation stays exclusive. A
// process killed at any instant therefore leaves either no LOCK, or a LOCK
// that names it, or a LOCK rewritten in place by a take-over that it held
// locked throughout. Since no live process ever leaves a LOCK unlocked, one
// that nobody holds and whose owner cannot be read at all (empty or garbled,
// as a crash half-way through an in-place rewrite leaves it) is taken over.
// Temporaries that a killed creator left behind are removed by the next
// process that takes the directory.
//
// Open-file-description locks conflict between two descriptors of one
// process too, unlike classic POSIX record locks, so two handles of one
// process cannot both own a directory either.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// digits. Absent when the text holds no such number, or one that does not fit
// 64 bits: an owner that cannot be read. 0 when the file cannot be read at
// all, which counts as alive, so that a LOCK is never taken over on a guess.
std::optional<uint64_t> read_owner_pid(int fd) {
  char buffer[256];
  const ssize_t got = ::pread(fd, buffer, sizeof(buffer), 0);
  if (got < 0) return 0;
  const size_t size = static_cast<size_t>(got);
  size_t pos = 0;
  while (pos < size && (buffer[pos] == ' ' || (buffer[pos] >= '\t' && buffer[pos] <= '\r'))) ++pos;
  uint64_t pid = 0;
  const size_t digits_start = pos;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  while (pos < size && buffer[pos] >= '0' && buffer[pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(buffer[pos] - '0');
    if (pid > (kMax - digit) / 10) return std::nullopt;
    pid = pid * 10 + digit;
    ++pos;
  }
  if (pos == digits_start) return std::nullopt;
  return pid;
}

// Whether the LOCK open as `fd` and locked by us, naming `owner`, was left
// behind by a process that no longer runs.
bool lock_is_stale(int fd, std::optional<uint64_t> read_owner) {
  // Nobody holds it and no live process leaves a LOCK unlocked: its maker
  // died before the text was complete.
  if (!read_owner) return true;
  const uint64_t owner = *read_owner;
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

constexpr std::string_view kTempPrefix = "LOCK.tmp.";

// A name no other creation uses: this process's id and a sequence number.
std::filesystem::path unique_temp_path(const fs::path& lock_path) {
  static std::atomic<uint64_t> sequence{0};
  return lock_path.parent_path() / (std::string(kTempPrefix) + std::to_string(platform::current_pid()) + "." +
                                    std::to_string(sequence.fetch_add(1)));
}

// Removes the LOCK temporaries in `dir` that nobody holds: a creator killed
// before it linked its file, or after but before removing the temporary name.
// A creator at work holds its temporary locked (and checks after locking that
// it was not removed), so it is never disturbed. A temporary that is another
// name of the LOCK held on `held_fd` goes too. Best effort: a failure only
// leaves the file for the next open.
void remove_stray_temporaries(const fs::path& dir, int held_fd) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<fs::path> candidates;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.substr(0, kTempPrefix.size()) == kTempPrefix) candidates.push_back(dir / std::string(name));
  }
  ::closedir(listing);
  for (const fs::path& path : candidates) {
    if (names_same_file(held_fd, path)) {
      ::unlink(path.c_str());
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct flock request {};
    request.l_type = F_RDLCK;
    request.l_whence = SEEK_SET;
    request.l_pid = 0;
    if (::fcntl(fd, F_OFD_SETLK, &request) == 0 && names_same_file(fd, path)) ::unlink(path.c_str());
    ::close(fd);
  }
}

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

  // Creates a fresh LOCK under a temporary name, complete and locked, then
  // links it into place.
  auto create_new = [&]() -> Claim {
    const fs::path temp_path = unique_temp_path(lock_path);
    const int fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
      failure = io_error("exclusive create failed: ", errno);
      return Claim::failed;
    }
    auto give_up = [&](Claim claim) {
      if (names_same_file(fd, temp_path)) ::unlink(temp_path.c_str());
      ::close(fd);
      return claim;
    };
    // Another opener sweeping temporaries holds the lock only briefly.
    if (!lock_whole_file(fd, true)) {
      failure = io_error("lock file lock failed: ", errno);
      return give_up(Claim::failed);
    }
    // Swept away as a stray before we locked it: start over.
    if (!names_same_file(fd, temp_path)) return give_up(Claim::retry);
    failure = write_owner(fd);
    if (!failure.ok()) return give_up(Claim::failed);
    if (::link(temp_path.c_str(), lock_path.c_str()) != 0) {
      const int err = errno;
      // Someone else's LOCK appeared in between: judge that one instead.
      if (err == EEXIST) return give_up(Claim::retry);
      failure = io_error("lock file link failed: ", err);
      return give_up(Claim::failed);
    }
    ::unlink(temp_path.c_str());
    lock_fd = fd;
    return Claim::acquired;
  };

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // When the LOCK's status cannot be read, creating it tells what is wrong.
    struct stat info {};
    const Claim claim = ::stat(lock_path.c_str(), &info) == 0 ? claim_existing() : create_new();
    switch (claim) {
      case Claim::acquired:
        remove_stray_temporaries(lock_path.parent_path(), static_cast<int>(lock_fd));
        return Status::Ok();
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
