// VectorSlots against a plain map, its reference: random sets, resets and
// erases of near and far ids give the same contents, count and walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "storage/vector_index.h"

namespace velora {
namespace {

TEST(VectorSlotsTest, MatchesAMapUnderRandomSetsAndErases) {
  std::vector<float> storage(64);
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    VectorSlots slots;
    std::map<uint32_t, const float*> reference;
    if (seed % 2 == 0) slots.reserve(100);
    for (int step = 0; step < 5000; ++step) {
      uint32_t id = 0;
      switch (rng() % 6) {
        case 0: id = 0xFFFFFFFFu - rng() % 8; break;   // far beyond any table
        case 1: id = 65536 + rng() % 300000; break;     // beyond the first reach
        default: id = rng() % 3000; break;
      }
      if (rng() % 3 == 0) {
        slots.erase(id);
        reference.erase(id);
      } else {
        const float* data = &storage[rng() % storage.size()];
        slots.set(id, data);
        reference[id] = data;
      }
    }
    ASSERT_EQ(slots.size(), reference.size());
    EXPECT_EQ(slots.empty(), reference.empty());
    std::map<uint32_t, const float*> walked;
    slots.for_each([&](uint32_t id, const float* data) { EXPECT_TRUE(walked.emplace(id, data).second) << id; });
    EXPECT_EQ(walked, reference);
  }
}

TEST(VectorSlotsTest, AFarIdKeepsOnePlaceWhenTheArrayGrowsPastIt) {
  const float a = 1, b = 2, c = 3;
  VectorSlots slots;
  slots.set(200000, &a);  // far while the array is small
  for (uint32_t id = 0; id < 150000; ++id) slots.set(id, &c);
  slots.set(200000, &b);
  EXPECT_EQ(slots.size(), 150001u);
  size_t seen = 0;
  slots.for_each([&](uint32_t id, const float* data) {
    if (id == 200000) {
      ++seen;
      EXPECT_EQ(data, &b);
    }
  });
  EXPECT_EQ(seen, 1u);
  slots.erase(200000);
  slots.erase(7);
  slots.erase(7);
  EXPECT_EQ(slots.size(), 149999u);
}

}  // namespace
}  // namespace velora
