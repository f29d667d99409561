// Saving a model world. The snapshot goes into a temporary file that this
// call alone created, beside the target, and is then renamed over the target
// and made durable. The temporary name is unique and opened exclusively
// without following links, so a file or link planted under a guessable name
// can neither receive the snapshot nor be truncated by it.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/model_world.h"
#include "runtime/model_world_codec.h"
#include "storage/platform_posix.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// A name is taken only by leftovers of an earlier process that had the same
// pid, or by files someone planted; a bounded number of fresh names is enough.
constexpr int kTempNameAttempts = 64;

// The longest file name the usual Linux file systems accept.
constexpr size_t kMaxFileNameBytes = 255;

// A bare file name lives in the working directory.
fs::path directory_or_cwd(const fs::path& dir) { return dir.empty() ? fs::path(".") : dir; }

uint64_t unpredictable_bits() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

std::string hex(uint64_t value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, 16);
  return std::string(buffer, result.ptr);
}

// "<target name>.<pid>.<counter>.<random>.tmp", the target name shortened
// when the whole would be too long for a file name.
std::string temp_file_name(const std::string& target_name) {
  static std::atomic<uint64_t> counter{0};
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict for
  // "literal" + std::string.
  std::string suffix = ".";
  suffix += std::to_string(platform::current_pid());
  suffix += '.';
  suffix += std::to_string(counter.fetch_add(1));
  suffix += '.';
  suffix += hex(unpredictable_bits());
  suffix += ".tmp";
  return target_name.substr(0, kMaxFileNameBytes - suffix.size()) + suffix;
}

// Creates a new, empty temporary file in `dir` for the target named
// `target_name`; never opens an existing file or follows a link.
Status create_temp_file(const fs::path& dir, const std::string& target_name, int64_t* fd,
                        fs::path* tmp) {
  Status created;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const fs::path candidate = dir / temp_file_name(target_name);
    created = platform::create_new_file(candidate, fd);
    if (created.ok()) {
      *tmp = candidate;
      return Status::Ok();
    }
    if (created.code != static_cast<int>(StatusCode::already_exists)) break;
  }
  return io_error("cannot write model-world snapshot: " + created.message);
}

std::string snapshot_text(const ModelWorld& world) {
  std::string text(model_world_codec::kHeader);
  text.push_back('\n');
  for (const ModelWorldNode& node : world.nodes) model_world_codec::append_node_line(node, &text);
  for (const ModelWorldEvent& event : world.events) {
    model_world_codec::append_event_line(event, &text);
  }
  return text;
}

}  // namespace

Status ModelWorld::save(const std::filesystem::path& path) const {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    // The new directory's entry must survive a crash together with the
    // snapshot renamed into it.
    Status status = platform::create_directories_durably(dir);
    if (!status.ok()) return io_error("cannot create model-world directory: " + status.message);
  }

  const std::string target_name = path.filename().string();
  if (target_name.empty()) return io_error("cannot write model-world snapshot");
  int64_t fd = -1;
  fs::path tmp;
  Status status = create_temp_file(dir, target_name, &fd, &tmp);
  if (!status.ok()) return status;

  const std::string text = snapshot_text(*this);
  const Status written = platform::write_all(fd, text.data(), text.size());
  if (!written.ok()) status = prefixed("failed flushing model-world snapshot: ", written);
  if (status.ok()) status = platform::flush(fd);
  const Status closed = platform::close_reporting(fd);
  if (!closed.ok() && status.ok()) status = io_error("failed flushing model-world snapshot: " + closed.message);
  // A unique name that nobody will ever write again must not be left behind.
  if (!status.ok()) {
    platform::remove_name(tmp);
    return status;
  }

  // Not durable_replace: that forces the temporary by name once more and
  // reports a failing directory flush in words of its own; this save has
  // forced the file through its descriptor already.
  const Status renamed = platform::rename_file(tmp, path);
  if (!renamed.ok()) {
    platform::remove_name(tmp);
    return io_error("atomic replace failed: " + renamed.message);
  }
  return platform::flush_path(directory_or_cwd(dir));
}

}  // namespace velora
