// Open's clean-up after a crash. A temporary file that an interrupted
// replace left behind (a checkpoint's data file, a MANIFEST, a lattice file)
// is deleted: the file it was to replace and the log still hold everything
// it held. The bytes of a torn log tail are not held anywhere else, so they
// are copied into the recovery folder before the log is cut; the folder keeps
// only the newest of the files the engine put there, so that repeated crashes
// cannot fill the disk. A tail that finds no room to be saved or cut at open
// is saved and cut later, before the first write or checkpoint that finds
// room.
//
// The folder is listed through the platform layer, whose listing throws when
// memory runs out, as everything else here does, and so fails the open. The
// standard library's directory iterator allocates inside calls that may not
// throw, and would end the process instead.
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

// Whether `name` is one the engine gives what it puts into the folder: a
// file's name, ".torn-" or ".orphan-", the process id, "-" and a clock count.
bool is_recovery_name(std::string_view name) {
  auto is_number = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const std::string_view tag : {".torn-", ".orphan-"}) {
    const size_t at = name.rfind(tag);
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view count = name.substr(at + tag.size());
    const size_t dash = count.find('-');
    if (dash != std::string_view::npos && is_number(count.substr(0, dash)) && is_number(count.substr(dash + 1))) {
      return true;
    }
  }
  return false;
}

// Whether `name` is the temporary of a save that a crash interrupted. The
// log it came from still ends in the tail, so the next open saves it again.
bool is_interrupted_save(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  return name.ends_with(kSuffix) && name.find(".torn-") != std::string_view::npos &&
         is_recovery_name(name.substr(0, name.size() - kSuffix.size()));
}

// Whether the file at `path` begins with `bytes`, read a piece at a time: a
// tail can be as large as the largest append.
bool file_starts_with(const fs::path& path, std::string_view bytes) {
  std::ifstream in(path, std::ios::binary);
  char piece[64 * 1024];
  for (size_t at = 0; at < bytes.size();) {
    const size_t size = std::min(sizeof(piece), bytes.size() - at);
    if (!in.read(piece, static_cast<std::streamsize>(size))) return false;
    if (bytes.substr(at, size) != std::string_view(piece, size)) return false;
    at += size;
  }
  return true;
}

// Whether the folder holds a saved tail of `log` with exactly `bytes`, saved
// after the log last changed. Such a tail was saved by an earlier open or
// write that could not cut it: it is still at the end of the log, and would
// otherwise be saved again by every open. A tail torn again after a cut is
// newer than the log's last change, and is saved even when its bytes are the
// same.
bool has_saved_copy(const fs::path& recovery, const fs::path& log, std::string_view bytes) {
  std::error_code ec;
  const fs::file_time_type log_changed = fs::last_write_time(log, ec);
  if (ec) return false;
  const std::string prefix = log.filename().string() + ".torn-";
  for (const std::string& name : platform::directory_entry_names(recovery)) {
    if (!name.starts_with(prefix) || !is_recovery_name(name)) continue;
    const fs::path path = recovery / name;
    std::error_code entry_error;
    if (!fs::is_regular_file(path, entry_error) || fs::file_size(path, entry_error) != bytes.size() ||
        fs::last_write_time(path, entry_error) <= log_changed || entry_error) {
      continue;
    }
    if (file_starts_with(path, bytes)) return true;
  }
  return false;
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
  if (has_saved_copy(recovery, file, bytes)) return Status::Ok();
  // The bytes take their final name only once they are all on disk: a crash
  // part-way leaves a temporary, never a part of a tail that passes for all
  // of it.
  const fs::path dest = recovery / recovery_name(file.filename().string(), "torn");
  const fs::path tmp = temp_path_for(dest);
  s = platform::create_file_exclusive(tmp, bytes);
  if (s.ok()) {
    s = platform::rename_file(tmp, dest);
    if (!s.ok()) platform::remove_name(tmp);
  }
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

namespace {

// Saves the tail that open left in the log, once: a cut that fails after it
// leaves the copy, and a later try only cuts.
Status save_uncut_tail(const fs::path& dir, const fs::path& log, VeloraDB::Impl::UncutTornTail* uncut) {
  if (uncut->saved) return Status::Ok();
  std::string tail;
  {
    std::ifstream in(log, std::ios::binary);
    if (in) in.seekg(static_cast<std::streamoff>(uncut->torn_from));
    if (!in) return io_error("cannot read " + log.string());
    tail.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return io_error("cannot read " + log.string());
  }
  Status s = save_cut_tail(dir, log, tail);
  if (s.ok()) uncut->saved = true;
  return s;
}

// Removes the entry "`label`: `message`" from a maintenance warning (entries
// joined by "; "), when it is there.
void drop_warning_entry(std::string* warning, const char* label, const std::string& message) {
  const std::string entry = std::string(label) + ": " + message;
  constexpr std::string_view kJoin = "; ";
  for (size_t at = warning->find(entry); at != std::string::npos; at = warning->find(entry, at + 1)) {
    const size_t end = at + entry.size();
    const bool starts = at == 0 || std::string_view(*warning).substr(0, at).ends_with(kJoin);
    const bool ends = end == warning->size() || std::string_view(*warning).substr(end).starts_with(kJoin);
    if (!starts || !ends) continue;
    if (end < warning->size()) {
      warning->erase(at, entry.size() + kJoin.size());
    } else {
      warning->erase(at == 0 ? 0 : at - kJoin.size());
    }
    return;
  }
}

}  // namespace

Status VeloraDB::Impl::settle_torn_tail_unlocked() {
  if (!uncut_torn_tail.present) return Status::Ok();
  Status s = save_uncut_tail(dir, wal_path, &uncut_torn_tail);
  if (s.ok()) s = cut_log_tail(wal_path, uncut_torn_tail.cut_at, &log);
  if (!s.ok()) return prefixed("torn WAL tail still in the log: ", s);
  // The warning open gave about the tail no longer holds.
  drop_warning_entry(&maintenance_warning, kTornTailLabel, uncut_torn_tail.failure.message);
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
  std::vector<fs::path> interrupted;
  size_t kept = 0;
  uintmax_t kept_bytes = 0;
  const fs::path recovery = dir / kRecoveryDirName;
  for (const std::string& name : platform::directory_entry_names(recovery)) {
    const bool interrupted_save = is_interrupted_save(name);
    if (!interrupted_save && !is_recovery_name(name)) continue;
    const fs::path path = recovery / name;
    std::error_code entry_error;
    if (!fs::is_regular_file(path, entry_error) || entry_error) continue;
    if (interrupted_save) {
      interrupted.push_back(path);
      continue;
    }
    Kept file{path, fs::last_write_time(path, entry_error), fs::file_size(path, entry_error)};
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
  for (const fs::path& path : interrupted) {
    std::error_code ignored;
    fs::remove(path, ignored);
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
