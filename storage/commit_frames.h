// The log frames of one commit's records. A large commit is encoded by
// several threads at once, each framing its own run of records, and the
// frames are handed to the log in order; the bytes are the same either way.
//
// Internal header of the write path (write.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/status.h"

namespace velora {

// The edge a write stores for `input`: id `id`, live from `version` on.
Edge edge_from_input(const EdgeInput& input, uint32_t id, uint64_t version);

// The records of one commit in log order: the leading deletion items, then
// the node inputs, then the other items, then the edge inputs.
class CommitRecords {
 public:
  using Item = VeloraDB::Impl::CommitItem;
  using NodeInputs = VeloraDB::Impl::CommitNodeInputs;

  CommitRecords(const std::vector<Item>& items, const NodeInputs& inputs, const std::string& txid);

  size_t size() const { return items_.size() + input_count_ + edge_count_; }
  // Whether record `r` is a node input, and which one.
  bool is_input(size_t r) const { return r >= leading_deletions_ && r - leading_deletions_ < input_count_; }
  size_t input_index(size_t r) const { return r - leading_deletions_; }
  // Whether record `r` is an edge input, and which one.
  bool is_edge_input(size_t r) const { return r >= items_.size() + input_count_; }
  size_t edge_input_index(size_t r) const { return r - items_.size() - input_count_; }
  // The edge of edge input `j`, as it is logged and stored.
  Edge edge_input(size_t j) const;
  // The position in the items of a record that is neither input.
  size_t item_index(size_t r) const { return r < leading_deletions_ ? r : r - input_count_; }

  // Appends record `r`'s payload.
  void append_payload(size_t r, std::string* out) const;
  // A rough size of record `r`'s frame, without encoding it.
  size_t size_estimate(size_t r) const;

 private:
  const std::vector<Item>& items_;
  const NodeInputs& inputs_;
  size_t input_count_ = 0;
  size_t edge_count_ = 0;
  size_t leading_deletions_ = 0;
  const std::string& txid_;
  std::string node_prefix_;
  std::string edge_prefix_;
};

// Frames the records from `begin` on into `*out`, stopping at `end` or after
// the record that brings `*out` to `limit` bytes; returns the next record.
// `scratch` holds a few payloads at a time, whose checksums are computed side
// by side.
size_t frame_records(const CommitRecords& records, size_t begin, size_t end, size_t limit, std::string* scratch,
                     std::string* out);

// Frames every record and hands the frames, in log order, to `sink` in pieces
// of about `piece_bytes`. `sink` may take the piece's storage (swap it out)
// and leaves it empty. With `threads` above one and enough records, that many
// threads encode pieces ahead of the sink, a bounded number at a time. Stops
// at the sink's first failure and returns it.
Status frame_all_records(const CommitRecords& records, size_t threads, size_t piece_bytes,
                         const std::function<Status(std::string*)>& sink);

}  // namespace velora
