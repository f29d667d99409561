// Decoding frame lines ahead of the replay (see replay_decode.h).
#include "storage/replay_decode.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "storage/codec.h"
#include "storage/wal_internal.h"

namespace velora {

namespace wal_internal {
size_t replay_chunk_bytes = size_t{1} << 20;
}  // namespace wal_internal

namespace {

// More threads than this gain little: the replay applying the chunks in
// order becomes the limit.
constexpr unsigned kMaxDecodeThreads = 8;
// How many chunks the threads may decode ahead of the one being applied, per
// thread.
constexpr size_t kChunksAheadPerThread = 2;

// Decodes a direct record, or a transaction item without its id, by kind.
void decode_fields(const FieldViews& fields, ReplayLine* line, ReplayChunk* chunk) {
  const std::string_view kind = fields[0];
  Status s;
  if (kind == "PUT_NODE" || kind == "DATA_NODE") {
    Node node;
    s = parse_node_record(fields, &node);
    if (s.ok()) {
      line->decoded = DecodedKind::node;
      line->index = static_cast<uint32_t>(chunk->nodes.size());
      chunk->nodes.push_back(std::move(node));
      return;
    }
  } else if (kind == "PUT_EDGE" || kind == "DATA_EDGE") {
    Edge edge;
    s = parse_edge_record(fields, &edge);
    if (s.ok()) {
      line->decoded = DecodedKind::edge;
      line->index = static_cast<uint32_t>(chunk->edges.size());
      chunk->edges.push_back(std::move(edge));
      return;
    }
  } else if (kind == "DELETE_NODE") {
    ReplayDeletion deletion;
    s = parse_delete_record(fields, &deletion.node_id, &deletion.version);
    if (s.ok()) {
      line->decoded = DecodedKind::deletion;
      line->index = static_cast<uint32_t>(chunk->deletions.size());
      chunk->deletions.push_back(deletion);
      return;
    }
  } else {
    return;  // left to the replay
  }
  line->decoded = DecodedKind::failure;
  line->index = static_cast<uint32_t>(chunk->failures.size());
  chunk->failures.push_back(std::move(s));
}

void decode_payload(std::string_view payload, bool transactional, FieldViews& fields,
                    ReplayLine* line, ReplayChunk* chunk) {
  split_tab_views(payload, &fields);
  line->field_count = static_cast<uint32_t>(fields.size());
  line->first = fields[0];
  if (fields.size() > 1) line->second = fields[1];
  if (transactional) {
    if (line->first == "BEGIN" || line->first == "COMMIT" || fields.size() < 3) return;
    fields.erase(fields.begin() + 1);
  }
  try {
    decode_fields(fields, line, chunk);
  } catch (const std::exception& e) {
    line->decoded = DecodedKind::failure;
    line->index = static_cast<uint32_t>(chunk->failures.size());
    chunk->failures.push_back(corruption(e.what()));
  }
}

}  // namespace

void decode_replay_payload(std::string_view payload, bool transactional, ReplayLine* line,
                           ReplayChunk* chunk) {
  FieldViews fields;
  line->kind = ReplayLineKind::record;
  line->payload = payload;
  decode_payload(payload, transactional, fields, line, chunk);
}

void decode_replay_chunk(std::string_view text, size_t begin, size_t end, bool transactional,
                         ReplayChunk* chunk) {
  chunk->begin = begin;
  chunk->end = end;
  // A chunk may stay in memory until a large transaction commits, so its
  // arrays are sized to what they hold rather than grown by doubling.
  size_t line_count = 0;
  for (size_t at = begin; at < end;) {
    const void* found = std::memchr(text.data() + at, '\n', end - at);
    ++line_count;
    if (found == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(found) - text.data()) + 1;
  }
  chunk->lines.reserve(line_count);
  FieldViews fields;  // reused by every line
  size_t pos = begin;
  while (pos < end) {
    const void* found = std::memchr(text.data() + pos, '\n', end - pos);
    const size_t line_feed =
        found == nullptr ? end : static_cast<size_t>(static_cast<const char*>(found) - text.data());
    std::string_view line = text.substr(pos, line_feed - pos);
    ReplayLine& entry = chunk->lines.emplace_back();
    entry.next = std::min(line_feed + 1, end);
    pos = entry.next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // blank
    std::string_view payload;
    if (!parse_frame_view(line, &payload)) {
      entry.kind = ReplayLineKind::bad_frame;
      continue;
    }
    entry.kind = ReplayLineKind::record;
    entry.payload = payload;
    decode_payload(payload, transactional, fields, &entry, chunk);
  }
  chunk->nodes.shrink_to_fit();
  chunk->edges.shrink_to_fit();
}

struct ReplayDecoder::Shared {
  std::string_view text;
  bool transactional = false;
  size_t whole_end = 0;
  std::vector<std::pair<size_t, size_t>> bounds;
  std::vector<std::unique_ptr<ReplayChunk>> chunks;
  // A chunk whose decoding could not even start (no memory for it).
  std::vector<Status> errors;

  std::mutex mutex;
  std::condition_variable decoded;  // a worker finished a chunk
  std::condition_variable advanced;  // the reader asked for a further chunk, or stop
  std::vector<char> done;
  size_t next_to_decode = 0;
  size_t asked = 0;
  size_t ahead = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  void decode(size_t i) {
    auto chunk = std::make_unique<ReplayChunk>();
    chunk->number = i;
    decode_replay_chunk(text, bounds[i].first, bounds[i].second, transactional, chunk.get());
    chunks[i] = std::move(chunk);
  }

  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        advanced.wait(lock, [&] {
          return stopping || next_to_decode >= bounds.size() || next_to_decode < asked + ahead;
        });
        if (stopping || next_to_decode >= bounds.size()) return;
        i = next_to_decode++;
      }
      Status failed;
      try {
        decode(i);
      } catch (const std::exception& e) {
        failed = corruption(e.what());
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed.ok()) errors[i] = std::move(failed);
        done[i] = 1;
      }
      decoded.notify_all();
    }
  }
};

ReplayDecoder::ReplayDecoder(std::string_view text, size_t start, bool transactional)
    : shared_(std::make_unique<Shared>()) {
  Shared& s = *shared_;
  s.text = text;
  s.transactional = transactional;
  // Whole lines only: what follows the last line feed is the caller's.
  const size_t last_line_feed = text.rfind('\n');
  s.whole_end = last_line_feed == std::string_view::npos || last_line_feed < start
                    ? start
                    : last_line_feed + 1;
  const size_t step = std::max<size_t>(1, wal_internal::replay_chunk_bytes);
  for (size_t begin = start; begin < s.whole_end;) {
    size_t end = s.whole_end;
    if (s.whole_end - begin > step) {
      const size_t cut = text.find('\n', begin + step - 1);
      end = std::min(cut + 1, s.whole_end);
    }
    s.bounds.emplace_back(begin, end);
    begin = end;
  }
  s.chunks.resize(s.bounds.size());
  s.errors.resize(s.bounds.size());
  s.done.assign(s.bounds.size(), 0);

  const unsigned threads =
      std::min<size_t>({std::max(1U, std::thread::hardware_concurrency()), kMaxDecodeThreads,
                        s.bounds.size()});
  if (threads < 2) return;  // decoded by the reader as it asks
  s.ahead = kChunksAheadPerThread * threads;
  try {
    for (unsigned t = 0; t < threads; ++t) s.workers.emplace_back([&s] { s.work(); });
  } catch (const std::exception&) {
    // Fewer threads (or none) than hoped: the reader decodes what is left.
  }
}

ReplayDecoder::~ReplayDecoder() {
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.advanced.notify_all();
  for (std::thread& worker : s.workers) worker.join();
}

size_t ReplayDecoder::chunk_count() const { return shared_->bounds.size(); }

size_t ReplayDecoder::whole_lines_end() const { return shared_->whole_end; }

Status ReplayDecoder::chunk(size_t i, ReplayChunk** out) {
  Shared& s = *shared_;
  bool decode_here = s.workers.empty();
  if (!decode_here) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.asked = std::max(s.asked, i + 1);
    // A chunk no worker has taken yet is decoded here rather than waited for.
    if (s.next_to_decode <= i) {
      decode_here = true;
      if (s.next_to_decode == i) s.next_to_decode = i + 1;
    }
  }
  s.advanced.notify_all();
  if (decode_here) {
    try {
      s.decode(i);
    } catch (const std::exception& e) {
      return corruption(e.what());
    }
  } else {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.decoded.wait(lock, [&] { return s.done[i] != 0; });
  }
  if (!s.errors[i].ok()) return s.errors[i];
  *out = s.chunks[i].get();
  return Status::Ok();
}

void ReplayDecoder::release(size_t i) { shared_->chunks[i].reset(); }

}  // namespace velora
