// Peak heap use while a database of 100k nodes (dimension 64) opens, against
// what the open database holds afterwards: with every node in the log (one
// commit each), with them in the data file after a compact, and with the log
// holding them as one batch (one transaction, all of it pending until its
// commit line, the last). Every
// heap allocation of this program is counted (bench/heap_counter.h replaces the global
// allocation functions).
//
// counters: peak_bytes during open, held_bytes after it, ratio = peak / held.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "bench/heap_counter.h"
#include "storage/db.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDimension = 64;
constexpr uint32_t kCount = 100000;

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.message.c_str());
    std::abort();
  }
}

DBOptions Options() {
  DBOptions options;
  options.dimension = kDimension;
  options.sync_wal = false;
  return options;
}

enum Layout { kLogged = 0, kCheckpointed = 1, kOneBatch = 2 };

fs::path BuildDb(Layout layout) {
  const fs::path dir = fs::temp_directory_path() / ("veloradb-open-memory-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(layout));
  fs::remove_all(dir);
  VeloraDB db;
  Check(db.open(dir, Options()), "open");
  BatchInput batch;
  for (uint32_t i = 0; i < kCount; ++i) {
    NodeInput input;
    input.content = "node " + std::to_string(i);
    input.vector.resize(kDimension);
    for (uint32_t d = 0; d < kDimension; ++d) {
      input.vector[d] = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f - 0.5f;
    }
    if (layout == kOneBatch) {
      batch.nodes.push_back(std::move(input));
    } else {
      Check(db.put_node(input, nullptr), "put_node");
    }
  }
  if (layout == kOneBatch) {
    BatchResult result;
    Check(db.put_batch(batch, &result), "put_batch");
  }
  if (layout == kCheckpointed) Check(db.compact(), "compact");
  Check(db.close(), "close");
  return dir;
}

void BM_OpenPeakMemory(benchmark::State& state) {
  const fs::path dir = BuildDb(static_cast<Layout>(state.range(0)));
  int64_t peak = 0;
  int64_t held = 0;
  for (auto _ : state) {
    VeloraDB db;
    const int64_t before = g_live_bytes.load();
    g_peak_bytes.store(before);
    Check(db.open(dir, Options()), "open");
    peak = g_peak_bytes.load() - before;
    held = g_live_bytes.load() - before;
    state.PauseTiming();
    Check(db.close(), "close");
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["ratio"] = static_cast<double>(peak) / static_cast<double>(held);
}
BENCHMARK(BM_OpenPeakMemory)->Arg(kLogged)->Arg(kCheckpointed)->Arg(kOneBatch)->ArgName("layout")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
