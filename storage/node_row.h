// NodeRow: one node as the node table keeps it in memory.
//
// Internal header of the storage engine. A public `Node` carries a string, a
// vector and an ordered map, each with its own heap blocks: about half a
// kilobyte for a small node. A row keeps the fixed fields in place and packs
// the vector, the content and the metadata into one heap block, so a node
// costs one allocation. Reads build a `Node` from the row (`to_node`); the
// float values and bytes are copied, never recomputed.
//
// Block layout: the vector's floats first (so they stay aligned and the
// vector index can refer to them), then the content's length as a varint and
// its bytes, then the metadata entry count as a varint and per entry the key
// length, the value length (varints), the key bytes and the value bytes, in
// ascending key order. A row with no vector, content or metadata has no block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.h"

namespace velora {

// The metadata of a row, read in place: iterates entries in key order as
// (key, value) pairs of views into the row's block.
class NodeRowMetadata {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;
    iterator() = default;
    iterator(const unsigned char* at, size_t remaining) : at_(at), remaining_(remaining) { load(); }
    const Entry& operator*() const { return entry_; }
    const Entry* operator->() const { return &entry_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.remaining_ == b.remaining_; }

   private:
    void load();
    const unsigned char* at_ = nullptr;
    const unsigned char* next_ = nullptr;
    size_t remaining_ = 0;
    Entry entry_;
  };

  using value_type = Entry;
  using const_iterator = iterator;

  NodeRowMetadata() = default;
  NodeRowMetadata(const unsigned char* first, size_t count) : first_(first), count_(count) {}
  iterator begin() const { return iterator(first_, count_); }
  iterator end() const { return iterator(); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The entry of `key`, or end().
  iterator find(std::string_view key) const;
  Metadata to_metadata() const;

 private:
  const unsigned char* first_ = nullptr;
  size_t count_ = 0;
};

class NodeRow {
 public:
  uint32_t id = 0;
  uint32_t incident = 0;
  uint64_t signature = 0;
  uint64_t created_version = 0;
  uint64_t deleted_version = kNeverDeleted;
  std::optional<LatticeCoord> lattice;
  bool is_root = false;
  bool is_symptom = false;
  bool is_impact = false;
  DefectType defect_type = DefectType::none;

  NodeRow() = default;
  explicit NodeRow(const Node& node);
  // The row a write stores for `input`: live from `created_version` on.
  NodeRow(const NodeInput& input, uint32_t id, uint64_t created_version);
  NodeRow(const NodeRow& other);
  NodeRow& operator=(const NodeRow& other);
  // A moved-from row keeps its fixed fields and has no block: it reads as
  // having no vector, content or metadata.
  NodeRow(NodeRow&& other) noexcept = default;
  NodeRow& operator=(NodeRow&& other) noexcept = default;
  ~NodeRow() = default;

  // Views into the row's block: valid until the row is assigned or destroyed
  // (moving the row keeps them valid).
  std::span<const float> vector() const {
    if (block_ == nullptr) return {};
    return {reinterpret_cast<const float*>(block_.get()), vector_size_};
  }
  std::string_view content() const;
  NodeRowMetadata metadata() const;

  Node to_node() const;
  // The length of the row's heap block (0 when it has none), for memory reports.
  size_t block_bytes() const;

 private:
  void pack(const std::vector<float>& vector, const std::string& content, const Metadata& metadata);
  // Where the content's length varint begins.
  const unsigned char* after_vector() const { return block_.get() + size_t{vector_size_} * sizeof(float); }

  uint32_t vector_size_ = 0;
  std::unique_ptr<unsigned char[]> block_;
};

}  // namespace velora
