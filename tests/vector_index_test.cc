// Vector indexes: both implementations against a brute-force scan, their
// error paths, the kind table, and concurrent searches of a dirty k-d tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/vector_index.h"

namespace velora {
namespace {

using Vec = std::vector<float>;
using Stored = std::map<uint32_t, Vec>;

// Random tests write to an index and to a Stored map side by side, then compare searches with a
// reference that scores the whole map. Generator supplies vectors and queries from fixed seeds.
// make_index and reference both switch on Kind, which pairs an index with its own scoring rule:
// the flat one leaves out zero-norm entries, while the k-d tree scores them. A write must reach
// index and map alike before the next comparison. Further tests use small fixed inputs for errors,
// ties, storage and threads.
enum class Kind { flat, kdtree };

// Builds the concrete class directly, so the kind under test doesn't depend on the dimension as it
// does with auto_select.
std::unique_ptr<VectorIndex> make_index(Kind kind, uint32_t dimension) {
  if (kind == Kind::flat) return std::make_unique<FlatVectorIndex>(dimension);
  return std::make_unique<KDTreeVectorIndex>(dimension);
}

// Used in traces and as the suffix of parameterised test names, which gtest restricts to letters,
// digits and underscores.
const char* kind_name(Kind kind) { return kind == Kind::flat ? "flat" : "kdtree"; }

// ---- brute-force references: every entry scored, full sort, first k ----

bool reference_order(const SearchResult& a, const SearchResult& b) {
  // Ids are unique within a Stored map, so without NaN scores this orders entries completely and
  // the sort has exactly one possible outcome.
  if (a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

// Returns the whole list when k is larger than it, which lets callers ask for more than is stored.
std::vector<SearchResult> first_k(std::vector<SearchResult> all, size_t k) {
  std::sort(all.begin(), all.end(), reference_order);
  if (all.size() > k) all.resize(k);
  return all;
}

// Exhaustive index: raw cosine, zero-norm entries and zero queries skipped.
std::vector<SearchResult> flat_reference(const Stored& stored, const Vec& query, size_t k) {
  std::vector<SearchResult> all;
  for (const auto& [id, v] : stored) {
    // Summed in double and in component order. Scores are later compared exactly, so a different
    // order or precision here could change the last bits.
    double dot = 0, nv = 0, nq = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      dot += double(v[i]) * double(query[i]);
      nv += double(v[i]) * double(v[i]);
      nq += double(query[i]) * double(query[i]);
    }
    if (nv <= 0 || nq <= 0) continue;
    // Dividing by the product of two square roots can round differently from dividing by sqrt(nv *
    // nq), so the form of this expression matters too.
    all.push_back({id, dot / (std::sqrt(nv) * std::sqrt(nq))});
  }
  return first_k(std::move(all), k);
}

// K-d tree: dot product of float-normalised vectors (tiny vectors kept raw).
Vec unit(const Vec& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  const double norm = std::sqrt(sum);
  // Avoids dividing by zero or nearly zero. A zero vector stays zero and then scores 0 against any
  // finite query.
  if (norm < 1e-12) return v;
  Vec out;
  // Rounding back to float leaves the length only close to 1, which is how the product of two such
  // vectors can end up slightly above 1.
  for (float x : v) out.push_back(static_cast<float>(double(x) / norm));
  return out;
}

std::vector<SearchResult> kdtree_reference(const Stored& stored, const Vec& query, size_t k) {
  std::vector<SearchResult> all;
  const Vec q = unit(query);
  for (const auto& [id, v] : stored) {
    const Vec p = unit(v);
    double dot = 0;
    for (size_t i = 0; i < p.size(); ++i) dot += double(q[i]) * double(p[i]);
    // No entry is skipped, unlike in flat_reference. A zero query therefore gives 0 for each
    // entry, and the ids decide the order.
    all.push_back({id, dot});
  }
  return first_k(std::move(all), k);
}

std::vector<SearchResult> reference(Kind kind, const Stored& stored, const Vec& query, size_t k) {
  return kind == Kind::flat ? flat_reference(stored, query, k)
                            : kdtree_reference(stored, query, k);
}

::testing::AssertionResult SameResults(const std::vector<SearchResult>& got,
                                       const std::vector<SearchResult>& want) {
  // Checked first so that the loop below can index both lists.
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << "size " << got.size() << ", expected " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    // Bitwise equal scores: both sides run the same double arithmetic.
    if (got[i].id != want[i].id || got[i].score != want[i].score) {
      return ::testing::AssertionFailure()
             << "rank " << i << ": got (" << got[i].id << ", " << got[i].score
             << "), expected (" << want[i].id << ", " << want[i].score << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- random data rich in ties, zero vectors and near-duplicates ----

class Generator {
 public:
  // One seed repeats the same data with one standard library. The engine's numbers are fixed by
  // the C++ standard, but those of the distributions are not.
  Generator(uint32_t seed, uint32_t dimension) : rng_(seed), dimension_(dimension) {}

  Vec gaussian() {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Vec v(dimension_);
    for (float& x : v) x = normal(rng_);
    return v;
  }
  // Small integers: many exactly equal directions and scores.
  Vec grid() {
    // Five values per component. In dimension 1 just five vectors exist, and {1} and {2} point the
    // same way, so ties are frequent. A zero vector can also come up.
    std::uniform_int_distribution<int> pick(-2, 2);
    Vec v(dimension_);
    for (float& x : v) x = static_cast<float>(pick(rng_));
    return v;
  }
  Vec zero() { return Vec(dimension_, 0.0f); }
  // A positive factor keeps the direction, so the copy has nearly the same score as its model,
  // differing at most by float rounding.
  Vec scaled(const Vec& v) {
    std::uniform_real_distribution<float> factor(0.01f, 100.0f);
    const float c = factor(rng_);
    Vec out = v;
    for (float& x : out) x *= c;
    return out;
  }

  // A vector of a random flavour; `stored` supplies copies to duplicate.
  Vec any(const Stored& stored) {
    // Of ten values, 0 to 3 give a gaussian vector, 4 to 6 a grid vector and 7 a zero vector. 8
    // gives an exact copy of a stored vector and 9 a scaled one.
    const int flavour = std::uniform_int_distribution<int>(0, 9)(rng_);
    if (flavour <= 3) return gaussian();
    if (flavour <= 6) return grid();
    if (flavour == 7) return zero();
    // With nothing stored there is nothing to copy, and stored.size() - 1 below would wrap around
    // to a huge index.
    if (stored.empty()) return gaussian();
    auto it = stored.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, stored.size() - 1)(rng_));
    return flavour == 8 ? it->second : scaled(it->second);
  }

  // Draws from 0 to bound - 1, so id(10) gives 0 to 9. bound must be at least 1, since 0 - 1 wraps
  // around.
  uint32_t id(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng_); }

 private:
  std::mt19937 rng_;
  uint32_t dimension_;
};

class RandomAgreementTest : public ::testing::TestWithParam<Kind> {};

TEST_P(RandomAgreementTest, MatchesBruteForceThroughAddsRemovesAndReAdds) {
  const Kind kind = GetParam();
  for (uint32_t dimension : {1u, 2u, 3u, 8u, 32u}) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
      // Dimensions stay far below 977, so each pair of seed and dimension gets its own generator
      // seed: seed 1 with dimension 2 gives 979.
      Generator gen(seed * 977 + dimension, dimension);
      auto index = make_index(kind, dimension);
      Stored stored;
      const uint32_t n = 40 + gen.id(120);

      // An ASSERT inside the lambda leaves the lambda alone, so a mismatch in one phase ends that
      // check while the later phases still run.
      auto check = [&](const char* phase) {
        std::vector<Vec> queries = {gen.gaussian(), gen.grid(), gen.zero()};
        // The stored vectors make exact and scaled matches certain to occur among the queries.
        // begin() and rbegin() need a map that isn't empty.
        if (!stored.empty()) {
          queries.push_back(stored.begin()->second);
          queries.push_back(gen.scaled(stored.rbegin()->second));
        }
        for (const Vec& query : queries) {
          // Covers a single best hit, a short list, exactly everything, and more than there is.
          for (size_t k : {size_t{1}, size_t{5}, stored.size(), stored.size() + 7}) {
            SCOPED_TRACE(::testing::Message() << kind_name(kind) << " d=" << dimension
                                              << " seed=" << seed << " " << phase << " k=" << k);
            if (k == 0) continue;
            ASSERT_TRUE(SameResults(index->search(query, k), reference(kind, stored, query, k)));
          }
        }
      };

      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = gen.id(2 * n);  // collisions replace earlier vectors
        const Vec v = gen.any(stored);
        ASSERT_TRUE(index->add(id, v).ok());
        stored[id] = v;
      }
      check("after adds");

      std::vector<uint32_t> removed;
      for (uint32_t i = 0; i < n / 4; ++i) {
        const uint32_t id = gen.id(2 * n);  // some were never stored
        ASSERT_TRUE(index->remove(id).ok());
        stored.erase(id);
        // Recorded even if the id was never stored or was drawn before, so the re-add phase below
        // mixes returning ids, new ids and replacements.
        removed.push_back(id);
      }
      check("after removes");

      for (size_t i = 0; i < removed.size(); i += 2) {
        const Vec v = gen.any(stored);
        ASSERT_TRUE(index->add(removed[i], v).ok());
        stored[removed[i]] = v;
      }
      check("after re-adds");
    }
  }
}

// Near-duplicates of the query score a hair above 1 after float rounding,
// above the unit-vector pruning bound; the k-d tree must still find them all.
TEST_P(RandomAgreementTest, NearDuplicatesOfTheQueryAreNeverPruned) {
  const Kind kind = GetParam();
  for (uint32_t dimension : {2u, 3u, 8u}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      Generator gen(seed, dimension);
      auto index = make_index(kind, dimension);
      Stored stored;
      const Vec direction = gen.gaussian();
      for (uint32_t id = 0; id < 200; ++id) {
        // Ids divisible by 4 get unrelated vectors, which makes 50 of them and 150 scaled copies
        // of one direction. Even k = 100 can be filled by near-duplicates, whose ranks then rest
        // on the last bits of their scores.
        const Vec v = id % 4 == 0 ? gen.gaussian() : gen.scaled(direction);
        ASSERT_TRUE(index->add(id, v).ok());
        stored[id] = v;
      }
      for (size_t k : {1, 3, 10, 100}) {
        SCOPED_TRACE(::testing::Message() << kind_name(kind) << " d=" << dimension
                                          << " seed=" << seed << " k=" << k);
        for (const Vec& query : {direction, gen.scaled(direction)}) {
          ASSERT_TRUE(SameResults(index->search(query, k), reference(kind, stored, query, k)));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RandomAgreementTest, ::testing::Values(Kind::flat, Kind::kdtree),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// ---- behaviour shared by both kinds ----

class EachKindTest : public ::testing::TestWithParam<Kind> {};

TEST_P(EachKindTest, EqualScoresRankLowerIdFirst) {
  auto index = make_index(GetParam(), 3);
  // The ids are added out of order, so neither insertion order nor reverse order gives the
  // expected result.
  for (uint32_t id : {7u, 3u, 9u, 5u}) ASSERT_TRUE(index->add(id, {1, 2, 3}).ok());
  ASSERT_TRUE(index->add(1, {-1, 0, 0}).ok());

  // With k = 1 the four-way tie falls on the cut itself: the index must keep id 3 and not simply
  // the first equal entry it meets.
  const auto one = index->search({1, 2, 3}, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, 3u);

  const auto two = index->search({1, 2, 3}, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, 3u);
  EXPECT_EQ(two[1].id, 5u);
  EXPECT_EQ(two[0].score, two[1].score);
}

TEST_P(EachKindTest, NegativeScoresAreReturned) {
  auto index = make_index(GetParam(), 2);
  ASSERT_TRUE(index->add(1, {-1, 0}).ok());
  // k is larger than the index, so the opposite vector must come back, with a score of exactly -1.
  const auto got = index->search({1, 0}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[0].score, -1.0);
}

TEST_P(EachKindTest, WrongSizedAddFailsAndKeepsThePreviousVector) {
  const Kind kind = GetParam();
  const std::string message = kind == Kind::flat ? "FlatVectorIndex dimension mismatch"
                                                 : "KDTreeVectorIndex dimension mismatch";
  auto index = make_index(kind, 3);
  ASSERT_TRUE(index->add(4, {0, 1, 0}).ok());
  // The search builds a k-d tree and clears its dirty flag, which the check after the failed adds
  // depends on.
  ASSERT_EQ(index->search({0, 1, 0}, 1).size(), 1u);  // a k-d tree is now clean

  for (const Vec& bad : {Vec{1, 0}, Vec{1, 0, 0, 0}, Vec{}}) {
    const Status s = index->add(4, bad);
    EXPECT_TRUE(s.is(StatusCode::dimension_mismatch));
    EXPECT_EQ(s.message, message);
  }
  if (kind == Kind::kdtree) {
    // A rejected add has to return before it marks the tree as changed. The cast is valid because
    // kind is kdtree here.
    EXPECT_FALSE(static_cast<KDTreeVectorIndex&>(*index).dirty.load());
  }
  const auto got = index->search({0, 1, 0}, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 4u);
  EXPECT_EQ(got[0].score, 1.0);
}

TEST_P(EachKindTest, UnusableQueriesGiveEmptyResults) {
  auto index = make_index(GetParam(), 3);
  // One vector is stored, so an empty answer below comes from the query or from k and not from an
  // empty index.
  ASSERT_TRUE(index->add(1, {1, 0, 0}).ok());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Vec query;
    size_t k;
  } cases[] = {
      {"k = 0", {1, 0, 0}, 0},
      {"short query", {1, 0}, 3},
      {"long query", {1, 0, 0, 0}, 3},
      {"empty query", {}, 3},
      {"NaN element", {1, nan, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(index->search(c.query, c.k).empty());
  }
}

TEST_P(EachKindTest, HugeKReturnsEverythingWithoutSizingByK) {
  auto index = make_index(GetParam(), 2);
  for (uint32_t id = 0; id < 50; ++id) {
    // The first component is at least 1, so no vector has zero norm and the flat index leaves none
    // out.
    ASSERT_TRUE(index->add(id, {float(id) + 1, float(id % 7) - 3}).ok());
  }
  // Reserving room for k results would fail at this size, so the search has to size its storage by
  // the number of entries.
  const auto got = index->search({1, 1}, std::numeric_limits<size_t>::max());
  EXPECT_EQ(got.size(), 50u);
}

TEST_P(EachKindTest, RemovedIdVanishesAndComesBackWhenAddedAgain) {
  auto index = make_index(GetParam(), 2);
  ASSERT_TRUE(index->add(1, {1, 0}).ok());
  ASSERT_TRUE(index->add(2, {0, 1}).ok());
  ASSERT_EQ(index->search({1, 0}, 1)[0].id, 1u);  // builds the tree

  // Removal now meets a tree that has already been built, and the removed id must not come back
  // from it.
  ASSERT_TRUE(index->remove(1).ok());
  ASSERT_TRUE(index->remove(99).ok());  // never stored: still ok
  auto got = index->search({1, 0}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2u);

  ASSERT_TRUE(index->add(1, {1, 0}).ok());
  got = index->search({1, 0}, 5);
  ASSERT_EQ(got.size(), 2u);
  // Vector {1, 0} scores 1 and {0, 1} scores 0, so the returned id takes first place again.
  EXPECT_EQ(got[0].id, 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKindTest, ::testing::Values(Kind::flat, Kind::kdtree),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// ---- behaviour that differs between the kinds ----

TEST(FlatVectorIndexTest, ZeroQueryAndZeroVectorsNeverMatch) {
  FlatVectorIndex index(3);
  ASSERT_TRUE(index.add(1, {0, 0, 0}).ok());
  ASSERT_TRUE(index.add(2, {1, 1, 0}).ok());
  // The flat index has no cosine for a zero query, so it returns nothing even though a normal
  // vector is stored.
  EXPECT_TRUE(index.search({0, 0, 0}, 5).empty());
  const auto got = index.search({1, 0, 0}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2u);
}

// Rows are scored sixteen at a time, four components per step with a scalar
// tail, and removals move the last row into the hole. Half the rows are
// copied in, half refer to storage the caller keeps. Across lane and step
// boundaries, wide vectors and heavy churn every score must equal the
// one-row-at-a-time scan bit for bit.
TEST(FlatVectorIndexTest, SideBySideRowsMatchTheOneRowAtATimeScan) {
  // With four components per step, 1 is tail alone, 5, 7 and 9 leave tails of one, three and one,
  // and 128 leaves none.
  for (uint32_t dimension : {1u, 5u, 7u, 9u, 128u}) {
    Generator gen(dimension, dimension);
    FlatVectorIndex index(dimension);
    Stored stored;
    std::map<uint32_t, std::unique_ptr<Vec>> shared;  // storage the index may point into
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 300; ++i) {
        const uint32_t id = gen.id(1200);
        const Vec v = gen.any(stored);
        // Parity decides the form, so an id stays either shared or copied through all rounds, and
        // both forms are mixed in the rows.
        if (id % 2 == 0) {
          // The vector gets its own heap object, whose address stays fixed while the map changes
          // around it.
          auto owner = std::make_unique<Vec>(v);
          ASSERT_TRUE(index.add_shared(id, *owner).ok());
          shared[id] = std::move(owner);  // the previous storage goes only after re-adding
        } else {
          ASSERT_TRUE(index.add(id, v).ok());
        }
        stored[id] = v;
      }
      for (int i = 0; i < 170; ++i) {
        const uint32_t id = gen.id(1200);
        // The index has to drop the row before shared.erase frees the storage that the row may
        // refer to.
        ASSERT_TRUE(index.remove(id).ok());
        stored.erase(id);
        shared.erase(id);
      }
      // Replacing an id must reuse its row and removing must close the gap, so the number of rows
      // equals the number of live ids.
      ASSERT_EQ(index.ids.size(), stored.size());
      for (size_t k : {size_t{1}, size_t{10}, stored.size() + 1}) {
        const Vec query = gen.any(stored);
        SCOPED_TRACE(::testing::Message() << "d " << dimension << " round " << round << " k " << k);
        ASSERT_TRUE(SameResults(index.search(query, k), flat_reference(stored, query, k)));
      }
    }
  }
}

TEST(KDTreeVectorIndexTest, ZeroQueryScoresEveryEntryZeroLowestIdsFirst) {
  KDTreeVectorIndex index(3);
  for (uint32_t id : {9u, 4u, 6u, 2u, 8u}) {
    ASSERT_TRUE(index.add(id, {float(id), -1, 0.5f}).ok());
  }
  // A stored zero vector isn't left out by this index. It scores 0 like the others and takes its
  // place by id.
  ASSERT_TRUE(index.add(5, {0, 0, 0}).ok());
  const auto got = index.search({0, 0, 0}, 3);
  ASSERT_EQ(got.size(), 3u);
  // The ids in order are 2, 4, 5, 6, 8 and 9, and k = 3 keeps the first three.
  const uint32_t want[] = {2, 4, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].id, want[i]);
    EXPECT_EQ(got[i].score, 0.0);
  }
}

TEST(KDTreeVectorIndexTest, EmptyIndexAndFullyRemovedIndexGiveNothing) {
  KDTreeVectorIndex index(2);
  EXPECT_TRUE(index.search({1, 0}, 3).empty());
  ASSERT_TRUE(index.add(1, {1, 0}).ok());
  // The only entry is removed before any search has built a tree from it.
  ASSERT_TRUE(index.remove(1).ok());
  EXPECT_TRUE(index.search({1, 0}, 3).empty());
}

// Readers race to rebuild a dirty tree: exactly one rebuilds, every reader
// must see the same complete tree.
TEST(KDTreeVectorIndexTest, ConcurrentSearchesOfADirtyTreeAgree) {
  constexpr uint32_t kDimension = 8;
  constexpr int kThreads = 8;
  Generator gen(42, kDimension);
  KDTreeVectorIndex index(kDimension);
  Stored stored;
  for (uint32_t id = 0; id < 2000; ++id) {
    const Vec v = gen.any(stored);
    ASSERT_TRUE(index.add(id, v).ok());
    stored[id] = v;
  }
  const Vec query = gen.gaussian();

  for (int round = 0; round < 5; ++round) {
    // Writes happen only between rounds, as under the database's exclusive lock.
    const Vec v = gen.gaussian();
    // Ids from 5000 up lie outside the first 2000, so each round adds an entry and leaves the tree
    // to be brought up to date by the readers.
    ASSERT_TRUE(index.add(5000 + round, v).ok());
    stored[5000 + round] = v;
    ASSERT_TRUE(index.dirty.load());

    // Sized before the threads start. Each thread writes to its own slot, so the results need no
    // lock.
    std::vector<std::vector<SearchResult>> results(kThreads);
    // Holds the threads back until all have been created, which makes it likelier that their
    // searches meet the dirty tree together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        results[t] = index.search(query, 20);
      });
    }
    go.store(true);
    // Joining makes the threads' results visible here and ends their use of the index before the
    // next round writes to it.
    for (auto& thread : threads) thread.join();

    const auto want = kdtree_reference(stored, query, 20);
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " thread " << t);
      EXPECT_TRUE(SameResults(results[t], want));
    }
    EXPECT_FALSE(index.dirty.load());
  }
}

// Writes go beside the built tree until they outgrow it: through long runs
// of adds, removes, replacements and searches the answers must equal those of
// a tree freshly built from the same live vectors, bit for bit.
TEST(KDTreeVectorIndexTest, IncrementalChangesMatchAFreshlyBuiltTree) {
  for (uint32_t dimension : {2u, 8u}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "d " << dimension << " seed " << seed);
      Generator gen(seed * 131 + dimension, dimension);
      KDTreeVectorIndex index(dimension);
      Stored stored;
      for (uint32_t id = 0; id < 3000; ++id) {
        const Vec v = gen.any(stored);
        ASSERT_TRUE(index.add(id, v).ok());
        stored[id] = v;
      }
      ASSERT_FALSE(index.search(gen.gaussian(), 1).empty());  // builds the tree

      for (int step = 0; step < 1500; ++step) {
        // 0 to 5 add or replace, 6 to 8 remove, and 9 changes nothing.
        const int action = static_cast<int>(gen.id(10));
        // Ids below 3000 were all stored at the start, so 3000 to 3399 bring new entries at first.
        const uint32_t id = gen.id(3400);  // new ids, stored ids and replacements
        if (action < 6) {
          const Vec v = gen.any(stored);
          ASSERT_TRUE(index.add(id, v).ok());
          stored[id] = v;
        } else if (action < 9) {
          ASSERT_TRUE(index.remove(id).ok());
          stored.erase(id);
        }
        // Building a fresh tree each time is costly, so 60 of the 1500 steps compare, with up to
        // 25 changes gathered in between.
        if (step % 25 != 0) continue;
        KDTreeVectorIndex fresh(dimension);
        // The fresh tree receives its vectors in id order, whatever the other's history was, so
        // equal answers also show that insertion order has no effect.
        for (const auto& [stored_id, v] : stored) ASSERT_TRUE(fresh.add(stored_id, v).ok());
        for (size_t k : {size_t{1}, size_t{10}, size_t{200}}) {
          const Vec query = gen.any(stored);
          SCOPED_TRACE(::testing::Message() << "step " << step << " k " << k);
          ASSERT_TRUE(SameResults(index.search(query, k), fresh.search(query, k)));
        }
      }
    }
  }
}

// An index that refers to its caller's vectors answers exactly as one that
// copies them, through adds, replacements, removals and rebuilds.
TEST(KDTreeVectorIndexTest, SharedVectorsAnswerAsCopiedOnes) {
  for (uint32_t dimension : {3u, 8u}) {
    SCOPED_TRACE(::testing::Message() << "d " << dimension);
    Generator gen(dimension * 17, dimension);
    KDTreeVectorIndex copied(dimension);
    KDTreeVectorIndex shared(dimension);
    Stored stored;  // a node-based map: its vectors stay where they are
    for (int step = 0; step < 4000; ++step) {
      const uint32_t id = gen.id(600);
      if (gen.id(10) < 7) {
        const Vec v = gen.any(stored);
        // The map is written first because add_shared is given the map's own element, not the
        // local v.
        stored[id] = v;
        ASSERT_TRUE(copied.add(id, v).ok());
        // Either form may follow the other for one id.
        ASSERT_TRUE((step % 5 == 0 ? shared.add(id, v) : shared.add_shared(id, stored[id])).ok());
      } else {
        ASSERT_TRUE(copied.remove(id).ok());
        ASSERT_TRUE(shared.remove(id).ok());
        // Erased after both removals, since the shared index may still refer to this vector until
        // then.
        stored.erase(id);
      }
      if (step % 40 != 0) continue;
      for (size_t k : {size_t{1}, size_t{7}, size_t{100}}) {
        const Vec query = gen.any(stored);
        SCOPED_TRACE(::testing::Message() << "step " << step << " k " << k);
        ASSERT_TRUE(SameResults(shared.search(query, k), copied.search(query, k)));
      }
    }
  }
}

TEST(MakeVectorIndexTest, KindTable) {
  // auto_select changes from the k-d tree to the flat index between 32 and 33, while an explicit
  // kdtree holds even at 128. faiss and the unknown value 77 both give the flat index instead of
  // null.
  struct Case {
    VectorIndexKind kind;
    uint32_t dimension;
    const char* name;
  } cases[] = {
      {VectorIndexKind::auto_select, 1, "kdtree"},
      {VectorIndexKind::auto_select, 32, "kdtree"},
      {VectorIndexKind::auto_select, 33, "flat"},
      {VectorIndexKind::kdtree, 128, "kdtree"},
      {VectorIndexKind::flat, 8, "flat"},
      {VectorIndexKind::faiss, 8, "flat"},
      {static_cast<VectorIndexKind>(77), 8, "flat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.kind) << " d=" << c.dimension);
    const auto index = make_vector_index(c.kind, c.dimension);
    ASSERT_NE(index, nullptr);
    // Compares the text, since EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(index->name(), c.name);
  }
}

}  // namespace
}  // namespace velora
