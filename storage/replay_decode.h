// Decoding of a file's frame lines ahead of their replay. Checking each
// frame's length and checksum and decoding the node, edge and delete records
// are pure functions of the bytes, and most of what opening a database
// costs; they run here in chunks of lines, on several threads for a large
// file, while the replay applies the decoded chunks strictly in file order.
// Everything that depends on what came before (transactions, ids, the
// tables) stays with the replay.
//
// Internal header of the storage engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/mapped_array.h"
#include "storage/node_row.h"
#include "storage/status.h"

namespace velora {

// The two framed files a load reads: the data file holds direct records and
// a torn last line fails it; the log holds transactions (a record's second
// field is its transaction id), and its torn last line, a crash mid-append,
// is cut back.
enum class FramedFile : uint8_t { data, log };

enum class ReplayLineKind : uint8_t {
  blank,      // an empty line (or a lone carriage return): skipped
  bad_frame,  // length or checksum does not match the payload
  record,     // a sound frame
};

// What the decoder made of a record's fields. `none` is left to the replay:
// transaction markers, checkpoint markers and unknown kinds.
enum class DecodedKind : uint8_t { none, node, edge, deletion, failure };

// Kept small: a large transaction keeps one per item until its commit.
struct ReplayLine {
  size_t next = 0;  // offset just past the line's line feed
  std::string_view payload;
  size_t first_size = 0;   // length of field 0
  size_t second_size = 0;  // length of field 1 (0 when there is none)
  uint32_t index = 0;        // into the chunk's nodes, edges, deletions or failures
  uint32_t field_count = 0;  // tab-separated fields of the payload
  ReplayLineKind kind = ReplayLineKind::blank;
  DecodedKind decoded = DecodedKind::none;
  // Field 1 of a log line read as a transaction id by the decoder, so the
  // replay does not read the line's text again; `has_txid` is false when it
  // was not read or does not convert.
  bool has_txid = false;
  uint64_t txid = 0;

  // Field 0, the record kind, and field 1 (a transaction id in the log).
  std::string_view first() const { return payload.substr(0, first_size); }
  std::string_view second() const {
    return field_count > 1 ? payload.substr(first_size + 1, second_size) : std::string_view();
  }
};

struct ReplayDeletion {
  uint32_t node_id = 0;
  uint64_t version = 0;
};

// The decoded lines of one run of whole lines. In the log, an item of a
// transaction (a record with a transaction id as its second field and at
// least three fields) is decoded without that id, as its commit applies it.
struct ReplayChunk {
  size_t begin = 0;
  size_t end = 0;
  MappedArray<ReplayLine> lines;
  MappedArray<NodeRow> nodes;
  MappedArray<Edge> edges;
  std::vector<ReplayDeletion> deletions;
  std::vector<Status> failures;
  // The replay's bookkeeping: the chunk's number, whether its lines have all
  // been applied, and how many pending transaction items refer into it. A
  // chunk is released once both say nothing needs it any more.
  size_t number = 0;
  bool applied = false;
  size_t pending_items = 0;
};

// Fills `*line` from a sound frame's payload: its first fields, and the
// record decoded into `*chunk` where its kind says what it is.
void decode_replay_payload(std::string_view payload, FramedFile file, ReplayLine* line,
                           ReplayChunk* chunk);

// Decodes the whole lines of text[begin, end) into `*chunk`. `end` is just
// past a line feed (or equals begin).
void decode_replay_chunk(std::string_view text, size_t begin, size_t end, FramedFile file,
                         ReplayChunk* chunk);

// Splits text[start, ...) into chunks of whole lines and decodes them ahead of
// the caller, at most a few chunks ahead so that memory stays bounded. The
// bytes after the last line feed (a last line without one) belong to no chunk:
// whole_lines_end() is where they begin.
class ReplayDecoder {
 public:
  ReplayDecoder(std::string_view text, size_t start, FramedFile file);
  ~ReplayDecoder();
  ReplayDecoder(const ReplayDecoder&) = delete;
  ReplayDecoder& operator=(const ReplayDecoder&) = delete;

  size_t chunk_count() const;
  size_t whole_lines_end() const;
  // Chunk i, decoded. Chunks are asked for in order, each once. Fails only
  // when there was no memory to decode it.
  Status chunk(size_t i, ReplayChunk** out);
  // The caller is done with chunk i (it may still be needed by a pending
  // transaction: release only what nothing refers to). Its storage is freed,
  // on a decoding thread where there are any.
  void release(size_t i);

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace velora
