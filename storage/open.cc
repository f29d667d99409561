// Database lifecycle: open, close, compact and backup.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "storage/db_impl.h"
#include "storage/file_names.h"
#include "storage/platform_posix.h"

namespace velora {

namespace fs = std::filesystem;

namespace {

// Whether `a` and `b` name one directory, however each is spelled.
bool same_directory(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// No node or edge record of either file is shorter than this many bytes.
constexpr uint64_t kShortestRecordBytes = 32;

// Room in the tables for the rows the MANIFEST counts, so that loading a
// large database moves no row and holds no second copy of a table while it
// grows. The counters are only trusted as far as the files could hold that
// many records; the reservation is a hint that may fail.
void reserve_tables(VeloraDB::Impl* db) {
  std::error_code ec;
  uint64_t file_bytes = 0;
  for (const fs::path* file : {&db->data_path, &db->wal_path}) {
    const uintmax_t size = fs::file_size(*file, ec);
    if (!ec) file_bytes += size;
  }
  const uint64_t most_records = file_bytes / kShortestRecordBytes;
  try {
    db->nodes.reserve(static_cast<size_t>(std::min(db->manifest_next_node_id, most_records)));
    db->edges.reserve(static_cast<size_t>(std::min(db->manifest_next_edge_id, most_records)));
  } catch (const std::exception&) {
    // Loading grows the tables as it goes instead.
  }
}

// The failure of a step that threw (ran out of memory, mostly): `prefix`
// and what the exception says. Should even these words find no memory, the
// caller throws; it has given everything back by then.
Status thrown_as_status(const char* prefix, const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return io_error(std::string(prefix) + e.what());
  } catch (...) {
    return io_error(std::string(prefix) + "unknown exception");
  }
}

// Opens `dir` into a handle whose exclusive lock the caller holds.
Status open_locked(VeloraDB::Impl& db, const fs::path& dir, const DBOptions& options) {
  using Impl = VeloraDB::Impl;
  // Opening again what is open is harmless; anything else would leave the
  // caller believing a second database is open when this one still is.
  if (db.opened) {
    if (same_directory(dir, db.dir) && options == db.options) return Status::Ok();
    return Status::Error(StatusCode::invalid_configuration, "database is already open");
  }
  if (options.dimension == 0) {
    return Status::Error(StatusCode::invalid_configuration, "dimension must be greater than zero");
  }
  db.dir = dir;
  db.wal_path = dir / kWalFileName;
  db.data_path = dir / kDataFileName;
  db.manifest_path = dir / kManifestFileName;
  db.lattice_path = dir / kLatticeFileName;
  db.lattice_bin_path = dir / kLatticeBinFileName;
  db.nodeidx_path = dir / kNodeIndexFileName;
  db.lock_path = dir / kLockFileName;
  db.options = options;
  if (options.vector_index == VectorIndexKind::faiss) {
    return Status::Error(StatusCode::unsupported,
                         "FAISS vector index requested but VeloraDB was built without FAISS support");
  }

  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Status::Error(StatusCode::io_error, "cannot inspect DB dir: " + ec.message());
  }
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) {
      return Status::Error(StatusCode::invalid_configuration, "database path is not a directory");
    }
  } else if (options.create_if_missing) {
    Status s = platform::create_directories_durably(dir);
    if (!s.ok()) return prefixed("cannot create DB dir: ", s);
  } else {
    return Status::Error(StatusCode::invalid_configuration,
                         "database directory does not exist and create_if_missing is false");
  }

  // The LOCK comes first: until it is held, the owner may checkpoint and
  // close in between, and a MANIFEST read before that would pair older
  // counters with the newer data file.
  Status s = db.acquire_lock();
  if (!s.ok()) return s;
  auto fail = [&db](Status status) {
    db.log.close();
    db.release_lock();
    return status;
  };

  uint32_t stored_dimension = 0;
  uint64_t stored_txid = 1;
  uint64_t stored_next_node_id = 0;
  uint64_t stored_next_edge_id = 0;
  s = db.read_manifest(&stored_dimension, &stored_txid, &stored_next_node_id, &stored_next_edge_id);
  if (!s.ok()) return fail(s);
  if (stored_dimension != 0 && stored_dimension != options.dimension) {
    return fail(Status::Error(StatusCode::dimension_mismatch,
                              "existing DB dimension " + std::to_string(stored_dimension) +
                                  " does not match requested " + std::to_string(options.dimension)));
  }

  for (const fs::path* target : {&db.data_path, &db.lattice_path, &db.lattice_bin_path, &db.nodeidx_path,
                                 &db.manifest_path}) {
    s = remove_stale_tmp(dir, *target);
    if (!s.ok()) return fail(s);
  }

  db.nodes.clear();
  db.edges.clear();
  db.next_version = 1;
  db.live_node_count = 0;
  db.live_edge_count = 0;
  db.index.reset();
  db.next_txid = stored_txid == 0 ? 1 : stored_txid;
  db.maintenance_warning.clear();
  db.covered_log = Impl::CoveredLog{};
  db.uncut_torn_tail = Impl::UncutTornTail{};
  db.log.reset();
  db.manifest_next_node_id = stored_next_node_id;
  db.manifest_next_edge_id = stored_next_edge_id;

  // The recovery folder is bounded before the replay, which bounds it again
  // around a torn tail it saves.
  bound_recovery_folder(dir);
  reserve_tables(&db);
  s = db.load_framed_file(db.data_path, VeloraDB::Impl::FramedFile::data);
  if (!s.ok()) return fail(s);
  s = db.load_framed_file(db.wal_path, VeloraDB::Impl::FramedFile::log);
  if (!s.ok()) return fail(s);
  db.rebuild_indexes();
  if (db.covered_log.present && db.next_txid < db.covered_log.next_txid) {
    db.next_txid = db.covered_log.next_txid;
  }

  // What open writes from here on refreshes files that the database does not
  // need in order to serve reads. On a full disk it opens anyway, with a
  // maintenance warning; a write then reports the disk as full, and once
  // there is room again writes and checkpoints go on without a reopen.
  auto tolerate_full_disk = [&db](const char* label, const Status& status) {
    if (status.ok() || !platform::is_out_of_space(status)) return false;
    db.note_maintenance_failure(label, status);
    return true;
  };
  if (db.uncut_torn_tail.present) db.note_maintenance_failure(kTornTailLabel, db.uncut_torn_tail.failure);
  if (options.physical_lattice_primary) {
    s = db.write_physical_lattice_binary_unlocked(db.dense_lattice_cells);
  } else if (options.physical_lattice_storage) {
    s = db.write_physical_lattice_unlocked();
  }
  if (!s.ok() && !tolerate_full_disk("physical lattice maintenance", s)) return fail(s);

  s = db.open_wal_fd_unlocked();
  if (!s.ok()) return fail(s);
  // A MANIFEST already on disk still holds the dimension and formats; its
  // counters may lag, as after any crash.
  s = db.write_manifest();
  if (!s.ok() && !(stored_dimension != 0 && tolerate_full_disk("MANIFEST refresh", s))) return fail(s);
  // Replay's decoded chunks and the old tables' memory are free by now, but
  // the allocator would keep it from the rest of the system.
  platform::release_free_memory();
  db.opened = true;
  return Status::Ok();
}

}  // namespace

Status VeloraDB::open(const fs::path& dir, const DBOptions& options) {
  std::unique_lock lock(impl_->mutex);
  Impl& db = *impl_;
  // Running out of memory fails an open like any other failure: the LOCK
  // and the log's descriptor are given back, and the next open starts afresh
  // from what the files hold.
  std::exception_ptr thrown;
  try {
    return open_locked(db, dir, options);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!db.opened) {
    db.log.close();
    db.release_lock();
  }
  return thrown_as_status("cannot open database: ", thrown);
}

Status VeloraDB::close() {
  std::unique_lock lock(impl_->mutex);
  Impl& db = *impl_;
  if (!db.opened) return Status::Ok();
  // The directory is given back whatever writing the MANIFEST meets, running
  // out of memory included: a LOCK still held would keep the directory shut
  // until the process ends, while a MANIFEST that lags is read at the next
  // open as after a crash. The failure is worded only once all is released.
  Status s;
  std::exception_ptr thrown;
  try {
    s = db.write_manifest();
  } catch (...) {
    thrown = std::current_exception();
  }
  db.log.close();
  db.opened = false;
  db.release_lock();
  if (thrown) return thrown_as_status("cannot write manifest: ", thrown);
  return s;
}

Status VeloraDB::compact() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->opened) return Status::Error(StatusCode::not_open, "database is not open");
  return impl_->checkpoint_unlocked();
}

bool VeloraDB::backup_destination_within_limits(const fs::path& dest) {
  // The longest name a backup writes: the lattice binary file's new copy.
  return platform::path_within_limits(temp_path_for(dest / kLatticeBinFileName));
}

Status VeloraDB::backup(const fs::path& dest) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  if (!db.opened) return Status::Error(StatusCode::not_open, "database is not open");
  if (!backup_destination_within_limits(dest)) {
    return Status::Error(StatusCode::invalid_argument, "backup destination exceeds the system's path limits");
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return Status::Error(StatusCode::io_error, "cannot create backup dir: " + ec.message());
  for (const fs::path* source : {&db.data_path, &db.wal_path, &db.manifest_path, &db.lattice_path,
                                 &db.lattice_bin_path, &db.nodeidx_path}) {
    if (fault_injected(Fault::backup_copy)) {
      return Status::Error(StatusCode::io_error, "injected backup copy failure");
    }
    const fs::path target = dest / source->filename();
    const bool present = fs::exists(*source, ec);
    if (ec) return Status::Error(StatusCode::io_error, "backup failed: " + ec.message());
    if (!present) {
      // A same-named file already in `dest` belongs to some other database;
      // left there, it would make the copy open as a mix of the two.
      fs::remove(target, ec);
      if (ec) return Status::Error(StatusCode::io_error, "backup failed: " + ec.message());
      continue;
    }
    // A new file, forced before it takes the name: a backup that reports
    // success must survive a crash right after it.
    Status s = platform::copy_to_new_file(*source, target);
    if (!s.ok()) return prefixed("backup failed: ", s);
  }
  Status s = platform::flush_path(dest);
  if (!s.ok()) return prefixed("backup failed: ", s);
  return Status::Ok();
}

}  // namespace velora
