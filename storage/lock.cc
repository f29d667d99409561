// The LOCK file: keeps every other handle, in this process or in another, out
// of a database directory while one handle has it open.
//
// Ownership is decided by the lock on the file alone: the owner holds an
// open-file-description write lock (F_OFD_SETLK) on the whole file for as
// long as its handle is open, and the kernel drops it when the descriptor is
// closed or the process ends. A LOCK that nobody holds is therefore left
// behind, and it is taken over whatever its text says: a process killed with
// its parent not yet reaping it (a zombie) still "runs" by its id, and ids are
// reused, but neither holds a descriptor. The text (the owner's process id) is
// only there for people and tools looking at the directory. Two processes
// that both find a LOCK left behind cannot both take the directory: the first
// to lock the file rewrites it in place and keeps the lock, and the second is
// refused.
// Removing the old LOCK and creating a fresh one instead would leave a window
// in which a third process could create its own.
//
// A new LOCK is never visible unlocked. It is created under a name of its own
// ("LOCK.tmp." plus the creator's id and a sequence number), locked, given the
// creator's id and only then linked to "LOCK"; link() fails when "LOCK"
// already exists, so creation stays exclusive. Temporaries that a killed
// creator left behind are removed by the next process that takes the
// directory. On a full disk the id may not fit: the LOCK then stays empty,
// which changes nothing about who owns it, so a full disk never keeps a
// database from opening.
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

Status errno_error(const char* prefix, int err) { return io_error(prefix + platform::error_text(err)); }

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

// Replaces the LOCK's text by this process's id, in place and under the lock
// held on `fd`, and forces it to disk. When the disk has no room for the id
// the file is left empty: the lock held on it is what counts.
Status write_owner(int fd) {
  if (::ftruncate(fd, 0) != 0) return errno_error("truncate lock file failed: ", errno);
  const std::string text = std::to_string(platform::current_pid()) + "\n";
  Status status = platform::write_all(fd, text.data(), text.size());
  if (status.ok()) return platform::flush(fd);
  if (!platform::is_out_of_space(status)) return status;
  if (::ftruncate(fd, 0) != 0) return errno_error("truncate lock file failed: ", errno);
  return Status::Ok();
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
  // With the lock held on `fd` (a LOCK nobody held, or one just created),
  // writes our id into it and keeps it. On failure the LOCK is removed
  // rather than left with a broken text.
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
  // Claims an existing LOCK: refused while anyone holds it; taken over, in
  // place, when nobody does.
  auto claim_existing = [&]() -> Claim {
    if (!options.recover_stale_lock) return Claim::refused;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Claim::retry : Claim::refused;
    if (!lock_whole_file(fd, false)) {
      const int err = errno;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) return Claim::refused;
      failure = errno_error("lock file lock failed: ", err);
      return Claim::failed;
    }
    if (!names_same_file(fd, lock_path)) {
      ::close(fd);
      return Claim::retry;
    }
    return take_over(fd);
  };

  // Creates a fresh LOCK under a temporary name, complete and locked, then
  // links it into place.
  auto create_new = [&]() -> Claim {
    const fs::path temp_path = unique_temp_path(lock_path);
    const int fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
      failure = errno_error("exclusive create failed: ", errno);
      return Claim::failed;
    }
    auto give_up = [&](Claim claim) {
      if (names_same_file(fd, temp_path)) ::unlink(temp_path.c_str());
      ::close(fd);
      return claim;
    };
    // Another opener sweeping temporaries holds the lock only briefly.
    if (!lock_whole_file(fd, true)) {
      failure = errno_error("lock file lock failed: ", errno);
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
      failure = errno_error("lock file link failed: ", err);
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
