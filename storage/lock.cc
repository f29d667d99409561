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

Status lock_exists(const fs::path& lock_path) {
  return Status::Error(StatusCode::already_exists, "database lock exists: " + lock_path.string());
}

// Replaces the LOCK's text by this process's id, in place and under the lock
// held on `fd`, and forces it to disk. When the disk has no room for the id
// the file is left empty: the lock held on it is what counts.
Status write_owner(int64_t fd) {
  Status truncated = platform::truncate_to_empty(fd);
  if (!truncated.ok()) return io_error("truncate lock file failed: " + truncated.message);
  const std::string text = std::to_string(platform::current_pid()) + "\n";
  Status status = platform::write_all(fd, text.data(), text.size());
  if (status.ok()) return platform::flush(fd);
  if (!platform::is_out_of_space(status)) return status;
  truncated = platform::truncate_to_empty(fd);
  if (!truncated.ok()) return io_error("truncate lock file failed: " + truncated.message);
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
void remove_stray_temporaries(const fs::path& dir, int64_t held_fd) {
  std::vector<fs::path> candidates;
  for (const std::string& name : platform::directory_entry_names(dir)) {
    if (std::string_view(name).substr(0, kTempPrefix.size()) == kTempPrefix) candidates.push_back(dir / name);
  }
  for (const fs::path& path : candidates) {
    if (platform::same_file(held_fd, path)) {
      platform::remove_name(path);
      continue;
    }
    int64_t fd = -1;
    if (!platform::open_read_no_follow(path, &fd).ok()) continue;
    // A shared lock is refused while the creator holds its exclusive one.
    const Status locked = platform::lock_whole_file(fd, platform::FileLockKind::shared,
                                                    platform::LockWaiting::fail_at_once);
    if (locked.ok() && platform::same_file(fd, path)) platform::remove_name(path);
    platform::close_file(fd);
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
  auto take_over = [&](int64_t fd) -> Claim {
    failure = write_owner(fd);
    if (!failure.ok()) {
      platform::remove_name(lock_path);
      platform::close_file(fd);
      return Claim::failed;
    }
    lock_fd = fd;
    return Claim::acquired;
  };
  // Claims an existing LOCK: refused while anyone holds it; taken over, in
  // place, when nobody does.
  auto claim_existing = [&]() -> Claim {
    if (!options.recover_stale_lock) return Claim::refused;
    int64_t fd = -1;
    const Status opened = platform::open_read_write(lock_path, &fd);
    if (!opened.ok()) return opened.code == static_cast<int>(StatusCode::not_found) ? Claim::retry : Claim::refused;
    const Status locked = platform::lock_whole_file(fd, platform::FileLockKind::exclusive,
                                                    platform::LockWaiting::fail_at_once);
    if (!locked.ok()) {
      platform::close_file(fd);
      if (locked.code == static_cast<int>(StatusCode::already_exists)) return Claim::refused;
      failure = io_error("lock file lock failed: " + locked.message);
      return Claim::failed;
    }
    if (!platform::same_file(fd, lock_path)) {
      platform::close_file(fd);
      return Claim::retry;
    }
    return take_over(fd);
  };

  // Creates a fresh LOCK under a temporary name, complete and locked, then
  // links it into place.
  auto create_new = [&]() -> Claim {
    const fs::path temp_path = unique_temp_path(lock_path);
    int64_t fd = -1;
    const Status created = platform::create_new_file(temp_path, &fd);
    if (!created.ok()) {
      failure = io_error("exclusive create failed: " + created.message);
      return Claim::failed;
    }
    auto give_up = [&](Claim claim) {
      if (platform::same_file(fd, temp_path)) platform::remove_name(temp_path);
      platform::close_file(fd);
      return claim;
    };
    // Another opener sweeping temporaries holds the lock only briefly.
    const Status locked =
        platform::lock_whole_file(fd, platform::FileLockKind::exclusive, platform::LockWaiting::wait);
    if (!locked.ok()) {
      failure = io_error("lock file lock failed: " + locked.message);
      return give_up(Claim::failed);
    }
    // Swept away as a stray before we locked it: start over.
    if (!platform::same_file(fd, temp_path)) return give_up(Claim::retry);
    failure = write_owner(fd);
    if (!failure.ok()) return give_up(Claim::failed);
    const Status linked = platform::link_file(temp_path, lock_path);
    if (!linked.ok()) {
      // Someone else's LOCK appeared in between: judge that one instead.
      if (linked.code == static_cast<int>(StatusCode::already_exists)) return give_up(Claim::retry);
      failure = io_error("lock file link failed: " + linked.message);
      return give_up(Claim::failed);
    }
    platform::remove_name(temp_path);
    lock_fd = fd;
    return Claim::acquired;
  };

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // When the LOCK's status cannot be read, creating it tells what is wrong.
    const Claim claim = platform::status_readable(lock_path) ? claim_existing() : create_new();
    switch (claim) {
      case Claim::acquired:
        remove_stray_temporaries(lock_path.parent_path(), lock_fd);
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
  if (!lock_path.empty() && platform::same_file(lock_fd, lock_path)) platform::remove_name(lock_path);
  platform::close_file(lock_fd);
  lock_fd = -1;
}

}  // namespace velora
