// Decoding frame lines ahead of the replay (see replay_decode.h).
#include "storage/replay_decode.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "storage/codec.h"
#include "storage/hash.h"
#include "storage/parallel.h"
#include "storage/platform_posix.h"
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
  // Records are decoded straight into their place in the chunk; a record
  // that fails gives its place back.
  if (kind == "PUT_NODE" || kind == "DATA_NODE") {
    // Packed into its row here, on the decoding thread: the replay only
    // moves the row into the table, and the decoded form's blocks are
    // freed before the next line.
    Node node;
    s = parse_node_record(fields, &node);
    if (s.ok()) {
      chunk->nodes.emplace_back(node);
      line->decoded = DecodedKind::node;
      line->index = static_cast<uint32_t>(chunk->nodes.size() - 1);
      return;
    }
  } else if (kind == "PUT_EDGE" || kind == "DATA_EDGE") {
    s = parse_edge_record(fields, &chunk->edges.emplace_back());
    if (s.ok()) {
      line->decoded = DecodedKind::edge;
      line->index = static_cast<uint32_t>(chunk->edges.size() - 1);
      return;
    }
    chunk->edges.pop_back();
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

void decode_payload(std::string_view payload, FramedFile file, FieldViews& fields,
                    ReplayLine* line, ReplayChunk* chunk) {
  split_tab_views(payload, &fields);
  line->field_count = static_cast<uint32_t>(fields.size());
  line->first_size = fields[0].size();
  if (fields.size() > 1) line->second_size = fields[1].size();
  if (file == FramedFile::log) {
    unsigned long long txid = 0;
    if (fields.size() > 1 && scan_stoull(fields[1], &txid)) {
      line->has_txid = true;
      line->txid = static_cast<uint64_t>(txid);
    }
    if (fields[0] == "BEGIN" || fields[0] == "COMMIT" || fields.size() < 3) return;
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

// Whether a payload's first field, its record kind, is one of two names.
bool kind_is(std::string_view payload, std::string_view a, std::string_view b) {
  const std::string_view kind = payload.substr(0, payload.find('\t'));
  return kind == a || kind == b;
}

}  // namespace

void decode_replay_payload(std::string_view payload, FramedFile file, ReplayLine* line,
                           ReplayChunk* chunk) {
  FieldViews fields;
  line->kind = ReplayLineKind::record;
  line->payload = payload;
  decode_payload(payload, file, fields, line, chunk);
}

void decode_replay_chunk(std::string_view text, size_t begin, size_t end, FramedFile file,
                         ReplayChunk* chunk) {
  chunk->begin = begin;
  chunk->end = end;
  // One entry per line, counted first so the array is placed once.
  size_t line_count = 0;
  for (const char* p = text.data() + begin; p < text.data() + end; ++line_count) {
    const void* found = std::memchr(p, '\n', static_cast<size_t>(text.data() + end - p));
    if (found == nullptr) break;
    p = static_cast<const char*>(found) + 1;
  }
  chunk->lines.reserve(line_count);
  // First the frames: lines are taken a few dozen at a time, their headers
  // read, then their checksums computed side by side (fnv1a64_each). The
  // node and edge records among the sound ones are counted, so that their
  // arrays too are placed once, before any record is decoded.
  constexpr size_t kBatch = 32;
  std::string_view payloads[kBatch];
  uint64_t declared[kBatch];
  uint64_t computed[kBatch];
  size_t line_of[kBatch];
  size_t node_records = 0;
  size_t edge_records = 0;
  size_t pos = begin;
  while (pos < end) {
    size_t framed = 0;
    while (pos < end && framed < kBatch) {
      const void* found = std::memchr(text.data() + pos, '\n', end - pos);
      const size_t line_feed =
          found == nullptr ? end : static_cast<size_t>(static_cast<const char*>(found) - text.data());
      std::string_view line = text.substr(pos, line_feed - pos);
      ReplayLine& entry = chunk->lines.emplace_back();
      entry.next = std::min(line_feed + 1, end);
      pos = entry.next;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;  // blank
      if (!parse_frame_header(line, &payloads[framed], &declared[framed])) {
        entry.kind = ReplayLineKind::bad_frame;
        continue;
      }
      line_of[framed++] = chunk->lines.size() - 1;
    }
    fnv1a64_each(payloads, framed, computed);
    for (size_t k = 0; k < framed; ++k) {
      ReplayLine& entry = chunk->lines[line_of[k]];
      if (computed[k] != declared[k]) {
        entry.kind = ReplayLineKind::bad_frame;
        continue;
      }
      entry.kind = ReplayLineKind::record;
      entry.payload = payloads[k];
      if (kind_is(payloads[k], "PUT_NODE", "DATA_NODE")) ++node_records;
      if (kind_is(payloads[k], "PUT_EDGE", "DATA_EDGE")) ++edge_records;
    }
  }
  chunk->nodes.reserve(node_records);
  chunk->edges.reserve(edge_records);
  FieldViews fields;  // reused by every line
  for (ReplayLine& entry : chunk->lines) {
    if (entry.kind == ReplayLineKind::record) {
      decode_payload(entry.payload, file, fields, &entry, chunk);
    }
  }
}

struct ReplayDecoder::Shared {
  std::string_view text;
  FramedFile file = FramedFile::data;
  size_t whole_end = 0;
  size_t start = 0;
  size_t step = 1;
  std::vector<std::unique_ptr<ReplayChunk>> chunks;
  // A chunk whose decoding could not even start (no memory for it).
  std::vector<Status> errors;

  std::mutex mutex;
  std::condition_variable decoded;  // a worker finished a chunk
  std::condition_variable advanced;  // the reader asked for a further chunk, or stop
  std::vector<char> done;
  // Chunks the replay is done with, freed by a worker: freeing a chunk's
  // records (and handing its pages back to the system) would otherwise hold
  // up the replay, which has the rest of the file to apply.
  std::vector<std::unique_ptr<ReplayChunk>> retired;
  size_t next_to_decode = 0;
  size_t asked = 0;
  size_t ahead = 0;
  bool stopping = false;
  ThreadGroup workers;

  // The first line that starts at or after `offset`.
  size_t line_start(size_t offset) const {
    if (offset <= start) return start;
    if (offset >= whole_end) return whole_end;
    return text.find('\n', offset - 1) + 1;  // whole_end - 1 is a line feed
  }

  void decode(size_t i) {
    auto chunk = std::make_unique<ReplayChunk>();
    chunk->number = i;
    const size_t begin = line_start(start + i * step);
    const size_t end = i + 1 == chunks.size() ? whole_end : line_start(start + (i + 1) * step);
    decode_replay_chunk(text, begin, std::max(begin, end), file, chunk.get());
    chunks[i] = std::move(chunk);
  }

  bool may_decode() const { return next_to_decode < chunks.size() && next_to_decode < asked + ahead; }

  // Decodes the chunks ahead of the replay, and frees those it retires,
  // until the decoder stops. Decoding comes first: the replay may be
  // waiting for it.
  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        advanced.wait(lock, [&] { return stopping || may_decode() || !retired.empty(); });
        if (stopping) return;
        if (!may_decode()) {
          std::unique_ptr<ReplayChunk> freeing = std::move(retired.back());
          retired.pop_back();
          lock.unlock();
          freeing.reset();
          continue;
        }
        i = next_to_decode++;
      }
      decode_taken(i);
    }
  }

  // Decodes chunk i, taken from next_to_decode, and marks it done.
  void decode_taken(size_t i) {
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
};

ReplayDecoder::ReplayDecoder(std::string_view text, size_t start, FramedFile file)
    : shared_(std::make_unique<Shared>()) {
  Shared& s = *shared_;
  s.text = text;
  s.file = file;
  // Whole lines only: what follows the last line feed is the caller's.
  const size_t last_line_feed = text.rfind('\n');
  s.whole_end = last_line_feed == std::string_view::npos || last_line_feed < start
                    ? start
                    : last_line_feed + 1;
  // Chunk i holds the lines that start in the i-th run of `step` bytes. Its
  // bounds are found by whoever decodes it, so the pages of the file are
  // first touched on the threads, not all here.
  s.start = start;
  s.step = std::max<size_t>(1, wal_internal::replay_chunk_bytes);
  const size_t chunk_count = (s.whole_end - start + s.step - 1) / s.step;
  s.chunks.resize(chunk_count);
  s.errors.resize(chunk_count);
  s.done.assign(chunk_count, 0);

  // As many threads as the processors this process may use: more would
  // only take turns on them.
  const unsigned threads =
      std::min<size_t>({platform::usable_cpu_count(), kMaxDecodeThreads, chunk_count});
  if (threads < 2) return;  // decoded by the reader as it asks
  s.ahead = kChunksAheadPerThread * threads;
  // Room for every chunk, so that retiring one never allocates.
  s.retired.reserve(chunk_count);
  // The workers wait for the mutex until all of them exist: a thread is
  // created with a new mapping for its stack, which waits for the page
  // faults of threads already decoding.
  std::lock_guard<std::mutex> hold(s.mutex);
  // Fewer threads (or none) than hoped: the reader decodes what is left.
  for (unsigned t = 0; t < threads; ++t) {
    if (!s.workers.start([&s] { s.work(); })) break;
  }
}

ReplayDecoder::~ReplayDecoder() {
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.advanced.notify_all();
  s.workers.join();
}

size_t ReplayDecoder::chunk_count() const { return shared_->chunks.size(); }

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
    // While a worker finishes chunk i the reader would only wait: it
    // decodes a further chunk meanwhile, if one is free to take.
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.done[i] == 0) {
      if (s.may_decode()) {
        const size_t further = s.next_to_decode++;
        lock.unlock();
        s.decode_taken(further);
        lock.lock();
        continue;
      }
      s.decoded.wait(lock);
    }
  }
  if (!s.errors[i].ok()) return s.errors[i];
  *out = s.chunks[i].get();
  return Status::Ok();
}

void ReplayDecoder::release(size_t i) {
  Shared& s = *shared_;
  if (s.workers.empty()) {
    s.chunks[i].reset();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.retired.push_back(std::move(s.chunks[i]));
  }
  s.advanced.notify_one();
}

}  // namespace velora
