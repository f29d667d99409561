// The flat cell-to-node table (see coordinate_map.h).
#include "storage/coordinate_map.h"

#include <utility>

namespace velora {

namespace {

constexpr size_t kMinCapacity = 16;

// Whether a table of `capacity` slots may hold `entries`.
bool fits(size_t entries, size_t capacity) { return entries * 10 <= capacity * 7; }

}  // namespace

size_t CoordinateMap::home(const LatticeCoord& key) const {
  uint64_t h = static_cast<uint32_t>(key.q);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(key.r);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(key.layer);
  h *= 0x9E3779B97F4A7C15ull;
  // The top bits mix every input bit; shift_ is 64 only for an empty table.
  return shift_ >= 64 ? 0 : static_cast<size_t>(h >> shift_);
}

void CoordinateMap::prefetch(const LatticeCoord& key) const {
  if (slots_.empty()) return;
  const size_t slot = home(key);
  __builtin_prefetch(&slots_[slot]);
  __builtin_prefetch(&used_[slot]);
}

size_t CoordinateMap::next_used(size_t slot) const {
  while (slot < used_.size() && used_[slot] == 0) ++slot;
  return slot;
}

size_t CoordinateMap::probe(const LatticeCoord& key) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = home(key);
  while (used_[slot] != 0 && !(slots_[slot].first == key)) slot = (slot + 1) & mask;
  return slot;
}

CoordinateMap::const_iterator CoordinateMap::find(const LatticeCoord& key) const {
  if (size_ == 0) return end();
  const size_t slot = probe(key);
  return used_[slot] != 0 ? const_iterator(this, slot) : end();
}

uint32_t& CoordinateMap::operator[](const LatticeCoord& key) {
  if (slots_.empty() || !fits(size_ + 1, slots_.size())) {
    if (size_ != 0 || !slots_.empty()) {
      const size_t slot = probe(key);
      if (used_[slot] != 0) return slots_[slot].second;
    }
    rehash(slots_.empty() ? kMinCapacity : slots_.size() * 2);
  }
  const size_t slot = probe(key);
  if (used_[slot] == 0) {
    used_[slot] = 1;
    slots_[slot] = Entry{key, 0};
    ++size_;
  }
  return slots_[slot].second;
}

void CoordinateMap::erase(const_iterator position) {
  // Backward-shift deletion: each later entry of the probe run that may sit
  // in the freed slot moves there, so no lookup ever stops at a hole early.
  const size_t mask = slots_.size() - 1;
  size_t hole = position.slot_;
  used_[hole] = 0;
  --size_;
  for (size_t next = (hole + 1) & mask; used_[next] != 0; next = (next + 1) & mask) {
    const size_t wanted = home(slots_[next].first);
    // The entry stays when its home lies cyclically in (hole, next].
    const bool stays = hole < next ? (wanted > hole && wanted <= next) : (wanted > hole || wanted <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    used_[hole] = 1;
    used_[next] = 0;
    hole = next;
  }
}

void CoordinateMap::clear() {
  slots_ = {};
  used_ = {};
  size_ = 0;
  shift_ = 64;
}

void CoordinateMap::reserve(size_t entries) {
  size_t capacity = slots_.empty() ? kMinCapacity : slots_.size();
  while (!fits(entries, capacity)) capacity *= 2;
  if (capacity != slots_.size()) rehash(capacity);
}

void CoordinateMap::rehash(size_t capacity) {
  std::vector<Entry> old_slots(capacity);
  std::vector<uint8_t> old_used(capacity, 0);
  old_slots.swap(slots_);
  old_used.swap(used_);
  unsigned bits = 0;
  while ((size_t{1} << bits) < capacity) ++bits;
  shift_ = 64 - bits;
  for (size_t i = 0; i < old_slots.size(); ++i) {
    if (old_used[i] == 0) continue;
    const size_t slot = probe(old_slots[i].first);
    slots_[slot] = old_slots[i];
    used_[slot] = 1;
  }
}

}  // namespace velora
