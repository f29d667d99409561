// Replay: loading the data file and the log into the tables at open.
//
// The log is a sequence of frame lines (codec.h). A transaction is
//   BEGIN <txid>, its item records (PUT_NODE, PUT_EDGE, DELETE_NODE, each with
//   the txid as second field), COMMIT <txid>
// written by one append, so it is one contiguous run of lines. The data file
// holds DATA_NODE and DATA_EDGE records (and possibly one DATA_CHECKPOINT
// marker) applied directly, without transactions.
//
// A load's own state (the file's bytes, the record allowance counted from
// them, the transactions begun and not committed, the decoder running ahead)
// lives in a FramedFileReplay for the length of that load, not on the handle.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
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
#include "storage/hash.h"
#include "storage/platform_posix.h"
#include "storage/replay_decode.h"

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

// Whether `line`, the log's last line and without its line feed, is a tail
// an append left unfinished: a torn frame as above, or, since some file
// systems extend a file before its data reach the disk, zero bytes where the
// rest of the append should be (zero bytes alone, or a torn frame followed
// only by zero bytes).
bool is_torn_tail(std::string_view line) {
  const size_t last_data = line.find_last_not_of('\0');
  if (last_data == std::string_view::npos) return true;
  return is_torn_frame(line.substr(0, last_data + 1));
}

// How far the reading position moves between two releases of mapped pages.
constexpr size_t kReleaseStep = size_t{8} << 20;

// Where a direct-mode record comes from: a checkpoint marker is only honoured
// in the data file itself, never inside a committed log transaction.
enum class DirectSource { data_file, commit };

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

// One load of one framed file into the handle's tables. Records are written
// straight into the tables; no index, counter or vector index is touched:
// rebuild_indexes derives them once both files are loaded.
class FramedFileReplay {
 public:
  FramedFileReplay(VeloraDB::Impl& db, const std::filesystem::path& path, FramedFile file)
      : db_(db), path_(path), file_(file) {}

  Status run();

 private:
  bool is_log() const { return file_ == FramedFile::log; }

  Status load(platform::MappedFile& mapped, std::string_view content);
  Status cut_torn_tail(std::string_view line, size_t good_end);
  bool replayed_id_too_far(uint32_t id, size_t table_size, uint64_t manifest_next_id);
  Status insert_node(NodeRow&& row);
  Status insert_edge(Edge&& edge);
  Status apply_delete(const ReplayDeletion& deletion);
  Status apply_decoded(ReplayChunk& chunk, const ReplayLine& line, DirectSource source);
  void item_done(const PendingItem& item);
  Status apply_line(ReplayChunk& chunk, const ReplayLine& line);
  Status apply_line_guarded(ReplayChunk& chunk, const ReplayLine& line);

  VeloraDB::Impl& db_;
  const std::filesystem::path& path_;
  const FramedFile file_;
  std::string_view text_;
  // Every record is a line: the allowance is at most one more than the line
  // feeds, counted only when an id beyond the next one in order asks for it
  // (0 until then).
  uint64_t record_allowance_ = 0;
  ReplayDecoder* decoder_ = nullptr;
  // Transactions still pending at the end never committed: they are dropped
  // with the replay.
  PendingTransactions pending_;
};

// id_too_far for a record of the file being loaded. An id no greater than the
// base is never too far (the allowance is at least one), so the file's lines
// are counted only when an id past that asks for the allowance; the common
// replay, ids in order, never walks the file an extra time.
bool FramedFileReplay::replayed_id_too_far(uint32_t id, size_t table_size, uint64_t manifest_next_id) {
  if (static_cast<uint64_t>(id) <= std::max<uint64_t>(table_size, manifest_next_id)) return false;
  if (record_allowance_ == 0) record_allowance_ = count_line_feeds(text_) + 1;
  return id_too_far(id, table_size, manifest_next_id, record_allowance_);
}

Status FramedFileReplay::insert_node(NodeRow&& row) {
  // Decoded components are always finite, so only the length can be wrong;
  // the full check runs (and words the error) only then.
  const std::span<const float> vector = row.vector();
  std::string message;
  if ((vector.size() != db_.options.dimension || db_.options.dimension == 0) &&
      !db_.vector_valid(std::vector<float>(vector.begin(), vector.end()), &message)) {
    return Status::Error(StatusCode::dimension_mismatch, message);
  }
  if (replayed_id_too_far(row.id, db_.nodes.size(), db_.manifest_next_node_id)) {
    return corruption("replayed node id out of range");
  }
  // The common case, the next id in order, moves the row in as a new slot
  // rather than making a placeholder and assigning over it.
  if (row.id == db_.nodes.size()) {
    db_.nodes.push_back(std::move(row));
    return Status::Ok();
  }
  db_.ensure_node_slot(row.id);
  db_.nodes[row.id] = std::move(row);
  return Status::Ok();
}

Status FramedFileReplay::insert_edge(Edge&& edge) {
  // A placeholder position is a valid endpoint; visibility is the readers' job.
  if (edge.from >= db_.nodes.size() || edge.to >= db_.nodes.size()) {
    return Status::Error(StatusCode::constraint_violation, "edge endpoint missing during replay");
  }
  if (replayed_id_too_far(edge.id, db_.edges.size(), db_.manifest_next_edge_id)) {
    return corruption("replayed edge id out of range");
  }
  if (edge.id == db_.edges.size()) {
    db_.edges.push_back(std::move(edge));
    return Status::Ok();
  }
  db_.ensure_edge_slot(edge.id);
  db_.edges[edge.id] = std::move(edge);
  return Status::Ok();
}

Status FramedFileReplay::apply_delete(const ReplayDeletion& deletion) {
  if (deletion.node_id >= db_.nodes.size()) {
    return Status::Error(StatusCode::not_found, "delete missing node during replay");
  }
  db_.nodes[deletion.node_id].deleted_version = deletion.version;
  return Status::Ok();
}

// Writes one decoded record into the tables. The decoder decodes every node,
// edge and delete record; what it leaves is a checkpoint marker (honoured
// only in the data file itself, never inside a committed log transaction) or
// an unknown kind.
Status FramedFileReplay::apply_decoded(ReplayChunk& chunk, const ReplayLine& line, DirectSource source) {
  switch (line.decoded) {
    case DecodedKind::node:
      return insert_node(std::move(chunk.nodes[line.index]));
    case DecodedKind::edge:
      return insert_edge(std::move(chunk.edges[line.index]));
    case DecodedKind::deletion:
      return apply_delete(chunk.deletions[line.index]);
    case DecodedKind::failure:
      return chunk.failures[line.index];
    case DecodedKind::none:
      break;
  }
  if (line.first() == "DATA_CHECKPOINT" && source == DirectSource::data_file) {
    return parse_checkpoint_marker(split_tabs(line.payload), &db_.covered_log);
  }
  return corruption("unknown op: " + std::string(line.first()));
}

// A pending item is done with (applied by its commit, or dropped by a BEGIN
// that restarts its transaction): its chunk goes once nothing else needs it.
void FramedFileReplay::item_done(const PendingItem& item) {
  ReplayChunk& chunk = *item.chunk;
  if (--chunk.pending_items == 0 && chunk.applied) decoder_->release(chunk.number);
}

// Applies one sound record line in file order: transaction markers and items
// in the log, direct records in the data file.
Status FramedFileReplay::apply_line(ReplayChunk& chunk, const ReplayLine& line) {
  const std::string_view kind = line.first();
  uint64_t txid = 0;

  if (kind == "BEGIN") {
    if (line.field_count != 2 || !is_log() || !line_txid(line, &txid)) {
      return wal_corruption("bad BEGIN");
    }
    // A BEGIN for an id still pending starts that transaction afresh.
    std::vector<PendingItem>& items = pending_.begin(txid);
    for (const PendingItem& item : items) item_done(item);
    items.clear();
    return Status::Ok();
  }

  if (kind == "COMMIT") {
    if (line.field_count != 2 || !is_log() || !line_txid(line, &txid)) {
      return wal_corruption("bad COMMIT");
    }
    std::vector<PendingItem>* items = pending_.find(txid);
    if (items == nullptr) {
      return Status::Error(StatusCode::missing_begin, "commit without begin");
    }
    // One large transaction would otherwise grow the tables step by step,
    // holding the old and the new array at each step.
    size_t node_items = 0;
    for (const PendingItem& item : *items) {
      if (item.line->decoded == DecodedKind::node) ++node_items;
    }
    if (db_.nodes.size() + node_items > db_.nodes.capacity()) {
      db_.nodes.reserve(std::max(db_.nodes.size() + node_items, 2 * db_.nodes.capacity()));
    }
    for (const PendingItem& item : *items) {
      // On failure the transaction stays pending; the load stops anyway.
      Status s = apply_decoded(*item.chunk, *item.line, DirectSource::commit);
      if (!s.ok()) return s;
      item_done(item);
    }
    pending_.erase(txid);
    return Status::Ok();
  }

  if (!is_log()) return apply_decoded(chunk, line, DirectSource::data_file);

  // An item of a transaction: kept pending until the COMMIT. Its kind is
  // examined only when the commit applies it.
  if (line.field_count < 2) return wal_corruption("transactional record missing txid");
  if (!line_txid(line, &txid)) return wal_corruption("bad transactional record");
  std::vector<PendingItem>* items = pending_.find(txid);
  if (items == nullptr) {
    return Status::Error(StatusCode::missing_begin, "record without begin");
  }
  if (line.field_count < 3) return wal_corruption("bad transactional record");
  items->push_back(PendingItem{&chunk, &line});
  ++chunk.pending_items;
  return Status::Ok();
}

Status FramedFileReplay::apply_line_guarded(ReplayChunk& chunk, const ReplayLine& line) {
  try {
    return apply_line(chunk, line);
  } catch (const std::exception& e) {
    return corruption(e.what());
  }
}

Status FramedFileReplay::run() {
  // Absence is normal; any other trouble telling whether the file exists (a
  // symlink loop, a denied search) is a read failure.
  std::error_code exists_error;
  const bool present = std::filesystem::exists(path_, exists_error);
  if (exists_error) return io_error("cannot read " + path_.string() + ": " + exists_error.message());
  if (!present) return Status::Ok();

  // The file is mapped rather than copied to the heap, and the pages behind
  // the reading position are handed back as it advances (a pending
  // transaction's items are already decoded; should their bytes be read
  // again, the pages come back from the file).
  platform::MappedFile mapped;
  Status mapped_status = mapped.open(path_);
  if (!mapped_status.ok()) {
    // The message ends with the system's reason when there is one.
    const std::string& reason = mapped_status.message;
    return io_error("cannot read " + path_.string() + (reason.empty() ? "" : ": " + reason));
  }
  const std::string_view content = mapped.bytes();
  if (content.empty()) return Status::Ok();
  return load(mapped, content);
}

Status FramedFileReplay::load(platform::MappedFile& mapped, std::string_view content) {
  text_ = content;

  // good_end: the offset just past the last line that was applied.
  size_t good_end = 0;
  const VeloraDB::Impl::CoveredLog& covered = db_.covered_log;
  if (is_log() && covered.present && covered.bytes <= content.size() &&
      fnv1a64(content.substr(0, covered.bytes)) == covered.hash) {
    // The data file already holds every transaction of this prefix.
    good_end = static_cast<size_t>(covered.bytes);
  }

  const Status frame_error = Status::Error(is_log() ? StatusCode::wal_corruption : StatusCode::corruption,
                                           "corrupt complete frame in " + path_.string());
  ReplayDecoder decoder(content, good_end, file_);
  decoder_ = &decoder;
  size_t released = 0;
  for (size_t c = 0; c < decoder.chunk_count(); ++c) {
    ReplayChunk* chunk = nullptr;
    Status s = decoder.chunk(c, &chunk);
    if (!s.ok()) return s;
    for (const ReplayLine& line : chunk->lines) {
      if (line.kind == ReplayLineKind::blank) continue;
      if (line.kind == ReplayLineKind::bad_frame) return frame_error;
      s = apply_line_guarded(*chunk, line);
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
  if (pos == content.size()) return Status::Ok();
  const std::string_view line = content.substr(pos);
  if (is_log() && is_torn_tail(line)) return cut_torn_tail(line, good_end);
  std::string_view payload;
  if (!parse_frame_view(line, &payload)) return frame_error;
  ReplayChunk last;  // never applied in full: no release reaches it
  ReplayLine& entry = last.lines.emplace_back();
  try {
    decode_replay_payload(payload, file_, &entry, &last);
  } catch (const std::exception& e) {
    return corruption(e.what());
  }
  return apply_line_guarded(last, entry);
}

// The torn tail's bytes go to the recovery folder before the log is cut back
// to the end of its last applied line. On a disk without room to save them,
// or to cut them once saved (a copy-on-write file system needs room even to
// shrink a file), the log keeps its tail for now: the replayed prefix serves
// reads, and the first write or checkpoint that finds room saves and cuts it
// (see settle_torn_tail_unlocked), as does the next open.
Status FramedFileReplay::cut_torn_tail(std::string_view line, size_t good_end) {
  VeloraDB::Impl::UncutTornTail uncut;
  uncut.present = true;
  uncut.cut_at = good_end;
  uncut.torn_from = text_.size() - line.size();
  Status saved = save_cut_tail(db_.dir, path_, line);
  if (!saved.ok()) {
    if (!platform::is_out_of_space(saved)) return saved;
    uncut.failure = saved;
    db_.uncut_torn_tail = uncut;
    return Status::Ok();
  }
  Status cut = cut_log_tail(path_, good_end);
  if (cut.ok() || !platform::is_out_of_space(cut)) return cut;
  // Only a cut that left the log as it was can wait: once the file is
  // shorter, a failure to force it leaves its size on disk unknown.
  std::error_code ec;
  if (std::filesystem::file_size(path_, ec) != text_.size() || ec) return cut;
  uncut.saved = true;
  uncut.failure = cut;
  db_.uncut_torn_tail = uncut;
  return Status::Ok();
}

}  // namespace

Status VeloraDB::Impl::load_framed_file(const std::filesystem::path& path, FramedFile file) {
  return FramedFileReplay(*this, path, file).run();
}

}  // namespace velora
