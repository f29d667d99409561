// The recovery folder: where open puts what it will not keep in place, so
// that nothing is ever discarded without a trace. A temporary file that an
// interrupted write left behind is moved there, and the bytes of a torn log
// tail are copied there before the log is cut.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/db_impl.h"
#include "storage/platform_posix.h"

namespace velora {

namespace fs = std::filesystem;

namespace {

// The folder, created durably when missing.
Status make_recovery_dir(const fs::path& dir, fs::path* recovery, const char* what) {
  *recovery = dir / "recovery";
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

}  // namespace

Status quarantine_stale_tmp(const fs::path& dir, const fs::path& target) {
  const fs::path tmp = temp_path_for(target);
  std::error_code ec;
  if (!fs::exists(tmp, ec) || ec) return Status::Ok();
  fs::path recovery;
  Status s = make_recovery_dir(dir, &recovery, "cannot create recovery quarantine: ");
  if (!s.ok()) return s;
  const fs::path dest = recovery / recovery_name(tmp.filename().string(), "orphan");
  fs::rename(tmp, dest, ec);
  if (ec) {
    return Status::Error(StatusCode::io_error,
                         "cannot quarantine stale temp file " + tmp.string() + ": " + ec.message());
  }
  return platform::flush_path(recovery);
}

Status save_cut_tail(const fs::path& dir, const fs::path& file, std::string_view bytes) {
  fs::path recovery;
  Status s = make_recovery_dir(dir, &recovery, "cannot save torn tail: ");
  if (!s.ok()) return s;
  const fs::path dest = recovery / recovery_name(file.filename().string(), "torn");
  s = platform::create_file_exclusive(dest, bytes);
  if (s.ok()) s = platform::flush_path(recovery);
  if (!s.ok()) return Status::Error(StatusCode::io_error, "cannot save torn tail: " + s.message);
  return Status::Ok();
}

}  // namespace velora
