// Speed of one complete governed run on a synthetic causal graph of 100k
// nodes and 300k edges: incidents of roots, mechanisms, symptoms and impacts
// joined by cause-to-effect edges (most sourced from one of a few evidence
// families, some unsourced, inferred, hypothetical or contradicting), with
// cross-incident edges that let walks wander. Queries resemble one
// incident's symptoms. Each run gets a fresh model world, as a server
// request does. Measured: a run with the default options, and a run that
// spends all three recovery rounds (a shallow first search that the rounds
// deepen or widen, with DWM reopening allowed; only queries whose runs take
// all three rounds are timed, chosen before timing starts).
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/model_world.h"
#include "runtime/tamsel_runtime.h"
#include "bench/causal_graph.h"
#include "storage/db.h"

namespace velora {
namespace {

using namespace bench_graph;

constexpr size_t kQueries = 64;

Graph* shared_graph() {
  static std::unique_ptr<Graph> graph = build_graph(GraphShape{20250302, true});
  return graph.get();
}

// Queries whose runs under `options` re-expand `rounds` times; a stable
// first stage asks for no round at all.
std::vector<Query> queries_taking(const Graph& graph, const RuntimeOptions& options,
                                  uint32_t rounds) {
  std::vector<Query> kept;
  for (const Query& q : make_queries(graph, 4 * kQueries)) {
    const TamselRuntimeResult result = CompleteTamselRuntime(graph.db, nullptr)
                                           .reason(q.vector, q.signature, options, kLatestSnapshot);
    if (result.receipt.expansion_rounds == rounds) kept.push_back(q);
    if (kept.size() == kQueries / 2) break;
  }
  return kept;
}

RuntimeOptions three_rounds() {
  RuntimeOptions options;
  options.max_recursive_cycles = 3;
  options.enable_dwm_reopen = true;
  // Shallow at first, so that every depth repair reaches new frontier.
  options.dialectic.max_hops = 2;
  return options;
}

void BM_GovernedRun(benchmark::State& state, const RuntimeOptions& options, bool all_rounds) {
  Graph* graph = shared_graph();
  if (graph == nullptr || graph->db.edge_count() != uint64_t{kIncidents} * kEdgesPerIncident) {
    state.SkipWithError("building the graph failed");
    return;
  }
  const std::vector<Query> queries =
      all_rounds ? queries_taking(*graph, options, options.max_recursive_cycles)
                 : make_queries(*graph, kQueries);
  if (queries.empty()) {
    state.SkipWithError("no query takes every recovery round");
    return;
  }
  size_t i = 0;
  uint64_t answered = 0;
  uint64_t rounds = 0;
  uint64_t events = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ % queries.size()];
    ModelWorld world;
    const TamselRuntimeResult result = CompleteTamselRuntime(graph->db, &world)
                                           .reason(q.vector, q.signature, options, kLatestSnapshot);
    answered += result.final_convergence.has_answer ? 1 : 0;
    rounds += result.receipt.expansion_rounds;
    events += result.receipt.events.size();
    benchmark::DoNotOptimize(result);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["answered"] = static_cast<double>(answered) / runs;
  state.counters["rounds"] = static_cast<double>(rounds) / runs;
  state.counters["events"] = static_cast<double>(events) / runs;
}

BENCHMARK_CAPTURE(BM_GovernedRun, default_options, RuntimeOptions(), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GovernedRun, three_recovery_rounds, three_rounds(), true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
