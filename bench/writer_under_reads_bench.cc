// One durable writer beside threads that loop on vector searches the size of
// a hybrid search (top 10 of 100k nodes, d=32, flat index): the writer's rate and write
// latency with 0 and with 6 searching threads, and one search's latency
// alone. The database's lock lets a write wait only for the searches already
// running, so the writer should keep a fair share of its solo rate and its
// p99 latency should stay within a few searches.
//
// Counters: writes_per_s, write_p50_ms, write_p99_ms, search_p99_ms (one
// search with nothing else running), and for readers > 0 also the searches'
// own rate and p50/p99 latency under the load, rate_ratio (writes_per_s over
// the solo run's) and p99_ratio (write p99 over search p99).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDimension = 32;
constexpr uint32_t kNodes = 100000;
constexpr size_t kTopK = 10;
constexpr auto kPhase = std::chrono::seconds(3);

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.message.c_str());
    std::abort();
  }
}

// A pseudo-random vector in [-1, 1)^d, the same for the same seed.
std::vector<float> Vector(uint32_t seed) {
  std::vector<float> vector(kDimension);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& x : vector) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(state >> 40) / static_cast<float>(1 << 23) - 1.0f;
  }
  return vector;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[at];
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The 100k-node database, built once (sync on, checkpointed so that the
// writers start from an empty log) and removed at exit.
struct SharedDatabase {
  fs::path dir;
  VeloraDB db;
  double search_p99_ms = 0.0;
  double solo_writes_per_s = 0.0;

  SharedDatabase() {
    dir = fs::temp_directory_path() / ("veloradb-writer-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    DBOptions options;
    options.dimension = kDimension;
    options.sync_wal = true;
    // The flat index: every search scans all nodes, the same work whatever
    // the writer did before it.
    options.vector_index = VectorIndexKind::flat;
    Check(db.open(dir, options), "open");
    for (uint32_t start = 0; start < kNodes; start += 10000) {
      BatchInput batch;
      for (uint32_t i = start; i < start + 10000; ++i) {
        NodeInput node;
        node.content = "node " + std::to_string(i);
        node.vector = Vector(i);
        batch.nodes.push_back(std::move(node));
      }
      Check(db.put_batch(batch, nullptr), "put_batch");
    }
    Check(db.compact(), "compact");
    std::vector<double> latencies;
    for (uint32_t i = 0; i < 300; ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(db.vector_search(Vector(kNodes + i), kTopK));
      latencies.push_back(Millis(Clock::now() - start));
    }
    search_p99_ms = Percentile(latencies, 0.99);
  }
  ~SharedDatabase() {
    (void)db.close();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

SharedDatabase& shared() {
  static SharedDatabase instance;
  return instance;
}

void BM_WriterBesideSearches(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  SharedDatabase& s = shared();
  uint32_t next = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<double>> search_latencies(static_cast<size_t>(readers));
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        for (uint32_t i = 0; !stop; ++i) {
          const std::vector<float> query = Vector(i * 7 + static_cast<uint32_t>(r));
          const auto start = Clock::now();
          benchmark::DoNotOptimize(s.db.vector_search(query, kTopK));
          search_latencies[static_cast<size_t>(r)].push_back(Millis(Clock::now() - start));
        }
      });
    }
    // The writer runs beside the clock: at the end of the phase the readers
    // stop whatever the writer is doing, so a starved writer shows as a
    // rate of 0 and one write as long as the phase instead of a hang.
    std::vector<double> latencies;
    std::atomic<size_t> completed{0};
    const auto begin = Clock::now();
    std::thread writer([&] {
      while (!stop) {
        NodeInput node;
        node.content = "write " + std::to_string(next);
        node.vector = Vector(2 * kNodes + next++);
        const auto start = Clock::now();
        Check(s.db.put_node(node, nullptr), "put_node");
        latencies.push_back(Millis(Clock::now() - start));
        if (!stop) ++completed;
      }
    });
    std::this_thread::sleep_until(begin + kPhase);
    stop = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (std::thread& t : threads) t.join();
    writer.join();

    const double rate = static_cast<double>(completed.load()) / seconds;
    const double p99 = Percentile(latencies, 0.99);
    if (readers == 0) s.solo_writes_per_s = rate;
    state.counters["writes_per_s"] = rate;
    state.counters["write_p50_ms"] = Percentile(latencies, 0.50);
    state.counters["write_p99_ms"] = p99;
    state.counters["search_p99_ms"] = s.search_p99_ms;
    if (readers > 0) {
      std::vector<double> all;
      for (const auto& one : search_latencies) all.insert(all.end(), one.begin(), one.end());
      state.counters["loaded_search_p50_ms"] = Percentile(all, 0.50);
      state.counters["loaded_search_p99_ms"] = Percentile(all, 0.99);
      state.counters["searches_per_s"] = static_cast<double>(all.size()) / seconds;
    }
    if (readers > 0 && s.solo_writes_per_s > 0) {
      state.counters["rate_ratio"] = rate / s.solo_writes_per_s;
      state.counters["p99_ratio"] = p99 / s.search_p99_ms;
    }
  }
}
BENCHMARK(BM_WriterBesideSearches)
    ->Arg(0)
    ->Arg(6)
    ->ArgName("readers")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
