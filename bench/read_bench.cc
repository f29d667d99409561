// Read speed on real databases of 100k nodes: vector_search at the current
// snapshot (one index search, flat and k-d tree) and at an older snapshot
// (a scan of the node table), and get_node at both.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kBatch = 10000;
constexpr size_t kTopK = 10;
constexpr size_t kQueries = 256;

std::vector<float> random_vector(std::mt19937& rng, uint32_t dimension) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dimension);
  for (float& x : v) x = normal(rng);
  return v;
}

// One database per (dimension, index kind), each in its own directory,
// built on first use and kept open for every benchmark that needs it:
// loading 100k nodes costs far more than the reads measured.
class Databases {
 public:
  ~Databases() {
    for (auto& [key, db] : open_) (void)db->close();
    open_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The last write deleted node 0, so `older` (the snapshot before it) is
  // not the current one and reads there scan the tables.
  struct Handle {
    const VeloraDB* db;
    uint64_t older;
  };

  Handle get(uint32_t dimension, VectorIndexKind kind) {
    auto& slot = open_[{dimension, kind}];
    if (slot == nullptr) slot = build(dimension, kind);
    return Handle{slot.get(), slot->snapshot() - 1};
  }

 private:
  std::unique_ptr<VeloraDB> build(uint32_t dimension, VectorIndexKind kind) {
    const fs::path dir = root_ / (std::to_string(dimension) + "-" + vector_index_kind_name(kind));
    fs::remove_all(dir);
    DBOptions options;
    options.dimension = dimension;
    options.sync_wal = false;
    options.vector_index = kind;
    auto db = std::make_unique<VeloraDB>();
    if (!db->open(dir, options).ok()) std::abort();
    std::mt19937 rng(12345);
    for (uint32_t start = 0; start < kNodes; start += kBatch) {
      BatchInput batch;
      batch.nodes.resize(kBatch);
      for (NodeInput& node : batch.nodes) {
        node.content = "benchmark node";
        node.vector = random_vector(rng, dimension);
      }
      if (!db->put_batch(batch, nullptr).ok()) std::abort();
    }
    if (!db->delete_node(0).ok()) std::abort();
    return db;
  }

  fs::path root_ = fs::temp_directory_path() / ("veloradb-read-bench-" + std::to_string(::getpid()));
  std::map<std::pair<uint32_t, VectorIndexKind>, std::unique_ptr<VeloraDB>> open_;
};

Databases& databases() {
  static Databases instance;
  return instance;
}

std::vector<std::vector<float>> queries(uint32_t dimension) {
  std::mt19937 rng(777);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < kQueries; ++i) out.push_back(random_vector(rng, dimension));
  return out;
}

// Args: dimension, index kind, and 1 to read at the older snapshot.
void BM_VectorSearch(benchmark::State& state) {
  const auto dimension = static_cast<uint32_t>(state.range(0));
  const auto kind = static_cast<VectorIndexKind>(state.range(1));
  const bool older = state.range(2) != 0;
  const Databases::Handle handle = databases().get(dimension, kind);
  const uint64_t snapshot = older ? handle.older : kLatestSnapshot;
  const auto qs = queries(dimension);
  benchmark::DoNotOptimize(handle.db->vector_search(qs[0], kTopK, snapshot));  // a k-d tree builds here
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle.db->vector_search(qs[i++ % kQueries], kTopK, snapshot));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(vector_index_kind_name(kind)) + (older ? " older snapshot" : " current"));
}

void SearchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t dimension : {8, 128}) {
    for (VectorIndexKind kind : {VectorIndexKind::flat, VectorIndexKind::kdtree}) {
      b->Args({dimension, static_cast<int64_t>(kind), 0});
    }
    // The older snapshot scans the table whatever the index kind.
    b->Args({dimension, static_cast<int64_t>(VectorIndexKind::flat), 1});
  }
  b->ArgNames({"d", "kind", "older"})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_VectorSearch)->Apply(SearchArgs);

// Arg: 1 to read at the older snapshot.
void BM_GetNode(benchmark::State& state) {
  const bool older = state.range(0) != 0;
  const Databases::Handle handle = databases().get(8, VectorIndexKind::flat);
  const uint64_t snapshot = older ? handle.older : kLatestSnapshot;
  std::mt19937 rng(99);
  std::uniform_int_distribution<uint32_t> pick(0, kNodes - 1);
  std::vector<uint32_t> ids(4096);
  for (uint32_t& id : ids) id = pick(rng);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle.db->get_node(ids[i++ % ids.size()], snapshot));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNode)->Arg(0)->Arg(1)->ArgNames({"older"});

}  // namespace
}  // namespace velora
