// POST /v1/reason/runtime on the 100k-node, 300k-edge causal graph, next to
// the engine's own governed run with the same inputs: the query vector the
// server makes from the text (embed_text at the graph's width), the same
// signature and the route's default options, each run with a fresh model
// world. The difference is the HTTP, body reading and JSON writing cost.
// The engine runs first; the graph is then closed and handed to the server,
// and last the engine runs again over the files the server used.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/causal_graph.h"
#include "runtime/model_world.h"
#include "runtime/tamsel_runtime.h"
#include "server/text_embedding.h"
#include "storage/db.h"
#ifdef VELORADB_SERVER_PATH
#include "tests/server_instance.h"
#endif

namespace velora {
namespace {

using namespace bench_graph;

constexpr size_t kQueries = 64;

Graph* shared_graph() {
  static std::unique_ptr<Graph> graph = build_graph(GraphShape{20250302, true});
  return graph.get();
}

// Query texts, each sent with the signature of the incident it names.
struct TextQuery {
  std::string text;
  uint64_t signature = 0;
};
std::vector<TextQuery> text_queries(const Graph& graph) {
  std::vector<TextQuery> queries;
  for (size_t i = 0; i < kQueries; ++i) {
    const uint32_t incident = static_cast<uint32_t>((i * 7919) % kIncidents);
    queries.push_back({"why did incident " + std::to_string(incident) + " show symptom " + std::to_string(i % 8),
                       graph.incidents[incident].signature});
  }
  return queries;
}

void BM_EngineGovernedRun(benchmark::State& state) {
  Graph* graph = shared_graph();
  if (graph == nullptr || !graph->db.is_open()) return state.SkipWithError("building the graph failed");
  const std::vector<TextQuery> queries = text_queries(*graph);
  size_t i = 0;
  for (auto _ : state) {
    const TextQuery& q = queries[i++ % queries.size()];
    ModelWorld world;
    const TamselRuntimeResult result = CompleteTamselRuntime(graph->db, &world)
                                           .reason(server::embed_text(q.text, kDimension), q.signature,
                                                   RuntimeOptions(), kLatestSnapshot);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineGovernedRun)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VELORADB_SERVER_PATH
test_support::TempDir& server_dir() {
  static test_support::TempDir dir;
  return dir;
}
// The database the server opens; empty until the graph has been moved there.
std::filesystem::path served_db_path() {
  const std::filesystem::path path = server_dir() / "db";
  return std::filesystem::exists(path) ? path : std::filesystem::path();
}

void BM_HttpReasonRuntime(benchmark::State& state) {
  Graph* graph = shared_graph();
  if (graph == nullptr) return state.SkipWithError("building the graph failed");
  const std::vector<TextQuery> queries = text_queries(*graph);
  test_support::TempDir& dir = server_dir();
  if (graph->db.is_open()) {
    if (!graph->db.close().ok()) return state.SkipWithError("closing the graph failed");
    std::filesystem::rename(graph->dir.path(), dir / "db");
  }
  test_support::ServerInstance server;
  if (!server.Start(dir, {}, kDimension)) return state.SkipWithError("server did not start");
  std::vector<std::string> bodies;
  for (const TextQuery& q : queries) {
    bodies.push_back("{\"query\":\"" + q.text + "\",\"signature\":" + std::to_string(q.signature) + "}");
  }
  size_t i = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const test_support::HttpReply reply = server.Post("/v1/reason/runtime", bodies[i++ % bodies.size()]);
    if (reply.status != 200) return state.SkipWithError("POST /v1/reason/runtime failed");
    bytes += reply.body.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  server.Stop();
}
BENCHMARK(BM_HttpReasonRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine again, over the files the server has just served from, opened
// afresh as the server opened them: separates a reopened store's speed from
// the cost of the HTTP round trip.
void BM_EngineGovernedRunReopened(benchmark::State& state) {
  Graph* graph = shared_graph();
  if (graph == nullptr) return state.SkipWithError("building the graph failed");
  const std::vector<TextQuery> queries = text_queries(*graph);
  const std::filesystem::path served = served_db_path();
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  options.sync_wal = false;
  if (served.empty() || !db.open(served, options).ok()) return state.SkipWithError("reopening the graph failed");
  size_t i = 0;
  for (auto _ : state) {
    const TextQuery& q = queries[i++ % queries.size()];
    ModelWorld world;
    const TamselRuntimeResult result = CompleteTamselRuntime(db, &world)
                                           .reason(server::embed_text(q.text, kDimension), q.signature,
                                                   RuntimeOptions(), kLatestSnapshot);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  (void)db.close();  // after the measurement; nothing to report it to
}
BENCHMARK(BM_EngineGovernedRunReopened)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace velora
