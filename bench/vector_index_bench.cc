// Vector index speed: top-10 search of the flat index and the k-d tree over
// random vectors, and a k-d tree search right after a write.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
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
    for (uint32_t id = 0; id < count; ++id) slot->add(id, random_vector(rng, dimension));
  }
  return *slot;
}

std::vector<std::vector<float>> queries(uint32_t dimension) {
  std::mt19937 rng(777);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < kQueries; ++i) out.push_back(random_vector(rng, dimension));
  return out;
}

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
    index.add(next_id++, extra);
    benchmark::DoNotOptimize(index.search(write_query, kTopK));
    const auto end = Clock::now();
    plain += middle - start;
    after_write += end - middle;
  }
  for (uint32_t id = count; id < next_id; ++id) index.remove(id);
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
