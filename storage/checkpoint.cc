// Checkpoint, automatic WAL rotation and maintenance warnings.
//
// A checkpoint writes every node and edge visible at the current snapshot into
// a fresh data file, installs it durably, empties the log, refreshes the
// lattice files and rewrites the MANIFEST.
//
// Between installing the new data file and emptying the log, the directory
// holds a data file that already contains the log's transactions. A crash (or
// a failed truncation) there must not make the next open replay that log over
// the new data file: rows dropped by the checkpoint would be named by the old
// log's deletions and edges. So the data file starts with a DATA_CHECKPOINT
// record naming the log prefix it covers (its byte length and fnv1a64) and the
// next transaction id at checkpoint time. Replay skips the log's first bytes
// when they are exactly that prefix. Open also raises the transaction counter
// past the recorded id, so no later log can begin with the same bytes.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "storage/codec.h"
#include "storage/db_impl.h"
#include "storage/platform_posix.h"

namespace velora {

namespace fs = std::filesystem;

namespace {

// The data file is written whenever this much of it has gathered.
constexpr size_t kDataWriteChunk = size_t{1} << 20;

// The byte length and fnv1a64 of a file, read in chunks; a missing file is
// empty. On failure `*err` is the errno of the failed call (0 when unknown).
bool hash_file(const fs::path& path, uint64_t* size, uint64_t* hash, int* err) {
  *size = 0;
  *hash = kFnv1a64Start;
  std::error_code ec;
  *err = 0;
  if (!fs::exists(path, ec)) {
    if (ec) *err = ec.value();
    return !ec;
  }
  // The stream keeps no error code; errno still holds the failed call's.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = errno;
    return false;
  }
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof(buf));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    *hash = fnv1a64(buf, static_cast<size_t>(got), *hash);
    *size += static_cast<uint64_t>(got);
  }
  if (in.bad()) *err = errno;
  return !in.bad();
}

}  // namespace

Status VeloraDB::Impl::checkpoint_unlocked() {
  Status refused = write_refusal_unlocked();
  if (!refused.ok()) return refused;
  // Emptying the log must not take a torn tail with it that is saved nowhere.
  Status settled = settle_torn_tail_unlocked();
  if (!settled.ok()) return settled;
  // Nor may the marker below cover half a frame a failed rollback left: the
  // next append cuts that off, and the log would then no longer begin with
  // the prefix the marker names, so a reopen would replay all of it over the
  // new data file.
  Status repaired = log.repair_tail();
  if (!repaired.ok()) return repaired;
  const uint64_t snapshot = current_snapshot();

  // The id counters go to the MANIFEST before the log is emptied: replay
  // accepts an id only below the recorded counter plus what the files hold,
  // and a crash before the final MANIFEST below must still open.
  Status counters = write_manifest();
  if (!counters.ok()) return counters;

  // The marker must describe the log as the disk holds it, for that is what
  // a crash after the new data file is installed replays: writes deferred or
  // never synced may still be only in memory. The options' flush switch does
  // not stand for this flush when they never sync the log.
  Status flushed =
      sync_wal_unlocked(options.sync_wal ? LogWriter::Injection::applies : LogWriter::Injection::ignored);
  if (!flushed.ok()) return flushed;

  // The log content this checkpoint covers. It cannot change while the
  // exclusive lock is held.
  uint64_t log_bytes = 0;
  uint64_t log_hash = 0;
  int read_error = 0;
  if (!hash_file(wal_path, &log_bytes, &log_hash, &read_error)) {
    return io_error(read_error == 0 ? "cannot read WAL for checkpoint"
                                    : "cannot read WAL for checkpoint: " + platform::error_text(read_error));
  }

  const fs::path data_tmp = temp_path_for(data_path);
  {
    int64_t fd = -1;
    Status opened = platform::open_truncate(data_tmp, &fd);
    if (!opened.ok()) return prefixed("cannot write data tmp: ", opened);
    // A partial data file is worth nothing, and on a full disk it holds the
    // space that the next write needs.
    auto fail_writing = [&](const Status& failure) {
      std::error_code ignored;
      fs::remove(data_tmp, ignored);
      return prefixed("failed flushing data tmp: ", failure);
    };
    std::string buffer;
    Status written;
    auto drain = [&](size_t keep_below) {
      if (!written.ok() || buffer.size() < keep_below) return;
      written = platform::write_all(fd, buffer.data(), buffer.size());
      buffer.clear();
    };
    if (log_bytes != 0) {
      append_frame(&buffer, checkpoint_marker_payload(next_txid, log_bytes, log_hash));
    }
    for (const NodeRow& row : nodes) {
      if (visible_at(row.created_version, row.deleted_version, snapshot)) {
        append_frame(&buffer, node_payload(row.to_node(), "DATA_NODE"));
        drain(kDataWriteChunk);
      }
    }
    for (const Edge& edge : edges) {
      if (visible_edge(edge, nodes, snapshot)) {
        append_frame(&buffer, edge_payload(edge, "DATA_EDGE"));
        drain(kDataWriteChunk);
      }
    }
    if (fault_injected(Fault::checkpoint_write)) {
      platform::close_file(fd);
      return Status::Error(StatusCode::io_error, "injected checkpoint write failure");
    }
    drain(0);
    const Status closed = platform::close_checked(fd);
    if (!written.ok()) return fail_writing(written);
    if (!closed.ok()) return fail_writing(closed);
  }
  if (fault_injected(Fault::checkpoint_rename)) {
    return Status::Error(StatusCode::io_error, "injected checkpoint rename failure");
  }
  Status s = platform::durable_replace(data_tmp, data_path);
  if (!s.ok()) {
    return Status(static_cast<StatusCode>(s.code), "checkpoint replace failed: " + s.message);
  }

  s = log.empty();
  if (!s.ok()) {
    (void)open_wal_fd_unlocked();
    return Status(static_cast<StatusCode>(s.code), "cannot durably truncate WAL: " + s.message);
  }
  s = open_wal_fd_unlocked();
  if (!s.ok()) return s;
  s = write_physical_lattice_unlocked();
  if (!s.ok()) return s;
  s = write_manifest();
  if (s.ok()) maintenance_warning.clear();
  return s;
}

Status VeloraDB::Impl::maybe_rotate_wal_unlocked() {
  if (options.wal_rotate_bytes == 0) return Status::Ok();
  std::error_code ec;
  uint64_t size = 0;
  const bool exists = fs::exists(wal_path, ec);
  if (ec) return Status::Error(StatusCode::io_error, "cannot stat WAL: " + ec.message());
  if (exists) {
    size = fs::file_size(wal_path, ec);
    if (ec) return Status::Error(StatusCode::io_error, "cannot stat WAL: " + ec.message());
  }
  if (size >= options.wal_rotate_bytes) return checkpoint_unlocked();
  return Status::Ok();
}

namespace {

// One step of the upkeep after durable commits: its failed Status, or the
// exception it threw, becomes a maintenance warning. Should even the warning
// find no memory, it is dropped: the commits stand either way.
template <typename Step>
void upkeep_step(VeloraDB::Impl* db, const char* label, const Step& step) {
  try {
    db->note_maintenance_failure(label, step());
    return;
  } catch (const std::exception& e) {
    try {
      db->note_maintenance_failure(label, io_error(e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      db->note_maintenance_failure(label, io_error("unknown exception"));
    } catch (...) {
    }
  }
}

}  // namespace

void VeloraDB::Impl::run_commit_upkeep_unlocked(bool full_refresh, std::span<const uint32_t> new_nodes) {
  if (full_refresh) {
    upkeep_step(this, "physical lattice maintenance", [this] { return write_physical_lattice_unlocked(); });
  } else {
    for (const uint32_t id : new_nodes) {
      upkeep_step(this, "physical lattice maintenance",
                  [this, id] { return write_incremental_physical_lattice_node_unlocked(nodes[id]); });
    }
  }
  upkeep_step(this, "automatic WAL rotation", [this] { return maybe_rotate_wal_unlocked(); });
}

void VeloraDB::Impl::note_maintenance_failure(const char* label, const Status& status) {
  if (status.ok()) return;
  const std::string entry = std::string(label) + ": " + status.message;
  // A failure that persists across writes is kept once, so the warning does
  // not grow without bound.
  const std::string& w = maintenance_warning;
  const bool present = w == entry || w.starts_with(entry + "; ") || w.ends_with("; " + entry) ||
                       w.find("; " + entry + "; ") != std::string::npos;
  if (present) return;
  if (!w.empty()) maintenance_warning += "; ";
  maintenance_warning += entry;
}

std::string VeloraDB::Impl::maintenance_report_unlocked() const {
  const Status refused = write_refusal_unlocked();
  if (refused.ok()) return maintenance_warning;
  const std::string entry = "WAL fsync: " + refused.message;
  return maintenance_warning.empty() ? entry : maintenance_warning + "; " + entry;
}

std::string checkpoint_marker_payload(uint64_t next_txid, uint64_t bytes, uint64_t hash) {
  return "DATA_CHECKPOINT\t" + std::to_string(next_txid) + "\t" + std::to_string(bytes) + "\t" +
         std::to_string(hash);
}

Status parse_checkpoint_marker(const std::vector<std::string>& fields, VeloraDB::Impl::CoveredLog* out) {
  if (fields.size() != 4 || fields[0] != "DATA_CHECKPOINT") {
    return Status::Error(StatusCode::corruption, "bad checkpoint record");
  }
  VeloraDB::Impl::CoveredLog covered;
  for (size_t i = 1; i < 4; ++i) {
    const std::string& f = fields[i];
    if (f.empty() || f.size() > 20 || f.find_first_not_of("0123456789") != std::string::npos) {
      return Status::Error(StatusCode::corruption, "bad checkpoint record");
    }
  }
  try {
    covered.next_txid = std::stoull(fields[1]);
    covered.bytes = std::stoull(fields[2]);
    covered.hash = std::stoull(fields[3]);
  } catch (const std::exception&) {
    return Status::Error(StatusCode::corruption, "bad checkpoint record");
  }
  covered.present = true;
  *out = covered;
  return Status::Ok();
}

}  // namespace velora
