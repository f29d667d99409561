// The write-ahead log: appending one transaction as one write, rolling a
// failed append back, and replaying the log and the data file into the tables.
//
// The log is a sequence of frame lines (codec.h). A transaction is
//   BEGIN <txid>, its item records (PUT_NODE, PUT_EDGE, DELETE_NODE, each with
//   the txid as second field), COMMIT <txid>
// written by one append, so it is one contiguous run of lines. The data file
// holds DATA_NODE and DATA_EDGE records (and possibly one DATA_CHECKPOINT
// marker) applied directly, without transactions.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/codec.h"
#include "storage/db_impl.h"
#include "storage/fault_injection.h"
#include "storage/hash.h"
#include "storage/platform_posix.h"
#include "storage/replay_decode.h"
#include "storage/wal_internal.h"

namespace velora {

namespace {

Status wal_corruption(std::string message) {
  return Status::Error(StatusCode::wal_corruption, std::move(message));
}

// Transaction ids read like stoull. A record whose id does not convert is a
// damaged transaction record of the log, not a damaged table row.
bool parse_txid(std::string_view text, uint64_t* txid) {
  unsigned long long value = 0;
  if (!scan_stoull(text, &value)) return false;
  *txid = static_cast<uint64_t>(value);
  return true;
}

// The transaction id of a log line: the one its decoder read, else read
// from the text as above.
bool line_txid(const ReplayLine& line, uint64_t* txid) {
  if (line.has_txid) {
    *txid = line.txid;
    return true;
  }
  return parse_txid(line.second(), txid);
}

// Whether `id` lies beyond what the files can hold. Ids are handed out in
// order, and every id handed out since the MANIFEST last recorded the counter
// has a record in the file being loaded (a checkpoint records the counter
// before it replaces the data file or empties the log). So a valid id lies
// below the larger of that counter and the table's size plus the number of
// records the file can hold. Every position up to the id becomes a row, so a
// damaged id is refused here, before anything is allocated for it.
bool id_too_far(uint32_t id, size_t table_size, uint64_t manifest_next_id, uint64_t allowance) {
  const uint64_t base = std::max<uint64_t>(table_size, manifest_next_id);
  if (base > std::numeric_limits<uint64_t>::max() - allowance) return false;
  return static_cast<uint64_t>(id) >= base + allowance;
}

// The number of line feeds in `text`. memchr skips the bytes between them
// many at a time, where a byte-by-byte comparison walks every one.
uint64_t count_line_feeds(std::string_view text) {
  uint64_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (found == nullptr) break;
    ++count;
    p = static_cast<const char*>(found) + 1;
  }
  return count;
}

// Whether `line`, the log's last line and without its line feed, is what an
// append cut short leaves: a beginning of a frame line as make_frame writes
// it. That is the length's digits, then perhaps '|' and the checksum's
// digits, then perhaps '|' and at most as many payload bytes as the length
// declares (all of them when only the line feed is missing).
bool is_torn_frame(std::string_view line) {
  size_t pos = 0;
  auto skip_digits = [&] {
    const size_t start = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    return pos - start;
  };
  if (skip_digits() == 0) return false;
  const size_t length_end = pos;
  if (pos == line.size()) return true;
  if (line[pos++] != '|') return false;
  const size_t checksum_digits = skip_digits();
  if (pos == line.size()) return true;
  if (checksum_digits == 0 || line[pos++] != '|') return false;
  unsigned long long length = 0;
  if (!scan_stoull(line.substr(0, length_end), &length)) return false;
  return line.size() - pos <= length;
}

// How far the reading position moves between two releases of mapped pages.
constexpr size_t kReleaseStep = size_t{8} << 20;

// Where a direct-mode record comes from: a checkpoint marker is only honoured
// in the data file itself, never inside a committed log transaction.
enum class DirectSource { data_file, commit };

// id_too_far for a record of the file being loaded. An id no greater than the
// base is never too far (the allowance is at least one), so the file's lines
// are counted only when an id past that asks for the allowance; the common
// replay, ids in order, never walks the file an extra time.
bool replayed_id_too_far(VeloraDB::Impl& impl, uint32_t id, size_t table_size,
                         uint64_t manifest_next_id) {
  if (static_cast<uint64_t>(id) <= std::max<uint64_t>(table_size, manifest_next_id)) return false;
  if (impl.replay_record_allowance == 0) {
    impl.replay_record_allowance = count_line_feeds(impl.replay_text) + 1;
  }
  return id_too_far(id, table_size, manifest_next_id, impl.replay_record_allowance);
}

Status insert_replayed_node(VeloraDB::Impl& impl, NodeRow&& row) {
  // Decoded components are always finite, so only the length can be wrong;
  // the full check runs (and words the error) only then.
  const std::span<const float> vector = row.vector();
  std::string message;
  if ((vector.size() != impl.options.dimension || impl.options.dimension == 0) &&
      !impl.vector_valid(std::vector<float>(vector.begin(), vector.end()), &message)) {
    return Status::Error(StatusCode::dimension_mismatch, message);
  }
  if (replayed_id_too_far(impl, row.id, impl.nodes.size(), impl.manifest_next_node_id)) {
    return corruption("replayed node id out of range");
  }
  // The common case, the next id in order, moves the row in as a new slot
  // rather than making a placeholder and assigning over it.
  if (row.id == impl.nodes.size()) {
    impl.nodes.push_back(std::move(row));
    return Status::Ok();
  }
  impl.ensure_node_slot(row.id);
  impl.nodes[row.id] = std::move(row);
  return Status::Ok();
}

Status insert_replayed_edge(VeloraDB::Impl& impl, Edge&& edge) {
  // A placeholder position is a valid endpoint; visibility is the readers' job.
  if (edge.from >= impl.nodes.size() || edge.to >= impl.nodes.size()) {
    return Status::Error(StatusCode::constraint_violation, "edge endpoint missing during replay");
  }
  if (replayed_id_too_far(impl, edge.id, impl.edges.size(), impl.manifest_next_edge_id)) {
    return corruption("replayed edge id out of range");
  }
  if (edge.id == impl.edges.size()) {
    impl.edges.push_back(std::move(edge));
    return Status::Ok();
  }
  impl.ensure_edge_slot(edge.id);
  impl.edges[edge.id] = std::move(edge);
  return Status::Ok();
}

Status apply_replayed_delete(VeloraDB::Impl& impl, const ReplayDeletion& deletion) {
  if (deletion.node_id >= impl.nodes.size()) {
    return Status::Error(StatusCode::not_found, "delete missing node during replay");
  }
  impl.nodes[deletion.node_id].deleted_version = deletion.version;
  return Status::Ok();
}

// Writes one decoded record straight into the tables. No index, counter or
// vector index is touched: rebuild_indexes derives them once both files are
// loaded. The decoder decodes every node, edge and delete record; what it
// leaves is a checkpoint marker (honoured only in the data file itself, never
// inside a committed log transaction) or an unknown kind.
Status apply_decoded(VeloraDB::Impl& impl, ReplayChunk& chunk, const ReplayLine& line,
                     DirectSource source) {
  switch (line.decoded) {
    case DecodedKind::node:
      return insert_replayed_node(impl, std::move(chunk.nodes[line.index]));
    case DecodedKind::edge:
      return insert_replayed_edge(impl, std::move(chunk.edges[line.index]));
    case DecodedKind::deletion:
      return apply_replayed_delete(impl, chunk.deletions[line.index]);
    case DecodedKind::failure:
      return chunk.failures[line.index];
    case DecodedKind::none:
      break;
  }
  if (line.first() == "DATA_CHECKPOINT" && source == DirectSource::data_file) {
    return parse_checkpoint_marker(split_tabs(line.payload), &impl.covered_log);
  }
  return corruption("unknown op: " + std::string(line.first()));
}

// An item of a pending transaction: a decoded line and the chunk holding it,
// which stays in memory while any pending item refers into it.
struct PendingItem {
  ReplayChunk* chunk = nullptr;
  const ReplayLine* line = nullptr;
};

// The transactions begun and not yet committed, by id. The writer appends one
// transaction at a time, so the latest one begun is kept apart, where starting
// and ending it allocates nothing; others (a log whose transactions overlap)
// go to the map.
class PendingTransactions {
 public:
  // The items of `txid`, or null when it is not pending.
  std::vector<PendingItem>* find(uint64_t txid) {
    if (current_active_ && current_txid_ == txid) return &current_items_;
    const auto it = others_.find(txid);
    return it == others_.end() ? nullptr : &it->second;
  }
  // The items of `txid`, which becomes pending if it was not.
  std::vector<PendingItem>& begin(uint64_t txid) {
    if (std::vector<PendingItem>* items = find(txid)) return *items;
    if (current_active_) return others_[txid];
    current_active_ = true;
    current_txid_ = txid;
    current_items_.clear();
    return current_items_;
  }
  void erase(uint64_t txid) {
    if (current_active_ && current_txid_ == txid) {
      current_active_ = false;
      current_items_.clear();
      return;
    }
    others_.erase(txid);
  }

 private:
  bool current_active_ = false;
  uint64_t current_txid_ = 0;
  std::vector<PendingItem> current_items_;
  std::unordered_map<uint64_t, std::vector<PendingItem>> others_;
};

// A pending item is done with (applied by its commit, or dropped by a BEGIN
// that restarts its transaction): its chunk goes once nothing else needs it.
void item_done(ReplayDecoder& decoder, const PendingItem& item) {
  ReplayChunk& chunk = *item.chunk;
  if (--chunk.pending_items == 0 && chunk.applied) decoder.release(chunk.number);
}

// Applies one sound record line in file order: transaction markers and items
// in the log, direct records in the data file.
Status apply_line(VeloraDB::Impl& impl, ReplayDecoder& decoder, ReplayChunk& chunk,
                  const ReplayLine& line, PendingTransactions* pending) {
  const std::string_view kind = line.first();
  uint64_t txid = 0;

  if (kind == "BEGIN") {
    if (line.field_count != 2 || pending == nullptr || !line_txid(line, &txid)) {
      return wal_corruption("bad BEGIN");
    }
    // A BEGIN for an id still pending starts that transaction afresh.
    std::vector<PendingItem>& items = pending->begin(txid);
    for (const PendingItem& item : items) item_done(decoder, item);
    items.clear();
    return Status::Ok();
  }

  if (kind == "COMMIT") {
    if (line.field_count != 2 || pending == nullptr || !line_txid(line, &txid)) {
      return wal_corruption("bad COMMIT");
    }
    std::vector<PendingItem>* items = pending->find(txid);
    if (items == nullptr) {
      return Status::Error(StatusCode::missing_begin, "commit without begin");
    }
    // One large transaction would otherwise grow the tables step by step,
    // holding the old and the new array at each step.
    size_t node_items = 0;
    for (const PendingItem& item : *items) {
      if (item.line->decoded == DecodedKind::node) ++node_items;
    }
    if (impl.nodes.size() + node_items > impl.nodes.capacity()) {
      impl.nodes.reserve(std::max(impl.nodes.size() + node_items, 2 * impl.nodes.capacity()));
    }
    for (const PendingItem& item : *items) {
      // On failure the transaction stays pending; the load stops anyway.
      Status s = apply_decoded(impl, *item.chunk, *item.line, DirectSource::commit);
      if (!s.ok()) return s;
      item_done(decoder, item);
    }
    pending->erase(txid);
    return Status::Ok();
  }

  if (pending == nullptr) return apply_decoded(impl, chunk, line, DirectSource::data_file);

  // An item of a transaction: kept pending until the COMMIT. Its kind is
  // examined only when the commit applies it.
  if (line.field_count < 2) return wal_corruption("transactional record missing txid");
  if (!line_txid(line, &txid)) return wal_corruption("bad transactional record");
  std::vector<PendingItem>* items = pending->find(txid);
  if (items == nullptr) {
    return Status::Error(StatusCode::missing_begin, "record without begin");
  }
  if (line.field_count < 3) return wal_corruption("bad transactional record");
  items->push_back(PendingItem{&chunk, &line});
  ++chunk.pending_items;
  return Status::Ok();
}

Status apply_line_guarded(VeloraDB::Impl& impl, ReplayDecoder& decoder, ReplayChunk& chunk,
                          const ReplayLine& line, PendingTransactions* pending) {
  try {
    return apply_line(impl, decoder, chunk, line, pending);
  } catch (const std::exception& e) {
    return corruption(e.what());
  }
}

}  // namespace

Status VeloraDB::Impl::open_wal_fd_unlocked() {
  if (wal_fd != -1) return Status::Ok();
  Status s = platform::open_append(wal_path, &wal_fd);
  if (!s.ok()) return prefixed("open WAL fd failed: ", s);
  return Status::Ok();
}

Status VeloraDB::Impl::begin_wal_append_unlocked(WalAppend* append) {
  if (fault_injected(Fault::wal_append)) return io_error("injected WAL append failure");

  // A rollback that could not cut the log may have left a partial frame at
  // its end; a new frame written after it would be glued onto that half line
  // and make the whole log unreadable. Cut it back first, or write nothing.
  if (wal_tail_damaged) {
    platform::close_file(wal_fd);
    wal_fd = -1;
    std::error_code ec;
    resize_log(wal_path, wal_good_size, ec);
    if (ec) return io_error("WAL tail needs repair after a failed rollback: " + ec.message());
    Status flushed = platform::flush_path(wal_path);
    if (!flushed.ok()) {
      return io_error("WAL tail needs repair after a failed rollback: " + flushed.message);
    }
    wal_tail_damaged = false;
  }

  Status s = open_wal_fd_unlocked();
  if (!s.ok()) return s;

  // One stat per append: this runs on every commit.
  uint64_t old_size = 0;
  {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(wal_path, ec);
    if (!ec) {
      old_size = size;
    } else if (ec != std::errc::no_such_file_or_directory) {
      return io_error("cannot stat WAL before append: " + ec.message());
    }
  }

  if (group.active && !group.wrote) {
    group.wrote = true;
    group.log_start = old_size;
  }
  append->old_size = old_size;
  append->buffer.clear();
  append->wrote = false;
  return Status::Ok();
}

Status VeloraDB::Impl::write_wal_append_unlocked(WalAppend* append) {
  if (append->buffer.empty()) return Status::Ok();
  if (fault_injected(Fault::wal_write)) {
    if (append->wrote) {
      Status rolled_back = rollback_wal_append_unlocked(append->old_size);
      if (!rolled_back.ok()) return rolled_back;
    }
    return io_error("injected WAL write failure");
  }

  Status s = platform::write_all(wal_fd, append->buffer.data(), append->buffer.size());
  append->buffer.clear();
  append->wrote = true;
  if (!s.ok()) {
    Status rolled_back = rollback_wal_append_unlocked(append->old_size);
    if (!rolled_back.ok()) return rolled_back;
    return prefixed("write WAL failed: ", s);
  }
  return Status::Ok();
}

Status VeloraDB::Impl::finish_wal_append_unlocked(WalAppend* append) {
  Status s = write_wal_append_unlocked(append);
  if (!s.ok()) return s;

  // A group's appends are flushed together once the last of them is written.
  if (!options.sync_wal || flush_deferred || group.active) return Status::Ok();

  s = sync_wal_unlocked();
  if (!s.ok()) {
    Status rolled_back = rollback_wal_append_unlocked(append->old_size);
    if (!rolled_back.ok()) return rolled_back;
    return s;
  }
  return Status::Ok();
}

Status VeloraDB::Impl::sync_wal_unlocked() {
  if (fault_injected(Fault::wal_fsync)) return io_error("injected WAL fsync failure");
  Status s = open_wal_fd_unlocked();
  if (!s.ok()) return s;
  s = platform::flush(wal_fd);
  if (!s.ok()) return prefixed("fsync WAL failed: ", s);
  return Status::Ok();
}

Status VeloraDB::Impl::flush_wal_unlocked() {
  if (!options.sync_wal) return Status::Ok();
  // Every append since the last flush is committed and applied already, so
  // nothing is rolled back here: a failure only reports that they may not
  // be on disk yet.
  return sync_wal_unlocked();
}

Status VeloraDB::Impl::append_wal_unlocked(const std::vector<std::string>& records) {
  WalAppend append;
  Status s = begin_wal_append_unlocked(&append);
  if (!s.ok()) return s;
  for (const std::string& record : records) append_frame(&append.buffer, record);
  return finish_wal_append_unlocked(&append);
}

Status VeloraDB::Impl::rollback_wal_append_unlocked(uint64_t old_size) {
  platform::close_file(wal_fd);
  wal_fd = -1;

  std::error_code ec;
  resize_log(wal_path, old_size, ec);
  if (ec) {
    wal_tail_damaged = true;
    wal_good_size = old_size;
    return io_error("rollback WAL append failed: " + ec.message());
  }
  // The cut must reach the disk before anything is appended after it, or a
  // crash could bring the rolled-back frames back in front of the new ones.
  Status flushed = platform::flush_path(wal_path);
  if (!flushed.ok()) {
    wal_tail_damaged = true;
    wal_good_size = old_size;
    return prefixed("rollback WAL append failed: ", flushed);
  }

  return open_wal_fd_unlocked();
}

Status VeloraDB::Impl::load_framed_file(const std::filesystem::path& path, FramedFile file) {
  const bool transactional = file == FramedFile::log;
  const bool repair_torn_tail = file == FramedFile::log;
  // Absence is normal; any other trouble telling whether the file exists (a
  // symlink loop, a denied search) is a read failure.
  std::error_code exists_error;
  const bool present = std::filesystem::exists(path, exists_error);
  if (exists_error) return io_error("cannot read " + path.string() + ": " + exists_error.message());
  if (!present) return Status::Ok();

  // The file is mapped rather than copied to the heap, and the pages behind
  // the reading position are handed back as it advances (a pending
  // transaction's items are already decoded; should their bytes be read
  // again, the pages come back from the file).
  platform::MappedFile mapped;
  Status mapped_status = mapped.open(path);
  if (!mapped_status.ok()) {
    // The message ends with the system's reason when there is one.
    const std::string& reason = mapped_status.message;
    return io_error("cannot read " + path.string() + (reason.empty() ? "" : ": " + reason));
  }
  const std::string_view content = mapped.bytes();
  if (content.empty()) return Status::Ok();
  // Every record is a line: at most one more than the line feeds.
  replay_record_allowance = 0;
  replay_text = content;
  struct ReplayTextReset {
    VeloraDB::Impl* impl;
    ~ReplayTextReset() { impl->replay_text = std::string_view(); }
  } replay_text_reset{this};

  // good_end: the offset just past the last line that was applied.
  size_t good_end = 0;
  if (transactional && covered_log.present && covered_log.bytes <= content.size() &&
      fnv1a64(std::string_view(content).substr(0, covered_log.bytes)) == covered_log.hash) {
    // The data file already holds every transaction of this prefix.
    good_end = static_cast<size_t>(covered_log.bytes);
  }

  const Status frame_error =
      Status::Error(transactional ? StatusCode::wal_corruption : StatusCode::corruption,
                    "corrupt complete frame in " + path.string());
  ReplayDecoder decoder(content, good_end, transactional);
  PendingTransactions pending;
  size_t released = 0;
  for (size_t c = 0; c < decoder.chunk_count(); ++c) {
    ReplayChunk* chunk = nullptr;
    Status s = decoder.chunk(c, &chunk);
    if (!s.ok()) return s;
    for (const ReplayLine& line : chunk->lines) {
      if (line.kind == ReplayLineKind::blank) continue;
      if (line.kind == ReplayLineKind::bad_frame) return frame_error;
      s = apply_line_guarded(*this, decoder, *chunk, line, transactional ? &pending : nullptr);
      if (!s.ok()) return s;
      good_end = line.next;
    }
    if (chunk->end - released >= kReleaseStep) released = mapped.release_before(chunk->end);
    chunk->applied = true;
    if (chunk->pending_items == 0) decoder.release(c);
  }

  // A last line without its line feed is an append that did not finish only
  // when it is a beginning of a frame line. One that holds a whole frame and
  // more is a damaged line and is reported as such.
  const size_t pos = decoder.whole_lines_end();
  if (pos < content.size()) {
    const std::string_view line = content.substr(pos);
    if (repair_torn_tail && is_torn_frame(line)) {
      Status saved = save_cut_tail(dir, path, line);
      if (!saved.ok()) return saved;
      std::error_code ec;
      resize_log(path, good_end, ec);
      if (ec) return io_error("cannot truncate torn WAL tail: " + ec.message());
      Status flushed = platform::flush_path(path);
      if (!flushed.ok()) return prefixed("cannot flush repaired WAL: ", flushed);
      return Status::Ok();
    }
    std::string_view payload;
    if (!parse_frame_view(line, &payload)) return frame_error;
    ReplayChunk last;  // never applied in full: no release reaches it
    ReplayLine& entry = last.lines.emplace_back();
    try {
      decode_replay_payload(payload, transactional, &entry, &last);
    } catch (const std::exception& e) {
      return corruption(e.what());
    }
    Status s = apply_line_guarded(*this, decoder, last, entry, transactional ? &pending : nullptr);
    if (!s.ok()) return s;
  }
  // Transactions still pending never committed: they are dropped with `pending`.
  return Status::Ok();
}

}  // namespace velora
