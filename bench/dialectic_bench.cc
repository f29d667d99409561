// Dialectic reasoning speed on a synthetic causal graph of 100k nodes and
// 300k edges: incidents of roots, mechanisms, symptoms and impacts joined by
// cause-to-effect edges (some unsourced, inferred, hypothetical or
// contradicting), with cross-incident edges that let walks wander. Queries
// resemble one incident's symptoms. Measured: a whole dialectic run with the
// default options and with every limit at its widest, and the evidence
// expansion alone at the widest limits.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/causal_graph.h"
#include "reasoning/dialectic.h"
#include "storage/db.h"

namespace velora {
namespace {

using namespace bench_graph;

constexpr size_t kQueries = 64;

Graph* shared_graph() {
  static std::unique_ptr<Graph> graph = build_graph(GraphShape{});
  return graph.get();
}

DialecticOptions widest_options() {
  DialecticOptions options;
  options.semantic_candidates = 64;
  options.max_hops = 16;
  options.max_paths = 256;
  options.max_paths_per_root = 64;
  options.max_visited_states = 200000;
  options.max_selected_paths = 16;
  options.max_opposition_rounds = 2;
  return options;
}

void BM_Reason(benchmark::State& state, const DialecticOptions& options) {
  Graph* graph = shared_graph();
  if (graph == nullptr || graph->db.edge_count() != uint64_t{kIncidents} * kEdgesPerIncident) {
    state.SkipWithError("building the graph failed");
    return;
  }
  const std::vector<Query> queries = make_queries(*graph, kQueries);
  const DialecticEngine engine(graph->db);
  size_t i = 0;
  uint64_t answered = 0;
  uint64_t rounds = 0;
  uint64_t visited = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ % kQueries];
    const DialecticResult result = engine.reason(q.vector, q.signature, options, kLatestSnapshot);
    answered += result.synthesis.has_answer ? 1 : 0;
    rounds += result.rounds;
    visited += result.initial_bundle.visited_states + result.reopened_bundle.visited_states;
    benchmark::DoNotOptimize(result);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["answered"] = static_cast<double>(answered) / runs;
  state.counters["rounds"] = static_cast<double>(rounds) / runs;
  state.counters["visited"] = static_cast<double>(visited) / runs;
}

void BM_Expand(benchmark::State& state, const DialecticOptions& options) {
  Graph* graph = shared_graph();
  if (graph == nullptr) {
    state.SkipWithError("building the graph failed");
    return;
  }
  const std::vector<Query> queries = make_queries(*graph, kQueries);
  const VeloraEvidenceExpander expander(graph->db);
  size_t i = 0;
  uint64_t paths = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ % kQueries];
    const BundleSet bundle = expander.expand(q.vector, q.signature, options, kLatestSnapshot);
    for (const RootBundle& root : bundle.roots) paths += root.paths.size();
    benchmark::DoNotOptimize(bundle);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["paths"] = static_cast<double>(paths) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_Reason, default_options, DialecticOptions{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reason, widest_bounds, widest_options())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, widest_bounds, widest_options())->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
