// Memory held by an open database after loading 100k nodes of dimension 128,
// written one commit per node and as a single batch. Every heap allocation
// of this program is counted (bench/heap_counter.h replaces the global allocation
// functions), so the counters are the bytes the database holds, not what the
// allocator happens to keep mapped.
//
// counters: held_bytes after the load; raw_vector_bytes (count x dimension x
// 4) and text_bytes (node contents); ratio = (held - text) / raw.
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

constexpr uint32_t kDimension = 128;
constexpr uint32_t kCount = 100000;

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.message.c_str());
    std::abort();
  }
}

NodeInput WideNode(uint32_t i) {
  NodeInput input;
  input.content = "node " + std::to_string(i);
  input.vector.resize(kDimension);
  for (uint32_t d = 0; d < kDimension; ++d) {
    input.vector[d] = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f - 0.5f;
  }
  input.signature = i % 1024;
  return input;
}

void BM_HeldAfterLoad(benchmark::State& state) {
  const bool one_batch = state.range(0) != 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("veloradb-memory-" + std::to_string(::getpid()) + (one_batch ? "-batch" : "-single"));
  int64_t held = 0;
  int64_t text = 0;
  for (auto _ : state) {
    fs::remove_all(dir);
    // Built before the baseline: the input itself is not what the database holds.
    BatchInput batch;
    if (one_batch) {
      batch.nodes.reserve(kCount);
      for (uint32_t i = 0; i < kCount; ++i) batch.nodes.push_back(WideNode(i));
    }
    const int64_t before = g_live_bytes.load();
    {
      VeloraDB db;
      DBOptions options;
      options.dimension = kDimension;
      options.sync_wal = false;
      Check(db.open(dir, options), "open");
      text = 0;
      if (one_batch) {
        BatchResult result;
        Check(db.put_batch(batch, &result), "put_batch");
        for (const NodeInput& node : batch.nodes) text += static_cast<int64_t>(node.content.size());
      } else {
        for (uint32_t i = 0; i < kCount; ++i) {
          const NodeInput input = WideNode(i);
          text += static_cast<int64_t>(input.content.size());
          Check(db.put_node(input, nullptr), "put_node");
        }
      }
      held = g_live_bytes.load() - before;
      Check(db.close(), "close");
    }
    fs::remove_all(dir);
  }
  const double raw = static_cast<double>(kCount) * kDimension * sizeof(float);
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["raw_vector_bytes"] = raw;
  state.counters["text_bytes"] = static_cast<double>(text);
  state.counters["ratio"] = static_cast<double>(held - text) / raw;
}
BENCHMARK(BM_HeldAfterLoad)->Arg(0)->Arg(1)->ArgName("one_batch")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
