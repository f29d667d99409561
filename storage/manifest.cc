// The MANIFEST: the format versions of the stored files, the dimension of the
// database and its counters, protected by a checksum. It is read at open
// before anything else is touched, so that a directory written by a newer
// format or with another dimension is refused, and rewritten at open, at close
// and after every checkpoint.
#include "storage/manifest.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "storage/codec.h"
#include "storage/db_impl.h"
#include "storage/hash.h"
#include "storage/platform_posix.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "veloradb_manifest_v1";
constexpr std::string_view kChecksumKey = "checksum=";

// The format versions this build writes, and the newest it reads.
constexpr uint64_t kStorageFormat = 2;
constexpr uint64_t kWalFrameFormat = 1;
constexpr uint64_t kLatticeFormat = 1;
constexpr uint64_t kExtractionFormat = 1;

struct FormatLimit {
  std::string_view key;
  uint64_t newest;
  const char* message;
};
constexpr FormatLimit kFormatLimits[] = {
    {"storage_format=", kStorageFormat, "unsupported storage format"},
    {"wal_frame_format=", kWalFrameFormat, "unsupported WAL frame format"},
    {"lattice_format=", kLatticeFormat, "unsupported lattice format"},
    {"extraction_format=", kExtractionFormat, "unsupported extraction format"},
};

// Lines whose value must be a number although the reader does not use it:
// the counters are rebuilt from the tables at open.
constexpr std::string_view kCheckedOnlyKeys[] = {"physical_lattice_storage=", "version="};

constexpr std::string_view kDimensionKey = "dimension=";
constexpr std::string_view kNextTxidKey = "next_txid=";
// The id counters bound the ids replay accepts (see wal.cc).
constexpr std::string_view kNextNodeIdKey = "next_node_id=";
constexpr std::string_view kNextEdgeIdKey = "next_edge_id=";

// Decimal text converted as std::stoull converts it in the classic locale
// (leading white space and a sign accepted), and nothing may follow the
// digits. Returns the reason for a failure, or nullptr.
const char* read_number(std::string_view text, uint64_t* value) {
  unsigned long long number = 0;
  size_t consumed = 0;
  if (!scan_stoull(text, &number, &consumed)) return "stoull";
  if (consumed != text.size()) return "trailing characters";
  *value = number;
  return nullptr;
}


// The number after `key` on `line`.
Status numeric_field(std::string_view line, std::string_view key, uint64_t* value) {
  if (const char* reason = read_number(line.substr(key.size()), value)) {
    return corruption(std::string("bad manifest numeric field: ") + reason);
  }
  return Status::Ok();
}

}  // namespace

std::string manifest_text(const DBOptions& options, uint64_t next_version, uint32_t next_node_id,
                          uint32_t next_edge_id, uint64_t next_txid) {
  std::string text;
  auto line = [&text](std::string_view key, uint64_t value) {
    text.append(key);
    text.append(std::to_string(value));
    text.push_back('\n');
  };
  text.append(kHeader);
  text.push_back('\n');
  line("storage_format=", kStorageFormat);
  line("wal_frame_format=", kWalFrameFormat);
  line("lattice_format=", kLatticeFormat);
  line("physical_lattice_storage=", options.physical_lattice_storage ? 1 : 0);
  line("physical_lattice_primary=", options.physical_lattice_primary ? 1 : 0);
  line("physical_lattice_radius=", options.physical_lattice_radius);
  line("extraction_format=", kExtractionFormat);
  line(kDimensionKey, options.dimension);
  line("version=", next_version);
  line("next_node_id=", next_node_id);
  line("next_edge_id=", next_edge_id);
  line(kNextTxidKey, next_txid);
  line(kChecksumKey, fnv1a64(text));
  return text;
}

Status parse_manifest_text(std::string_view text, uint32_t* dimension, uint64_t* next_txid,
                           uint64_t* next_node_id, uint64_t* next_edge_id) {
  bool header_seen = false;
  bool dimension_seen = false;
  bool txid_seen = false;
  std::string_view checksum_text;
  // Every line but the blank ones and the checksum, each with its line feed.
  std::string hashed;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // A carriage return stays part of the line: a MANIFEST that went through
    // a line-ending conversion is damaged.
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    if (line.empty()) continue;
    if (line.starts_with(kChecksumKey)) {
      checksum_text = line.substr(kChecksumKey.size());
      continue;
    }
    hashed.append(line);
    hashed.push_back('\n');

    if (!header_seen) {
      if (line != kHeader) return corruption("bad manifest header");
      header_seen = true;
      continue;
    }

    uint64_t value = 0;
    bool known = false;
    for (const FormatLimit& format : kFormatLimits) {
      if (!line.starts_with(format.key)) continue;
      Status status = numeric_field(line, format.key, &value);
      if (!status.ok()) return status;
      if (value > format.newest) return Status::Error(StatusCode::unsupported, format.message);
      known = true;
      break;
    }
    if (known) continue;
    for (std::string_view key : kCheckedOnlyKeys) {
      if (!line.starts_with(key)) continue;
      Status status = numeric_field(line, key, &value);
      if (!status.ok()) return status;
      known = true;
      break;
    }
    if (known) continue;
    if (line.starts_with(kDimensionKey)) {
      Status status = numeric_field(line, kDimensionKey, &value);
      if (!status.ok()) return status;
      if (value > std::numeric_limits<uint32_t>::max()) {
        return corruption("manifest dimension out of range");
      }
      if (dimension != nullptr) *dimension = static_cast<uint32_t>(value);
      dimension_seen = true;
    } else if (line.starts_with(kNextTxidKey)) {
      Status status = numeric_field(line, kNextTxidKey, &value);
      if (!status.ok()) return status;
      if (next_txid != nullptr) *next_txid = value;
      txid_seen = true;
    } else if (line.starts_with(kNextNodeIdKey) || line.starts_with(kNextEdgeIdKey)) {
      const bool node = line.starts_with(kNextNodeIdKey);
      Status status = numeric_field(line, node ? kNextNodeIdKey : kNextEdgeIdKey, &value);
      if (!status.ok()) return status;
      uint64_t* out = node ? next_node_id : next_edge_id;
      if (out != nullptr) *out = value;
    }
    // Any other line is left for a later version of this build to use.
  }

  if (!header_seen) return corruption("missing manifest header");
  if (checksum_text.empty()) return corruption("missing manifest checksum");
  uint64_t checksum = 0;
  if (const char* reason = read_number(checksum_text, &checksum)) {
    return corruption(std::string("bad manifest checksum: ") + reason);
  }
  if (fnv1a64(hashed) != checksum) return corruption("manifest checksum mismatch");
  if (!dimension_seen) return corruption("missing manifest dimension");
  if (!txid_seen) return corruption("missing manifest next_txid");
  return Status::Ok();
}

Status VeloraDB::Impl::write_manifest() const {
  const std::string text =
      manifest_text(options, next_version, next_node_id, next_edge_id, next_txid);
  const fs::path tmp_path = temp_path_for(manifest_path);

  int64_t fd = -1;
  Status written = platform::open_truncate(tmp_path, &fd);
  if (!written.ok()) return prefixed("cannot write manifest tmp: ", written);
  written = platform::write_all(fd, text.data(), text.size());
  const Status closed = platform::close_checked(fd);
  if (written.ok()) written = closed;
  if (!written.ok()) {
    // A partial copy is worth nothing, and on a full disk it holds space the
    // next write needs.
    std::error_code ignored;
    fs::remove(tmp_path, ignored);
    return prefixed("cannot flush manifest tmp: ", written);
  }

  // The complete temporary file is left behind on every failure from here
  // on; the next open removes it.
  if (fault_injected(Fault::manifest_rename)) {
    return Status::Error(StatusCode::io_error, "injected manifest rename failure");
  }
  Status status = platform::durable_replace(tmp_path, manifest_path);
  if (!status.ok()) status.message = "manifest replace failed: " + status.message;
  return status;
}

Status VeloraDB::Impl::read_manifest(uint32_t* dimension, uint64_t* next_txid, uint64_t* next_node_id,
                                     uint64_t* next_edge_id) const {
  // A new directory has no MANIFEST yet. Any other trouble telling whether it
  // exists (a symlink loop, a denied search) is a read failure.
  std::error_code ec;
  const bool present = fs::exists(manifest_path, ec);
  if (ec) return Status::Error(StatusCode::io_error, "cannot read manifest: " + ec.message());
  if (!present) return Status::Ok();

  // The stream keeps no error code; errno still holds the failed call's.
  auto read_failure = [] {
    const int err = errno;
    return io_error(err == 0 ? "cannot read manifest" : "cannot read manifest: " + platform::error_text(err));
  };
  errno = 0;
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in.is_open()) return read_failure();
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // A read error (for example a MANIFEST that is a directory) must not pass
  // for a short file.
  if (in.bad()) return read_failure();
  return parse_manifest_text(text, dimension, next_txid, next_node_id, next_edge_id);
}

}  // namespace velora
