// Peak heap use while a database of 100k nodes (dimension 64) opens, against
// what the open database holds afterwards: once with every node in the log
// (one commit each), once with them in the data file after a compact. Every
// heap allocation of this program is counted (the global allocation
// functions are replaced below).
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

#include "storage/db.h"

namespace {

std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};

// Each block carries its size in a header aligned for any fundamental type.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_allocate(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  const int64_t live =
      g_live_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
      static_cast<int64_t>(size);
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_live_bytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return counted_allocate(size); }
void* operator new[](size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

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

fs::path BuildDb(bool checkpointed) {
  const fs::path dir = fs::temp_directory_path() / ("veloradb-open-memory-" + std::to_string(::getpid()) +
                                                    (checkpointed ? "-data" : "-log"));
  fs::remove_all(dir);
  VeloraDB db;
  Check(db.open(dir, Options()), "open");
  for (uint32_t i = 0; i < kCount; ++i) {
    NodeInput input;
    input.content = "node " + std::to_string(i);
    input.vector.resize(kDimension);
    for (uint32_t d = 0; d < kDimension; ++d) {
      input.vector[d] = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f - 0.5f;
    }
    Check(db.put_node(input, nullptr), "put_node");
  }
  if (checkpointed) Check(db.compact(), "compact");
  Check(db.close(), "close");
  return dir;
}

void BM_OpenPeakMemory(benchmark::State& state) {
  const bool checkpointed = state.range(0) != 0;
  const fs::path dir = BuildDb(checkpointed);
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
BENCHMARK(BM_OpenPeakMemory)->Arg(0)->Arg(1)->ArgName("checkpointed")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
