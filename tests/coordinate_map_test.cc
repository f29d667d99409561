// CoordinateMap against std::unordered_map, its reference: random inserts,
// overwrites and erases over a small area (long probe runs, wrap-around at
// the table's end, backward shifts) and far coordinates mixed in.
#include "storage/coordinate_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

namespace velora {
namespace {

struct CoordHash {
  size_t operator()(const LatticeCoord& c) const {
    const uint64_t q = static_cast<uint32_t>(c.q), r = static_cast<uint32_t>(c.r);
    return std::hash<uint64_t>()(((q * 1000003) + r) * 1000003 + static_cast<uint32_t>(c.layer));
  }
};

using Reference = std::unordered_map<LatticeCoord, uint32_t, CoordHash>;

void ExpectSame(const CoordinateMap& map, const Reference& reference, const std::vector<LatticeCoord>& probes) {
  ASSERT_EQ(map.size(), reference.size());
  for (const LatticeCoord& key : probes) {
    const auto expected = reference.find(key);
    const auto found = map.find(key);
    ASSERT_EQ(found != map.end(), expected != reference.end()) << key.q << "," << key.r << "," << key.layer;
    ASSERT_EQ(map.count(key), expected == reference.end() ? 0u : 1u);
    if (expected != reference.end()) {
      ASSERT_EQ(found->second, expected->second);
    }
  }
  Reference walked;
  for (const auto& [coord, id] : map) EXPECT_TRUE(walked.emplace(coord, id).second);
  EXPECT_EQ(walked, reference);
}

TEST(CoordinateMapTest, MatchesAHashMapUnderRandomInsertsAndErases) {
  constexpr int32_t kBig = std::numeric_limits<int32_t>::max();
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    CoordinateMap map;
    Reference reference;
    if (seed % 3 == 0) map.reserve(300);
    std::vector<LatticeCoord> probes;
    const int32_t span = seed % 2 == 0 ? 6 : 40;  // a small area keeps probe runs long
    for (int step = 0; step < 6000; ++step) {
      LatticeCoord key{static_cast<int32_t>(rng() % span) - span / 2, static_cast<int32_t>(rng() % span) - span / 2,
                       static_cast<int32_t>(rng() % 3)};
      if (rng() % 50 == 0) key = {kBig - static_cast<int32_t>(rng() % 2), -kBig - 1, static_cast<int32_t>(rng() % 2)};
      probes.push_back(key);
      const uint32_t op = rng() % 10;
      if (op < 5) {
        const uint32_t id = rng();
        map[key] = id;
        reference[key] = id;
      } else if (op < 9) {
        const auto found = map.find(key);
        if (found != map.end()) map.erase(found);
        reference.erase(key);
      } else {
        map[key];  // inserts 0 when missing, keeps a present value
        reference[key];
      }
      if (step % 500 == 0) ExpectSame(map, reference, probes);
    }
    ExpectSame(map, reference, probes);
  }
}

TEST(CoordinateMapTest, EmptyAndClearedMapsFindNothing) {
  CoordinateMap map;
  EXPECT_EQ(map.find({0, 0, 0}), map.end());
  EXPECT_EQ(map.begin(), map.end());
  for (int32_t q = 0; q < 100; ++q) map[{q, -q, 1}] = static_cast<uint32_t>(q);
  EXPECT_EQ(map.size(), 100u);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.count({5, -5, 1}), 0u);
  EXPECT_EQ(map.begin(), map.end());
  map[{5, -5, 1}] = 9;
  EXPECT_EQ(map.find({5, -5, 1})->second, 9u);
}

}  // namespace
}  // namespace velora
