// CoordinateMap: the node that holds each lattice cell.
//
// Internal header of the storage engine. A large lattice has a cell per
// node, so a hash map with a heap node per entry costs more than the entries
// and makes open allocate once per node. This one keeps its entries in one
// flat, open-addressed table (linear probing, at most 70% full) with the
// subset of the standard map's interface the engine uses. Its iteration
// order is no order at all: nothing that reaches an output may depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/db.h"

namespace velora {

class CoordinateMap {
 public:
  struct Entry {
    LatticeCoord first;
    uint32_t second = 0;
  };

  // Walks the occupied slots; invalidated by any insertion or erase.
  class const_iterator {
   public:
    const_iterator() = default;
    const Entry& operator*() const { return map_->slots_[slot_]; }
    const Entry* operator->() const { return &map_->slots_[slot_]; }
    const_iterator& operator++() {
      slot_ = map_->next_used(slot_ + 1);
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.slot_ == b.slot_; }

   private:
    friend class CoordinateMap;
    const_iterator(const CoordinateMap* map, size_t slot) : map_(map), slot_(slot) {}
    const CoordinateMap* map_ = nullptr;
    size_t slot_ = 0;
  };

  const_iterator begin() const { return const_iterator(this, next_used(0)); }
  const_iterator end() const { return const_iterator(this, slots_.size()); }
  const_iterator find(const LatticeCoord& key) const;
  size_t count(const LatticeCoord& key) const { return find(key) == end() ? 0 : 1; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The value of `key`, inserted as 0 when it is missing.
  uint32_t& operator[](const LatticeCoord& key);
  void erase(const_iterator position);
  void clear();
  // Starts loading the slot where `key` would be looked for, so that a
  // loop over many keys can overlap their cache misses; changes nothing.
  void prefetch(const LatticeCoord& key) const;
  // Room for `entries` without growing; only a hint.
  void reserve(size_t entries);
  // Bytes of the table, for memory reports.
  size_t table_bytes() const { return slots_.capacity() * sizeof(Entry) + used_.capacity(); }

 private:
  size_t home(const LatticeCoord& key) const;
  size_t next_used(size_t slot) const;
  // The slot holding `key`, or the empty slot where it would go.
  size_t probe(const LatticeCoord& key) const;
  void rehash(size_t capacity);

  std::vector<Entry> slots_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(capacity)
};

}  // namespace velora
