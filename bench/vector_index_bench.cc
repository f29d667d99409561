// Vector index speed: top-10 search of the flat index and the k-d tree over
// random vectors, and the cost of the k-d tree's lazy rebuild.
#include <benchmark/benchmark.h>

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

// The first search after a write pays a full rebuild of the tree.
void BM_KDTreeRebuildThenSearch(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto dimension = static_cast<uint32_t>(state.range(1));
  KDTreeVectorIndex& index = shared_index<KDTreeVectorIndex>(count, dimension);
  const auto qs = queries(dimension);
  std::mt19937 rng(99);
  const std::vector<float> extra = random_vector(rng, dimension);
  size_t i = 0;
  for (auto _ : state) {
    index.add(count, extra);  // same id each time: only marks the tree dirty
    benchmark::DoNotOptimize(index.search(qs[i++ % kQueries], kTopK));
  }
  index.remove(count);
}
BENCHMARK(BM_KDTreeRebuildThenSearch)
    ->Args({100000, 8})
    ->Args({100000, 32})
    ->ArgNames({"n", "d"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
