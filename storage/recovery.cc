// Open's clean-up after a crash. A temporary file that an interrupted
// replace left behind (a checkpoint's data file, a MANIFEST, a lattice file)
// is deleted: the file it was to replace and the log still hold everything
// it held. The bytes of a torn log tail are not held anywhere else, so they
// are copied into the recovery folder before the log is cut; the folder keeps
// only the newest of them, so that repeated crashes cannot fill the disk. A
// tail that finds no room to be saved at open is saved and cut later, before
// the first write or checkpoint that finds room.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/db_impl.h"
#include "storage/fault_injection.h"
#include "storage/file_names.h"
#include "storage/platform_posix.h"

namespace velora {

namespace fs = std::filesystem;

namespace {

// The folder, created durably when missing.
Status make_recovery_dir(const fs::path& dir, fs::path* recovery, const char* what) {
  *recovery = dir / kRecoveryDirName;
  Status s = platform::create_directories_durably(*recovery);
  if (!s.ok()) return Status::Error(StatusCode::io_error, std::string(what) + s.message);
  return Status::Ok();
}

// `name` + "." + `tag` + "-" + process id + "-" + clock count: a name no
// earlier open used.
std::string recovery_name(const std::string& name, const char* tag) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  return name + "." + tag + "-" + std::to_string(platform::current_pid()) + "-" + std::to_string(ticks);
}

// A directory at a temporary file's name was not made by the engine: it is
// moved into the recovery folder rather than deleted with what it holds.
Status quarantine_directory(const fs::path& dir, const fs::path& tmp) {
  fs::path recovery;
  Status s = make_recovery_dir(dir, &recovery, "cannot create recovery quarantine: ");
  if (!s.ok()) return s;
  const fs::path dest = recovery / recovery_name(tmp.filename().string(), "orphan");
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) {
    return Status::Error(StatusCode::io_error,
                         "cannot quarantine stale temp file " + tmp.string() + ": " + ec.message());
  }
  return platform::flush_path(recovery);
}

}  // namespace

Status remove_stale_tmp(const fs::path& dir, const fs::path& target) {
  const fs::path tmp = temp_path_for(target);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(tmp, ec);
  if (ec || !fs::exists(status)) return Status::Ok();
  if (fs::is_directory(status)) return quarantine_directory(dir, tmp);
  // Removing it needs no free space, so a full disk still opens. A removal
  // that a crash undoes is simply done again by the next open.
  fs::remove(tmp, ec);
  if (ec) {
    return Status::Error(StatusCode::io_error, "cannot remove stale temp file " + tmp.string() + ": " + ec.message());
  }
  return Status::Ok();
}

Status save_cut_tail(const fs::path& dir, const fs::path& file, std::string_view bytes) {
  fs::path recovery;
  Status s = make_recovery_dir(dir, &recovery, "cannot save torn tail: ");
  if (!s.ok()) return s;
  const fs::path dest = recovery / recovery_name(file.filename().string(), "torn");
  s = platform::create_file_exclusive(dest, bytes);
  if (s.ok()) s = platform::flush_path(recovery);
  if (!s.ok()) return Status::Error(StatusCode::io_error, "cannot save torn tail: " + s.message);
  bound_recovery_folder(dir, dest);
  return Status::Ok();
}

Status cut_log_tail(const fs::path& log, uint64_t good_end, LogWriter* writer) {
  std::error_code ec;
  resize_log(log, good_end, ec);
  if (ec) return io_error("cannot truncate torn WAL tail: " + ec.message());
  Status flushed = writer != nullptr ? writer->flush_cut() : platform::flush_path(log);
  if (!flushed.ok()) return prefixed("cannot flush repaired WAL: ", flushed);
  return Status::Ok();
}

Status VeloraDB::Impl::settle_torn_tail_unlocked() {
  if (!uncut_torn_tail.present) return Status::Ok();
  std::string tail;
  {
    std::ifstream in(wal_path, std::ios::binary);
    if (in) in.seekg(static_cast<std::streamoff>(uncut_torn_tail.torn_from));
    if (!in) return io_error("cannot read " + wal_path.string());
    tail.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return io_error("cannot read " + wal_path.string());
  }
  Status s = save_cut_tail(dir, wal_path, tail);
  if (s.ok()) s = cut_log_tail(wal_path, uncut_torn_tail.cut_at, &log);
  if (!s.ok()) return prefixed("torn WAL tail still in the log: ", s);
  uncut_torn_tail = UncutTornTail{};
  return Status::Ok();
}

void bound_recovery_folder(const fs::path& dir, const fs::path& saved_now) {
  struct Kept {
    fs::path path;
    fs::file_time_type modified;
    uintmax_t size = 0;
  };
  std::vector<Kept> files;
  size_t kept = 0;
  uintmax_t kept_bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir / kRecoveryDirName, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || entry_error) continue;
    Kept file{it->path(), it->last_write_time(entry_error), it->file_size(entry_error)};
    if (entry_error) continue;
    // The file just saved is the newest whatever the clock says: a clock set
    // back would date it before the files it is to outlive.
    if (!saved_now.empty() && file.path.filename() == saved_now.filename()) {
      ++kept;
      kept_bytes += file.size;
      continue;
    }
    files.push_back(std::move(file));
  }
  // Newest first; the clock count in the names orders files of one moment.
  std::sort(files.begin(), files.end(), [](const Kept& a, const Kept& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path.filename().string() > b.path.filename().string();
  });
  bool full = false;
  for (const Kept& file : files) {
    full = full || kept >= kRecoveryKeptFiles || kept_bytes >= kRecoveryKeptBytes ||
           file.size > kRecoveryKeptBytes - kept_bytes;
    if (!full) {
      ++kept;
      kept_bytes += file.size;
      continue;
    }
    // Best effort: a file that cannot be removed now goes at a later open.
    std::error_code ignored;
    fs::remove(file.path, ignored);
  }
}

}  // namespace velora
