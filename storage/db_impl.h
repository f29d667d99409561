// VeloraDB::Impl: the private state of a database handle.
//
// Internal header of the storage engine. Every member is guarded by `mutex`;
// every private operation runs under the lock its public caller took and
// never takes it again (several say so with the suffix `_unlocked`).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/db.h"
#include "storage/fault_injection.h"
#include "storage/group_commit.h"
#include "storage/hash.h"
#include "storage/lattice_geometry.h"
#include "storage/log_writer.h"
#include "storage/node_row.h"
#include "storage/platform_rwlock.h"
#include "storage/replay_decode.h"
#include "storage/tables.h"

namespace velora {

// The handle: its directory and files, options, the log, the lock, and the
// tables (storage/tables.h) it keeps in memory.
struct VeloraDB::Impl : Tables {
  // --- handle state ---
  // Writer-preferring: a write waits only for the reads already running.
  mutable platform::SharedMutex mutex;
  bool opened = false;
  std::string maintenance_warning;
  std::filesystem::path dir;
  std::filesystem::path wal_path;
  std::filesystem::path data_path;
  std::filesystem::path manifest_path;
  std::filesystem::path lattice_path;
  std::filesystem::path lattice_bin_path;
  std::filesystem::path nodeidx_path;
  std::filesystem::path lock_path;
  DBOptions options;
  // Appends to the log at wal_path.
  LogWriter log{wal_path};

  // --- write-ahead log (wal.cc, log_writer.cc) and replay (log_replay.cc) ---
  // Set for the length of one write whose caller flushes the log later
  // (LogFlush::deferred): its append is written but not flushed.
  bool flush_deferred = false;
  // A checkpoint's data file names the log prefix it already covers (see
  // checkpoint.cc); replay skips that prefix when the log still starts with it.
  struct CoveredLog {
    bool present = false;
    uint64_t next_txid = 0;
    uint64_t bytes = 0;
    uint64_t hash = 0;
  };
  CoveredLog covered_log;
  // A torn log tail that open could not save or cut (the disk had no room):
  // the log still ends in it, from `torn_from` on, and is to be cut at
  // `cut_at`. Nothing may be appended after it, so appends and checkpoints
  // settle it first, saving it (unless `saved`) and cutting it, and are
  // refused while that fails.
  struct UncutTornTail {
    bool present = false;
    uint64_t cut_at = 0;
    uint64_t torn_from = 0;
    bool saved = false;  // a copy is in the recovery folder already
    Status failure;      // why open could not save or cut it
  };
  UncutTornTail uncut_torn_tail;
  Status settle_torn_tail_unlocked();
  // What bounds a replayed id: the MANIFEST's id counters (set by open before
  // loading) and, for the file being loaded, how many records it can hold.
  uint64_t manifest_next_node_id = 0;
  uint64_t manifest_next_edge_id = 0;
  Status open_wal_fd_unlocked();
  // One transaction's frames go to the log through a WalAppend (see
  // LogWriter): finish flushes when the options ask for it and neither the
  // write defers it nor a group is active.
  using WalAppend = LogWriter::Append;
  Status begin_wal_append_unlocked(WalAppend* append);
  // The whole sequence for records given as payloads, framed here.
  Status append_wal_unlocked(const std::vector<std::string>& records);
  Status write_wal_append_unlocked(WalAppend* append);
  Status finish_wal_append_unlocked(WalAppend* append);
  Status rollback_wal_append_unlocked(uint64_t old_size);
  // Forces what the log holds to disk (VeloraDB::flush_wal).
  Status flush_wal_unlocked();
  // The flush itself (or its injected failure, as `injection` says). A failed
  // one cuts the log back to the end of the last flush that succeeded
  // (LogWriter::cut_unflushed), and closes the handle when that cut fails.
  Status sync_wal_unlocked(LogWriter::Injection injection = LogWriter::Injection::applies);
  // Ok, or why the open handle takes no more writes, flushes or checkpoints:
  // a flush of the log failed (LogWriter::sync) since it was opened.
  Status write_refusal_unlocked() const;

  // --- group commit (group_commit.cc) ---
  WriteQueue write_queue;
  // Set once a write found the log unsynced: writes then take the lock
  // directly instead of queueing (read and written without the lock).
  std::atomic<bool> writes_skip_queue{false};
  // Runs `write` (a whole write, validation and commit, with no lock of its
  // own) under the exclusive lock, in a group with the writes queued beside
  // it when the log is synced; returns once the flush covering it is done.
  Status run_write(LogFlush flush, const std::function<Status()>& write);
  // The counters and table sizes at one moment, which undoing the writes
  // made since restores.
  struct TablesMark {
    uint64_t next_version = 0;
    uint64_t next_txid = 0;
    uint32_t next_node_id = 0;
    uint32_t next_edge_id = 0;
    size_t node_rows = 0;
    size_t edge_rows = 0;
  };
  TablesMark mark_tables_unlocked() const;
  // The tables as they were at `mark`: the rows written since go (the
  // positions from the old id counter on held only placeholders before) and
  // the indexes and counters are derived afresh from the rows, as open
  // derives them. Deletions made since are the caller's to undo first.
  void undo_tables_unlocked(const TablesMark& mark);
  // The group being run by its leader. While it is active an append writes
  // without flushing, and the lattice-file and rotation maintenance of its
  // commits waits for the group's flush.
  struct CommitGroup {
    bool active = false;
    bool wrote = false;         // some member began an append
    uint64_t log_start = 0;     // the log's size before the group's first append
    bool full_maintenance = false;
    std::vector<uint32_t> incremental_nodes;  // in commit order
    // What a failed flush restores: the tables before the group, and the
    // deletion version each node the group deleted had.
    TablesMark before;
    struct Deletion {
      uint32_t node_id = 0;
      uint64_t deleted_version = 0;
    };
    std::vector<Deletion> deletions;  // in commit order
  };
  CommitGroup group;
  // Counts kept for tests: the flushes made for groups and the most commits
  // one of them covered.
  uint64_t group_flushes = 0;
  uint64_t largest_group = 0;
  void begin_group_unlocked();
  // Flushes the active group's appends: on success runs their maintenance,
  // on failure cuts the log back and undoes the group in the tables. Returns
  // the flush's result; Ok when the group wrote nothing.
  Status end_group_unlocked();
  // Ends a group none of whose writes committed: whatever they left in the
  // log is cut off, so that no later flush makes it durable.
  void drop_failed_group_unlocked();
  void undo_group_unlocked();
  // For when the tables and the log no longer match (a failed write could not
  // be cut from the log, or its undo ran out of memory): the handle closes
  // rather than take more writes, and the next open replays what the log holds.
  void close_after_mismatch_unlocked();
  using FramedFile = velora::FramedFile;
  Status load_framed_file(const std::filesystem::path& path, FramedFile file);

  // --- MANIFEST and LOCK (manifest.cc, lock.cc) ---
  // Descriptor of the LOCK file; holds an advisory lock for the handle's life.
  int64_t lock_fd = -1;
  Status write_manifest() const;
  Status read_manifest(uint32_t* dimension, uint64_t* next_txid, uint64_t* next_node_id = nullptr,
                       uint64_t* next_edge_id = nullptr) const;
  Status acquire_lock();
  void release_lock();

  // --- checkpoint and maintenance (checkpoint.cc) ---
  Status checkpoint_unlocked();
  Status maybe_rotate_wal_unlocked();
  void note_maintenance_failure(const char* label, const Status& status);
  // The maintenance warning as inspect shows it: with, once a failed fsync
  // has stopped writes, an entry "WAL fsync" naming that failure, which only
  // closing and opening the database again clears.
  std::string maintenance_report_unlocked() const;
  // The upkeep after commits that are durable: the lattice files (the full
  // refresh, or the incremental update of each of `new_nodes`), then the
  // automatic rotation. A failure, or an exception (out of memory), becomes
  // a maintenance warning; the commits stand either way.
  void run_commit_upkeep_unlocked(bool full_refresh, std::span<const uint32_t> new_nodes);

  // --- physical lattice files (lattice_files.cc) ---
  struct PhysicalCellRecord {
    int32_t q = 0;
    int32_t r = 0;
    int32_t layer = 0;
    uint32_t node_id = 0;
    uint32_t neighbors[6] = {kNoNeighbor, kNoNeighbor, kNoNeighbor,
                             kNoNeighbor, kNoNeighbor, kNoNeighbor};
    uint64_t vector_length = 0;
    uint64_t content_length = 0;
    uint32_t occupied = 0;
    uint32_t checksum = 0;
  };
  Status write_physical_lattice_unlocked();
  Status write_physical_lattice_binary_unlocked(const std::vector<DenseLatticeCell>& cells);
  Status ensure_physical_lattice_binary_file_unlocked();
  Status write_physical_cell_record_unlocked(const DenseLatticeCell& cell);
  Status write_incremental_physical_lattice_node_unlocked(const NodeRow& node);

  // --- writes (write.cc) ---
  // One committed item of a write transaction, in record order.
  struct CommitItem {
    enum class Kind { deletion, node, edge } kind = Kind::node;
    Node node;
    Edge edge;
    uint32_t deleted_id = 0;
    uint64_t version = 0;
  };
  // Which lattice-file maintenance follows the commit: the full refresh, or
  // in primary mode the incremental update for a single new node (the last item).
  enum class CommitMaintenance { full, incremental_node };
  // The common commit sequence of every write: one log transaction (BEGIN,
  // the items, COMMIT), the counters advanced, the items applied in order,
  // then post-commit maintenance whose failures only become a maintenance
  // warning. On failure nothing was applied and no counter moved. On success
  // the items' nodes and edges have been moved into the tables: only their
  // kinds, ids and versions are left to read.
  Status commit_unlocked(std::vector<CommitItem>& items, CommitMaintenance maintenance);
  // New nodes and edges a batch commits straight from its input rather than
  // as items, so a large batch holds no second copy of them: node i is
  // (*inputs)[i] with id first_id + i at version first_version + i, edge j is
  // (*edges)[j] with id first_edge_id + j at version first_edge_version + j.
  // The node records follow the leading deletion items and precede the other
  // items; the edge records come last.
  // A bulk load may give its nodes as rows instead (`rows`, each already
  // carrying its id and versions), which move into the table once committed.
  struct CommitNodeInputs {
    const std::vector<NodeInput>* inputs = nullptr;
    std::vector<NodeRow>* rows = nullptr;
    size_t node_count() const { return inputs != nullptr ? inputs->size() : rows != nullptr ? rows->size() : 0; }
    uint32_t first_id = 0;
    uint64_t first_version = 0;
    const std::vector<EdgeInput>* edges = nullptr;
    uint32_t first_edge_id = 0;
    uint64_t first_edge_version = 0;
  };
  Status commit_unlocked(std::vector<CommitItem>& items, const CommitNodeInputs& node_inputs,
                         CommitMaintenance maintenance);
  // A commit that threw once its append had begun: its frames, the log's
  // last bytes, are cut off and its rows undone (see commit_unlocked).
  void abandon_commit_unlocked(const WalAppend& append, const TablesMark& before, size_t group_deletions,
                               const std::vector<CommitItem>& items, bool tables_touched);
  Status validate_lattice_edge_input(const EdgeInput& input, uint64_t snapshot) const;

  // --- the tables' operations that follow the options (tables.cc) ---
  bool vector_valid(std::span<const float> vector, std::string* message) const;
  // A node's row and indexes, the vector index and the dense lattice cell
  // included (which the options switch on).
  void apply_committed_node(const Node& node);
  void apply_committed_node(const NodeRow& row);
  void apply_committed_node(NodeRow&& row);
  // The indexes and counters of a row already stored in its table.
  void index_committed_node(const NodeRow& node);
  // Derives every index and counter from the rows, as open does after replay.
  void rebuild_indexes();

  // --- causal search (causal_search.cc) ---
  // The root path of one anchor (a breadth-first walk against edge
  // direction); empty `nodes` when no root is reached within the budget.
  MemoryPath reverse_root(uint32_t anchor, QueryMode mode, uint64_t snapshot) const;
  // Activation spread over the lattice from the first `seed_count` entries
  // of `ranked`: node id to activation. Empty unless lattice retrieval is on.
  std::unordered_map<uint32_t, double> propagate_lattice_activation(const std::vector<SearchResult>& ranked,
                                                                    size_t seed_count, QueryMode mode,
                                                                    uint64_t snapshot) const;

  // --- lattice geometry and dense index (lattice.cc) ---
  static bool axial_disk_ordinal(int32_t q, int32_t r, uint32_t radius, uint64_t* ordinal);
  Status physical_absolute_ordinal_unlocked(const LatticeCoord& coord, uint64_t* ordinal) const;
  // Byte offset of the cell's record in the lattice binary file (lattice_files.cc).
  // Fails with the ordinal's own errors, and refuses a record that would end
  // beyond lattice::kMaxPhysicalLatticeFileBytes or whose radius has more
  // cells per layer than 64 bits hold, so such a cell is never committed.
  Status physical_record_offset_unlocked(const LatticeCoord& coord, uint64_t* offset) const;
  void rebuild_dense_lattice_index_unlocked(uint64_t snapshot);
  void add_dense_cell_unlocked(const NodeRow& node);  // the incremental update
  std::vector<uint32_t> lattice_neighbors_unlocked(uint32_t node, uint32_t max_hops,
                                                   uint64_t snapshot) const;
};

// The temporary file a durable replace of `target` writes first: the
// target's path with ".tmp" appended. Open removes left-over ones.
inline std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

// The maintenance warning's label for a torn tail still in the log.
inline constexpr char kTornTailLabel[] = "torn WAL tail";

// After a crash (recovery.cc). remove_stale_tmp deletes a left-over
// temporary of `target` in `dir`: what it holds is still in the files it was
// made from. Only a directory found at that name, which the engine never
// makes, is moved into the recovery folder ("recovery" in `dir`) under its
// own name followed by ".orphan-", the process id, "-" and a clock count.
// save_cut_tail stores `bytes` cut from the end of `file` in the recovery
// folder, named alike with ".torn-", before the file is cut: it writes them
// to a temporary (that name with ".tmp" appended), forces it to disk and
// only then renames it into place, so a crash never leaves part of a tail
// under a final name. A copy of the same bytes already there (a tail an
// earlier open saved but could not cut) is not saved again. It bounds the
// folder around the saved file. bound_recovery_folder keeps the newest
// kRecoveryKeptFiles of the files the engine named in the folder, at most
// kRecoveryKeptBytes together, and deletes the older ones and left-over
// temporaries of interrupted saves; `saved_now`, a file just saved, is never
// deleted and counts as the newest. Files named otherwise (an operator's
// notes) are left alone and not counted.
inline constexpr size_t kRecoveryKeptFiles = 8;
inline constexpr uintmax_t kRecoveryKeptBytes = uintmax_t{64} << 20;
Status remove_stale_tmp(const std::filesystem::path& dir, const std::filesystem::path& target);
Status save_cut_tail(const std::filesystem::path& dir, const std::filesystem::path& file,
                     std::string_view bytes);
// Cuts a log's torn tail off at `good_end` and forces the cut to disk,
// through `writer` when the handle's writer is open on that log (so that a
// failed fsync stops its writes).
Status cut_log_tail(const std::filesystem::path& log, uint64_t good_end, LogWriter* writer = nullptr);
void bound_recovery_folder(const std::filesystem::path& dir, const std::filesystem::path& saved_now = {});

// The first record of a data file written while the log was not empty: the
// log prefix (length and fnv1a64) that the data file already holds, and the
// transaction counter at that moment.
std::string checkpoint_marker_payload(uint64_t next_txid, uint64_t bytes, uint64_t hash);
Status parse_checkpoint_marker(const std::vector<std::string>& fields, VeloraDB::Impl::CoveredLog* out);

}  // namespace velora
