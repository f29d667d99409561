// Concurrent durable writers sharing log flushes, measured as ratios in one
// run: the total write rate of 16 writers against that of one, each writer
// waiting for its own write to be durable (the log is synced).
//   - VeloraDB::put_node from 1 thread, then from 16 threads of one handle
//     (target: 16 threads at least 5x one thread's rate).
//   - POST /v1/nodes to the real server over 1 connection at a time, then
//     over 16 at once, the server given 16 workers (target: at least 4x).
// Counters: one_per_s and sixteen_per_s (writes per wall second), and
// speedup (their ratio). The machine's other load makes the figures noisy.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#ifdef VELORADB_SERVER_PATH
#include "tests/server_instance.h"
#include "tests/temp_dir.h"
#endif

namespace velora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDimension = 8;
constexpr int kConcurrent = 16;

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("veloradb-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

// Runs `write(thread, i)` `per_thread` times on each of `threads` threads and
// gives the writes per wall second; 0 when a write failed.
template <typename Write>
double rate(int threads, int per_thread, Write write) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread && !failed; ++i) {
        if (!write(t, i)) failed = true;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? 0.0 : threads * per_thread / seconds;
}

void report(benchmark::State& state, double one, double sixteen) {
  state.counters["one_per_s"] = one;
  state.counters["sixteen_per_s"] = sixteen;
  state.counters["speedup"] = one > 0 ? sixteen / one : 0.0;
}

void BM_EnginePutNodeSynced(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  const fs::path dir = scratch("group-commit");
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  options.sync_wal = true;
  if (!db.open(dir, options).ok()) return state.SkipWithError("open failed");
  auto put = [&db](int t, int i) {
    NodeInput node;
    node.content = "writer " + std::to_string(t) + " node " + std::to_string(i);
    node.vector.assign(kDimension, static_cast<float>(i % 7));
    uint32_t id = 0;
    return db.put_node(node, &id).ok();
  };
  double one = 0;
  double sixteen = 0;
  for (auto _ : state) {
    one = rate(1, writes, put);
    sixteen = rate(kConcurrent, writes / kConcurrent, put);
    if (one == 0 || sixteen == 0) return state.SkipWithError("put_node failed");
  }
  report(state, one, sixteen);
  (void)db.close();
  fs::remove_all(dir);
}
BENCHMARK(BM_EnginePutNodeSynced)->Arg(1600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VELORADB_SERVER_PATH
void BM_HttpPostNodeConnections(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  test_support::TempDir dir;
  test_support::ServerInstance server;
  if (!server.Start(dir, {"--workers", std::to_string(kConcurrent)})) {
    return state.SkipWithError("server did not start");
  }
  auto post = [&server](int t, int i) {
    const std::string body = "{\"text\":\"client " + std::to_string(t) + " node " + std::to_string(i) + "\"}";
    return server.Post("/v1/nodes", body).status == 201;
  };
  double one = 0;
  double sixteen = 0;
  for (auto _ : state) {
    one = rate(1, writes, post);
    sixteen = rate(kConcurrent, writes / kConcurrent, post);
    if (one == 0 || sixteen == 0) return state.SkipWithError("POST /v1/nodes failed");
  }
  report(state, one, sixteen);
  server.Stop();
}
BENCHMARK(BM_HttpPostNodeConnections)->Arg(1600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace velora
