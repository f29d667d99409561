// IdPostings: lists of ids kept per node id (the edges leaving, entering or
// bonding each node), in the order they were added.
//
// Internal header of the storage engine. Most nodes have one or two entries,
// so a per-node hash entry with its own heap list costs several times what
// the ids do. Here a node id below the table's dense bound owns a small slot
// in a flat array that holds up to two ids in place; longer lists move to a
// side array. A key far beyond the dense bound (only a damaged or hostile
// record names one) goes to a hash map, so no key makes the array huge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace velora {

class IdPostings {
 public:
  // Appends `id` to the list of `key`.
  void add(uint32_t key, uint32_t id);
  // The list of `key` in the order of its adds; empty when it has none. Valid
  // until the next add or clear.
  std::span<const uint32_t> find(uint32_t key) const;
  void clear();
  // Room for dense keys below `keys`; only a hint.
  void reserve(size_t keys);
  // How many dense slots the array has room for (memory reports).
  size_t slot_capacity() const { return slots_.capacity(); }
  // Calls f(key, list) for every key with a non-empty list: dense keys
  // ascending, then the far ones in no particular order.
  template <typename F>
  void for_each(F f) const {
    for (size_t key = 0; key < slots_.size(); ++key) {
      const std::span<const uint32_t> ids = slot_ids(slots_[key]);
      if (!ids.empty()) f(static_cast<uint32_t>(key), ids);
    }
    for (const auto& [key, ids] : far_) f(key, std::span<const uint32_t>(ids));
  }

 private:
  // Up to kInline ids in place; beyond that ids[0] is the list's index in
  // `spilled_`, which holds all of them.
  static constexpr uint32_t kInline = 2;
  struct Slot {
    uint32_t count = 0;
    uint32_t ids[kInline] = {0, 0};
  };
  std::span<const uint32_t> slot_ids(const Slot& slot) const;
  // Whether a key not yet in the array may grow the array up to it.
  bool dense_reach(uint32_t key) const;

  std::vector<Slot> slots_;
  std::vector<std::vector<uint32_t>> spilled_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> far_;
};

}  // namespace velora
