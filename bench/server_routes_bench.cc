// Server write and search speed, each next to what the engine does alone:
//   - POST /v1/nodes against VeloraDB::put_node, and POST /v1/nodes/bulk
//     against VeloraDB::put_batch (nodes per second; the ratio is the HTTP,
//     embedding and placement overhead). Both sides sync the log.
//   - POST /v1/search/hybrid latency on a 100k-node database.
//   - Bundle retrieval (build_bundle_json) on a 100k-node, 300k-edge graph.
// The server runs on 127.0.0.1 with rate limiting off. Rates are per wall
// second: the client waits on the server, so its own CPU time says little.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/bundle_retrieval.h"
#include "server/text_embedding.h"
#include "storage/db.h"
#include "storage/lattice_placement.h"
#ifdef VELORADB_SERVER_PATH
#include "tests/server_instance.h"
#include "tests/temp_dir.h"
#endif

namespace velora {
namespace {

namespace fs = std::filesystem;

// The dimension the test server runs with, for both sides of each ratio.
constexpr uint32_t kDimension = 8;
constexpr uint32_t kBulk = 1000;
constexpr uint32_t kSearchNodes = 100000;
constexpr uint32_t kGraphNodes = 100000;
constexpr uint32_t kGraphEdges = 300000;

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("veloradb-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

void BM_EnginePutNode(benchmark::State& state) {
  const fs::path dir = scratch("engine-node");
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  if (!db.open(dir, options).ok()) return state.SkipWithError("open failed");
  uint32_t i = 0;
  for (auto _ : state) {
    NodeInput node;
    node.content = "engine node " + std::to_string(i);
    node.vector = server::embed_text(node.content, kDimension);
    node.lattice = hex_spiral_coord(i++, 0);
    uint32_t id = 0;
    if (!db.put_node(node, &id).ok()) return state.SkipWithError("put_node failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)db.close();  // after the measurement; nothing to report it to
  fs::remove_all(dir);
}
BENCHMARK(BM_EnginePutNode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EnginePutBatch(benchmark::State& state) {
  const fs::path dir = scratch("engine-batch");
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  if (!db.open(dir, options).ok()) return state.SkipWithError("open failed");
  uint32_t next = 0;
  for (auto _ : state) {
    BatchInput batch;
    for (uint32_t k = 0; k < kBulk; ++k, ++next) {
      NodeInput node;
      node.content = "bulk node " + std::to_string(k);
      node.vector = server::embed_text(node.content, kDimension);
      node.metadata["source"] = "bulk";
      node.lattice = hex_spiral_coord(next, 0);
      batch.nodes.push_back(std::move(node));
    }
    BatchResult result;
    if (!db.put_batch(batch, &result).ok()) return state.SkipWithError("put_batch failed");
  }
  state.SetItemsProcessed(state.iterations() * kBulk);
  (void)db.close();  // after the measurement; nothing to report it to
  fs::remove_all(dir);
}
BENCHMARK(BM_EnginePutBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VELORADB_SERVER_PATH
void BM_HttpPostNode(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::ServerInstance server;
  if (!server.Start(dir)) return state.SkipWithError("server did not start");
  uint32_t i = 0;
  for (auto _ : state) {
    if (server.Post("/v1/nodes", "{\"text\":\"http node " + std::to_string(i++) + "\"}").status != 201) {
      return state.SkipWithError("POST /v1/nodes failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  server.Stop();
}
BENCHMARK(BM_HttpPostNode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HttpPostBulk(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::ServerInstance server;
  if (!server.Start(dir)) return state.SkipWithError("server did not start");
  const std::string body = "{\"count\":" + std::to_string(kBulk) + "}";
  for (auto _ : state) {
    if (server.Post("/v1/nodes/bulk", body).status != 201) return state.SkipWithError("bulk failed");
  }
  state.SetItemsProcessed(state.iterations() * kBulk);
  server.Stop();
}
BENCHMARK(BM_HttpPostBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpHybridSearch100k(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::ServerInstance server;
  if (!server.Start(dir, {"--max-bulk-nodes", "10000"})) {
    return state.SkipWithError("server did not start");
  }
  for (uint32_t loaded = 0; loaded < kSearchNodes; loaded += 10000) {
    if (server.Post("/v1/nodes/bulk", "{\"count\":10000,\"prefix\":\"event " + std::to_string(loaded) + "\"}").status !=
        201) {
      return state.SkipWithError("loading failed");
    }
  }
  uint32_t i = 0;
  for (auto _ : state) {
    const uint32_t n = i++;
    const std::string body = "{\"query\":\"event " + std::to_string((n % 10) * 10000) + " " +
                             std::to_string(n % 10000) + "\",\"top_k\":10}";
    if (server.Post("/v1/search/hybrid", body).status != 200) return state.SkipWithError("search failed");
  }
  server.Stop();
}
BENCHMARK(BM_HttpHybridSearch100k)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

// A random graph: every node gets three outgoing edges to random nodes.
void BM_BundleRetrieval100k300k(benchmark::State& state) {
  const fs::path dir = scratch("bundle");
  VeloraDB db;
  DBOptions options;
  options.dimension = 8;
  options.sync_wal = false;
  if (!db.open(dir, options).ok()) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> pick(0, kGraphNodes - 1);
  BatchInput nodes;
  for (uint32_t i = 0; i < kGraphNodes; ++i) {
    NodeInput node;
    node.content = "n" + std::to_string(i);
    node.vector = std::vector<float>(8, 0.5f);
    nodes.nodes.push_back(std::move(node));
  }
  BatchResult result;
  if (!db.put_batch(nodes, &result).ok()) return state.SkipWithError("nodes failed");
  BatchInput edges;
  for (uint32_t e = 0; e < kGraphEdges; ++e) {
    EdgeInput edge;
    edge.from = e / 3;
    edge.to = pick(rng);
    if (edge.to == edge.from) edge.to = (edge.to + 1) % kGraphNodes;
    edge.confidence = 0.8;
    edges.edges.push_back(edge);
  }
  if (!db.put_batch(edges, &result).ok()) return state.SkipWithError("edges failed");
  const auto hops = static_cast<uint32_t>(state.range(0));
  uint32_t anchor = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = server::build_bundle_json(db, anchor, hops, "balanced", "");
    bytes += json.size();
    anchor = (anchor + 7919) % kGraphNodes;
  }
  state.counters["answer_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  (void)db.close();  // after the measurement; nothing to report it to
  fs::remove_all(dir);
}
BENCHMARK(BM_BundleRetrieval100k300k)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velora
