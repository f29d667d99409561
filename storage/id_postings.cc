// Per-node id lists in a flat array (see id_postings.h).
#include "storage/id_postings.h"

#include <algorithm>

namespace velora {

namespace {

// The array may always reach this far, and beyond it up to twice its size:
// growth stays geometric while a lone far key cannot force a huge array.
constexpr size_t kMinDenseReach = size_t{1} << 16;

}  // namespace

bool IdPostings::dense_reach(uint32_t key) const {
  return key < std::max(kMinDenseReach, 2 * slots_.size());
}

void IdPostings::add(uint32_t key, uint32_t id) {
  // A key that went far stays there: its list must keep one place.
  if (!far_.empty()) {
    if (const auto found = far_.find(key); found != far_.end()) {
      found->second.push_back(id);
      return;
    }
  }
  if (key >= slots_.size()) {
    if (!dense_reach(key)) {
      far_[key].push_back(id);
      return;
    }
    slots_.resize(static_cast<size_t>(key) + 1);
  }
  Slot& slot = slots_[key];
  if (slot.count < kInline) {
    slot.ids[slot.count++] = id;
    return;
  }
  if (slot.count == kInline) {
    std::vector<uint32_t> list(slot.ids, slot.ids + kInline);
    list.push_back(id);
    spilled_.push_back(std::move(list));
    slot.ids[0] = static_cast<uint32_t>(spilled_.size() - 1);
    ++slot.count;
    return;
  }
  spilled_[slot.ids[0]].push_back(id);
  ++slot.count;
}

std::span<const uint32_t> IdPostings::slot_ids(const Slot& slot) const {
  if (slot.count <= kInline) return std::span<const uint32_t>(slot.ids, slot.count);
  return std::span<const uint32_t>(spilled_[slot.ids[0]]);
}

std::span<const uint32_t> IdPostings::find(uint32_t key) const {
  if (key < slots_.size() && slots_[key].count != 0) return slot_ids(slots_[key]);
  if (far_.empty()) return {};
  const auto found = far_.find(key);
  if (found == far_.end()) return {};
  return std::span<const uint32_t>(found->second);
}

void IdPostings::clear() {
  // Gives the memory back: a rebuild reserves what it needs afresh.
  slots_ = {};
  spilled_ = {};
  far_ = {};
}

void IdPostings::reserve(size_t keys) { slots_.reserve(keys); }

}  // namespace velora
