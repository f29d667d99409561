// Commit frames, encoded on one thread or several (see commit_frames.h).
#include "storage/commit_frames.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "storage/codec.h"
#include "storage/hash.h"
#include "storage/parallel.h"

namespace velora {

namespace {

using Item = CommitRecords::Item;

// Records are framed this many at a time, so their checksums are computed
// side by side (see fnv1a64_each); a group closes early once its payloads
// reach kRecordGroupBytes, so large records are held one at a time.
constexpr size_t kRecordGroup = 8;
constexpr size_t kRecordGroupBytes = size_t{64} << 10;

// Below this many pieces a commit is framed on the calling thread alone.
constexpr size_t kParallelMinPieces = 4;

template <typename Entries>
size_t metadata_estimate(const Entries& metadata) {
  size_t bytes = 0;
  for (const auto& [key, value] : metadata) bytes += 2 * (key.size() + value.size()) + 2;
  return bytes;
}

template <typename Row>
size_t node_estimate(const Row& node) {
  return 160 + 2 * node.content.size() + 16 * node.vector.size() + metadata_estimate(node.metadata);
}
size_t node_estimate(const NodeRow& row) {
  return 160 + 2 * row.content().size() + 16 * row.vector().size() + metadata_estimate(row.metadata());
}

// Room for `extra` more bytes in `*text`, grown at least twofold so that a
// text filled record by record still grows geometrically.
void make_room(std::string* text, size_t extra) {
  if (text->capacity() - text->size() >= extra) return;
  text->reserve(std::max(text->size() + extra, 2 * text->capacity()));
}

// The most a frame adds to its payload: two decimal numbers of at most 20
// digits, two '|' and the newline.
constexpr size_t kFrameOverheadBytes = 43;

}  // namespace

CommitRecords::CommitRecords(const std::vector<Item>& items, const NodeInputs& inputs, const std::string& txid)
    : items_(items),
      inputs_(inputs),
      input_count_(inputs.node_count()),
      edge_count_(inputs.edges == nullptr ? 0 : inputs.edges->size()),
      txid_(txid),
      node_prefix_("PUT_NODE\t" + txid),
      edge_prefix_("PUT_EDGE\t" + txid) {
  while (leading_deletions_ < items_.size() && items_[leading_deletions_].kind == Item::Kind::deletion) {
    ++leading_deletions_;
  }
}

Edge edge_from_input(const EdgeInput& input, uint32_t id, uint64_t version) {
  Edge edge;
  edge.id = id;
  edge.from = input.from;
  edge.to = input.to;
  edge.origin = input.origin;
  edge.role = input.role;
  edge.confidence = stored_fixed6(input.confidence);
  edge.metadata = input.metadata;
  edge.bond_type = input.bond_type;
  edge.defect_type = input.defect_type;
  edge.layer_coupling = input.layer_coupling;
  edge.bond_strength = stored_fixed6(input.bond_strength);
  edge.created_version = version;
  edge.deleted_version = kNeverDeleted;
  return edge;
}

Edge CommitRecords::edge_input(size_t j) const {
  return edge_from_input((*inputs_.edges)[j], inputs_.first_edge_id + static_cast<uint32_t>(j),
                         inputs_.first_edge_version + j);
}

void CommitRecords::append_payload(size_t r, std::string* out) const {
  if (is_edge_input(r)) {
    append_edge_payload(out, edge_input(edge_input_index(r)), edge_prefix_);
    return;
  }
  if (is_input(r) && inputs_.rows != nullptr) {
    append_node_payload(out, (*inputs_.rows)[input_index(r)], node_prefix_);
    return;
  }
  if (is_input(r)) {
    const size_t i = input_index(r);
    append_node_payload(out, (*inputs_.inputs)[i], inputs_.first_id + static_cast<uint32_t>(i),
                        inputs_.first_version + i, node_prefix_);
    return;
  }
  const Item& item = items_[item_index(r)];
  switch (item.kind) {
    case Item::Kind::deletion:
      out->append("DELETE_NODE\t").append(txid_).push_back('\t');
      out->append(std::to_string(item.deleted_id)).push_back('\t');
      out->append(std::to_string(item.version));
      break;
    case Item::Kind::node: append_node_payload(out, item.node, node_prefix_); break;
    case Item::Kind::edge: append_edge_payload(out, item.edge, edge_prefix_); break;
  }
}

size_t CommitRecords::size_estimate(size_t r) const {
  if (is_edge_input(r)) return 224 + metadata_estimate((*inputs_.edges)[edge_input_index(r)].metadata);
  if (is_input(r) && inputs_.rows != nullptr) return node_estimate((*inputs_.rows)[input_index(r)]);
  if (is_input(r)) return node_estimate((*inputs_.inputs)[input_index(r)]);
  const Item& item = items_[item_index(r)];
  switch (item.kind) {
    case Item::Kind::deletion: return 96;
    case Item::Kind::node: return node_estimate(item.node);
    case Item::Kind::edge: return 224 + metadata_estimate(item.edge.metadata);
  }
  return 0;
}

size_t frame_records(const CommitRecords& records, size_t begin, size_t end, size_t limit, std::string* scratch,
                     std::string* out) {
  size_t next = begin;
  while (next < end && out->size() < limit) {
    size_t ends[kRecordGroup];
    size_t count = 0;
    scratch->clear();
    // A payload is encoded into room made for it from its size estimate, so
    // the encoding of a large record rarely has to move what came before.
    while (count < kRecordGroup && next < end && scratch->size() < kRecordGroupBytes) {
      make_room(scratch, records.size_estimate(next));
      records.append_payload(next++, scratch);
      ends[count++] = scratch->size();
    }
    make_room(out, scratch->size() + count * kFrameOverheadBytes);
    std::string_view payloads[kRecordGroup];
    uint64_t checksums[kRecordGroup];
    for (size_t i = 0, start = 0; i < count; start = ends[i], ++i) {
      payloads[i] = std::string_view(*scratch).substr(start, ends[i] - start);
    }
    fnv1a64_each(payloads, count, checksums);
    for (size_t i = 0; i < count; ++i) {
      append_frame(out, payloads[i], checksums[i]);
      // A piece ends at the record that fills it; the group's other frames
      // are framed again by the next call.
      if (out->size() >= limit && i + 1 < count) return next - (count - i - 1);
    }
  }
  return next;
}

namespace {

Status frame_serially(const CommitRecords& records, size_t piece_bytes,
                      const std::function<Status(std::string*)>& sink) {
  std::string scratch;
  std::string piece;
  for (size_t next = 0; next < records.size();) {
    piece.clear();
    next = frame_records(records, next, records.size(), piece_bytes, &scratch, &piece);
    Status s = sink(&piece);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// The parallel form. Records are cut into pieces by their size estimates;
// workers claim pieces in order and frame each into a slot of a ring, and
// the calling thread passes the slots to the sink in piece order. A worker
// waits for its slot to be emptied, so at most `slots` pieces are held.
class ParallelFramer {
 public:
  ParallelFramer(const CommitRecords& records, std::vector<std::pair<size_t, size_t>> pieces, size_t threads)
      : records_(records), pieces_(std::move(pieces)), slots_(2 * threads) {
    for (size_t i = 0; i < slots_.size(); ++i) slots_[i].allowed_piece = i;
  }

  // False when no thread could be started; nothing reached the sink then.
  bool run(size_t threads, const std::function<Status(std::string*)>& sink, Status* status) {
    ThreadGroup workers;
    for (size_t i = 0; i < threads; ++i) {
      if (!workers.start([this] { work(); })) {
        // No room for the threads: the calling thread frames the commit alone.
        stop_all();
        workers.join();
        return false;
      }
    }
    try {
      *status = drain(sink);
    } catch (...) {
      stop_all();
      workers.join();
      throw;
    }
    stop_all();
    workers.join();
    if (failure_) std::rethrow_exception(failure_);
    return true;
  }

 private:
  struct Slot {
    std::string frames;
    std::string scratch;
    size_t allowed_piece = 0;  // the piece this slot may hold next
    bool ready = false;
  };

  void stop_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  void work() {
    while (true) {
      const size_t piece = next_piece_.fetch_add(1);
      if (piece >= pieces_.size()) return;
      Slot& slot = slots_[piece % slots_.size()];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || slot.allowed_piece == piece; });
        if (stopped_) return;
      }
      try {
        slot.frames.clear();
        frame_records(records_, pieces_[piece].first, pieces_[piece].second, SIZE_MAX, &slot.scratch,
                      &slot.frames);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stopped_ = true;
        changed_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.ready = true;
      }
      changed_.notify_all();
    }
  }

  Status drain(const std::function<Status(std::string*)>& sink) {
    for (size_t piece = 0; piece < pieces_.size(); ++piece) {
      Slot& slot = slots_[piece % slots_.size()];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || slot.ready; });
        if (stopped_) return Status::Ok();  // a worker failed; run() rethrows its exception
      }
      Status s = sink(&slot.frames);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.ready = false;
        slot.allowed_piece = piece + slots_.size();
      }
      changed_.notify_all();
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  const CommitRecords& records_;
  const std::vector<std::pair<size_t, size_t>> pieces_;
  std::vector<Slot> slots_;
  std::atomic<size_t> next_piece_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

}  // namespace

Status frame_all_records(const CommitRecords& records, size_t threads, size_t piece_bytes,
                         const std::function<Status(std::string*)>& sink) {
  if (threads > 1) {
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t start = 0;
    size_t bytes = 0;
    for (size_t r = 0; r < records.size(); ++r) {
      bytes += records.size_estimate(r);
      if (bytes >= piece_bytes) {
        pieces.emplace_back(start, r + 1);
        start = r + 1;
        bytes = 0;
      }
    }
    if (start < records.size()) pieces.emplace_back(start, records.size());
    if (pieces.size() >= kParallelMinPieces) {
      ParallelFramer framer(records, std::move(pieces), threads);
      Status status;
      if (framer.run(threads, sink, &status)) return status;
    }
  }
  return frame_serially(records, piece_bytes, sink);
}

}  // namespace velora
