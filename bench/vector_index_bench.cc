// Vector index speed: top-10 search of the flat index and the k-d tree over
// random vectors, the flat index against its former one-row-at-a-time scan,
// and a k-d tree search right after a write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "storage/vector_index.h"

namespace velora {
namespace {

constexpr size_t kTopK = 10;
constexpr size_t kQueries = 256;

std::vector<float> random_vector(std::mt19937& rng, uint32_t dimension) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dimension);
  for (float& x : v) x = normal(rng);
  return v;
}

// One shared index per (kind, size, dimension): building 100k vectors is far
// slower than the searches measured, and Google Benchmark calls each
// function several times while it settles the iteration count.
template <typename Index>
Index& shared_index(uint32_t count, uint32_t dimension) {
  static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Index>> cache;
  auto& slot = cache[{count, dimension}];
  if (slot == nullptr) {
    std::mt19937 rng(12345);
    slot = std::make_unique<Index>(dimension);
    // Fresh ids and finite values: the adds cannot be refused.
    for (uint32_t id = 0; id < count; ++id) (void)slot->add(id, random_vector(rng, dimension));
  }
  return *slot;
}

std::vector<std::vector<float>> queries(uint32_t dimension) {
  std::mt19937 rng(777);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < kQueries; ++i) out.push_back(random_vector(rng, dimension));
  return out;
}

// The exhaustive index as it was before rows were scored side by side:
// vectors in a hash map, each vector's norm summed again on every query, one
// dot product at a time. Kept here so one run measures both.
class OneRowAtATimeFlatIndex {
 public:
  explicit OneRowAtATimeFlatIndex(uint32_t dimension) : dimension_(dimension) {}
  void add(uint32_t id, const std::vector<float>& vector) { vectors_[id] = vector; }
  std::vector<SearchResult> search(const std::vector<float>& query, size_t k) const {
    auto ranks_before = [](const SearchResult& a, const SearchResult& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.id < b.id;
    };
    std::vector<SearchResult> kept;
    if (query.size() != dimension_ || k == 0) return kept;
    double query_norm = 0.0;
    for (const float x : query) query_norm += static_cast<double>(x) * static_cast<double>(x);
    if (!(query_norm > 0.0)) return kept;
    const double query_length = std::sqrt(query_norm);
    kept.reserve(std::min(k, vectors_.size()));
    for (const auto& [id, vector] : vectors_) {
      double dot = 0.0;
      double norm = 0.0;
      for (size_t i = 0; i < vector.size(); ++i) {
        const double x = vector[i];
        const double q = query[i];
        dot += x * q;
        norm += x * x;
      }
      if (!(norm > 0.0)) continue;
      const double score = dot / (std::sqrt(norm) * query_length);
      if (std::isnan(score)) continue;
      const SearchResult candidate{id, score};
      if (kept.size() < k) {
        kept.push_back(candidate);
        std::push_heap(kept.begin(), kept.end(), ranks_before);
      } else if (ranks_before(candidate, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), ranks_before);
        kept.back() = candidate;
        std::push_heap(kept.begin(), kept.end(), ranks_before);
      }
    }
    std::sort_heap(kept.begin(), kept.end(), ranks_before);
    return kept;
  }

 private:
  uint32_t dimension_;
  std::unordered_map<uint32_t, std::vector<float>> vectors_;
};

template <typename Index>
void BM_TopTenSearch(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto dimension = static_cast<uint32_t>(state.range(1));
  const Index& index = shared_index<Index>(count, dimension);
  const auto qs = queries(dimension);
  benchmark::DoNotOptimize(index.search(qs[0], kTopK));  // a k-d tree builds here
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.search(qs[i++ % kQueries], kTopK));
  }
  state.SetItemsProcessed(state.iterations());
}

void SearchSizes(benchmark::internal::Benchmark* b) {
  for (int64_t count : {10000, 100000}) {
    for (int64_t dimension : {8, 32, 128}) b->Args({count, dimension});
  }
  b->ArgNames({"n", "d"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_TopTenSearch, FlatVectorIndex)->Apply(SearchSizes);
BENCHMARK_TEMPLATE(BM_TopTenSearch, KDTreeVectorIndex)->Apply(SearchSizes);

// The flat index against the one-row-at-a-time scan over the same vectors
// and queries, alternating in one run; the answers must agree.
// counters: queries per second of each and their ratio.
void BM_FlatSearchSpeedup(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto dimension = static_cast<uint32_t>(state.range(1));
  const FlatVectorIndex& side_by_side = shared_index<FlatVectorIndex>(count, dimension);
  const OneRowAtATimeFlatIndex& one_row = shared_index<OneRowAtATimeFlatIndex>(count, dimension);
  const auto qs = queries(dimension);
  Clock::duration side_by_side_time{}, one_row_time{};
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& query = qs[i++ % kQueries];
    const auto start = Clock::now();
    const auto fast = side_by_side.search(query, kTopK);
    const auto middle = Clock::now();
    const auto slow = one_row.search(query, kTopK);
    const auto end = Clock::now();
    side_by_side_time += middle - start;
    one_row_time += end - middle;
    for (size_t r = 0; r < fast.size(); ++r) {
      if (fast.size() != slow.size() || fast[r].id != slow[r].id || fast[r].score != slow[r].score) {
        state.SkipWithError("side-by-side and one-row answers differ");
        return;
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double side_by_side_qps = n / std::chrono::duration<double>(side_by_side_time).count();
  const double one_row_qps = n / std::chrono::duration<double>(one_row_time).count();
  state.counters["side_by_side_qps"] = side_by_side_qps;
  state.counters["one_row_qps"] = one_row_qps;
  state.counters["ratio"] = side_by_side_qps / one_row_qps;
}
BENCHMARK(BM_FlatSearchSpeedup)
    ->Args({100000, 128})
    ->ArgNames({"n", "d"})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// A search right after a write against the same search without it, both
// timed in the same run: each iteration runs a plain search, then adds a new
// vector and runs the search again. New ids keep growing the recent list
// beside the tree, so the rebuilds it eventually triggers are part of the
// cost. counters: plain_us and after_write_us per search, ratio of the two.
void BM_KDTreeSearchAfterWrite(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto dimension = static_cast<uint32_t>(state.range(1));
  KDTreeVectorIndex& index = shared_index<KDTreeVectorIndex>(count, dimension);
  const auto qs = queries(dimension);
  benchmark::DoNotOptimize(index.search(qs[0], kTopK));  // starts from a built tree
  std::mt19937 rng(99);
  Clock::duration plain{}, after_write{};
  uint32_t next_id = count;
  size_t i = 0;
  for (auto _ : state) {
    // Different queries on the two sides, so neither finds the other's path
    // through the tree already in cache; over the run both see every query.
    const std::vector<float>& plain_query = qs[i % kQueries];
    const std::vector<float>& write_query = qs[(i + kQueries / 2) % kQueries];
    ++i;
    const std::vector<float> extra = random_vector(rng, dimension);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(index.search(plain_query, kTopK));
    const auto middle = Clock::now();
    if (!index.add(next_id++, extra).ok()) state.SkipWithError("add failed");
    benchmark::DoNotOptimize(index.search(write_query, kTopK));
    const auto end = Clock::now();
    plain += middle - start;
    after_write += end - middle;
  }
  for (uint32_t id = count; id < next_id; ++id) {
    if (!index.remove(id).ok()) state.SkipWithError("remove failed");
  }
  const double n = static_cast<double>(state.iterations());
  const double plain_us = std::chrono::duration<double, std::micro>(plain).count() / n;
  const double after_us = std::chrono::duration<double, std::micro>(after_write).count() / n;
  state.counters["plain_us"] = plain_us;
  state.counters["after_write_us"] = after_us;
  state.counters["ratio"] = after_us / plain_us;
}
BENCHMARK(BM_KDTreeSearchAfterWrite)
    ->Args({100000, 8})
    ->Args({300000, 8})
    ->ArgNames({"n", "d"})
    ->Iterations(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velora
