// IdPostings against a plain map of lists, its reference: the same lists in
// the same order for every key, with short, spilled and far keys mixed.
#include "storage/id_postings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds chosen and random key/id pairs to an IdPostings and reads them back through find and
// for_each. List copies each returned span into a vector, so that results compare by value with
// gtest matchers and with the reference map. The random test ends in ExpectSame, while the two
// hand-built tests call find directly to check growth of the storage and reuse after clear.
std::vector<uint32_t> List(std::span<const uint32_t> ids) { return {ids.begin(), ids.end()}; }

void ExpectSame(const IdPostings& postings, const std::unordered_map<uint32_t, std::vector<uint32_t>>& reference,
                const std::vector<uint32_t>& probes) {
  // A probe that was never added must yield an empty list, not an error, so absent keys expect an
  // empty vector. Repeated probes do no harm.
  for (uint32_t key : probes) {
    const auto found = reference.find(key);
    const std::vector<uint32_t> expected = found == reference.end() ? std::vector<uint32_t>{} : found->second;
    ASSERT_EQ(List(postings.find(key)), expected) << "key " << key;
  }
  std::map<uint32_t, std::vector<uint32_t>> listed;
  postings.for_each([&](uint32_t key, std::span<const uint32_t> ids) {
    EXPECT_TRUE(listed.emplace(key, List(ids)).second) << "key listed twice: " << key;
  });
  // Both maps are sorted by key, so for_each may visit the keys in whatever order it likes; only a
  // missing, extra or altered list fails.
  const std::map<uint32_t, std::vector<uint32_t>> ordered(reference.begin(), reference.end());
  EXPECT_EQ(listed, ordered);
}

TEST(IdPostingsTest, MatchesAMapOfListsOnRandomAdds) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    IdPostings postings;
    std::unordered_map<uint32_t, std::vector<uint32_t>> reference;
    std::vector<uint32_t> probes = {0, 1, 65535, 65536, 0xFFFFFFFFu};
    if (seed % 2 == 0) postings.reserve(500);
    for (int step = 0; step < 4000; ++step) {
      uint32_t key = 0;
      switch (rng() % 8) {
        case 0: key = 0xFFFFFFFFu - rng() % 4; break;          // far beyond any table
        case 1: key = 70000 + rng() % 200000; break;           // beyond the first reach
        case 2: key = rng() % 4; break;                        // long lists
        default: key = rng() % 2000; break;                    // mostly one or two ids
      }
      // About one id in five is the largest uint32_t, which must be stored like any other id.
      const uint32_t id = rng() % 5 == 0 ? 0xFFFFFFFFu : rng() % 100000;
      postings.add(key, id);
      reference[key].push_back(id);
      probes.push_back(key);
      // Unsigned addition wraps, so key 0xFFFFFFFF probes 0 here.
      probes.push_back(key + 1);
    }
    ExpectSame(postings, reference, probes);
  }
}

TEST(IdPostingsTest, KeyKeepsOneListWhenTheArrayGrowsPastIt) {
  IdPostings postings;
  postings.add(300000, 1);  // far: the array is still small
  postings.add(3, 2);
  for (uint32_t key = 0; key < 200000; ++key) postings.add(key, 7);  // the array reaches past 300000's reach
  postings.add(250000, 8);
  postings.add(300000, 9);
  EXPECT_THAT(List(postings.find(300000)), ElementsAre(1u, 9u));
  // The loop passes key 3 as well, hence the 7 after the 2.
  EXPECT_THAT(List(postings.find(3)), ElementsAre(2u, 7u));
  EXPECT_THAT(List(postings.find(250000)), ElementsAre(8u));
  EXPECT_THAT(List(postings.find(200000)), IsEmpty());
  size_t keys = 0;
  postings.for_each([&](uint32_t, std::span<const uint32_t>) { ++keys; });
  // The loop covers keys 0 to 199999, key 3 among them, and 250000 and 300000 add two more: 200002
  // keys.
  EXPECT_EQ(keys, 200002u);
}

TEST(IdPostingsTest, ClearForgetsEveryList) {
  IdPostings postings;
  for (uint32_t id = 0; id < 5; ++id) postings.add(1, id);
  postings.add(0xFFFFFFF0u, 3);
  postings.clear();
  EXPECT_THAT(List(postings.find(1)), IsEmpty());
  EXPECT_THAT(List(postings.find(0xFFFFFFF0u)), IsEmpty());
  postings.add(1, 9);
  EXPECT_THAT(List(postings.find(1)), ElementsAre(9u));
}

}  // namespace
}  // namespace velora
