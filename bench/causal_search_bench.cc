// Causal search speed on a synthetic causal graph of 100k nodes: incidents of
// roots, mechanisms, symptoms and impacts joined by cause-to-effect edges,
// with a little cross-incident noise. Queries resemble one incident's
// symptoms. Measured: a search narrowed by signature planes, the same search
// with a zero signature (the cosine scan of every node), and the plane search
// with lattice activation over bond edges.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/causal_graph.h"
#include "storage/db.h"

namespace velora {
namespace {

using namespace bench_graph;

constexpr size_t kQueries = 256;

// One database holding the whole graph, built once per process and option
// set. With `lattice` every node sits on a cell (incident i in row i, node k
// in column k) and neighbouring nodes of an incident share a sigma bond.
std::unique_ptr<Graph> build_graph(bool lattice) {
  auto graph = std::make_unique<Graph>();
  std::mt19937 incident_rng(20240611);
  graph->incidents = make_incidents(incident_rng);
  DBOptions options;
  options.dimension = kDimension;
  options.sync_wal = false;
  options.lattice_retrieval = lattice;
  if (!graph->db.open(graph->dir.path(), options).ok()) return nullptr;

  std::mt19937 rng(777);
  std::uniform_real_distribution<double> confidence(0.6, 0.98);
  std::uniform_int_distribution<uint32_t> other(0, kIncidents - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (uint32_t first = 0; first < kIncidents; first += kIncidentsPerBatch) {
    BatchInput batch;
    for (uint32_t i = first; i < first + kIncidentsPerBatch; ++i) {
      const Incident& incident = graph->incidents[i];
      const uint32_t base = i * kNodesPerIncident;
      for (uint32_t k = 0; k < kNodesPerIncident; ++k) {
        NodeInput node;
        node.content = "incident " + std::to_string(i) + " node " + std::to_string(k);
        node.vector = near(incident.center, rng);
        node.signature = incident.signature;
        node.incident = i;
        node.is_root = k < 2;
        node.is_symptom = k >= 8 && k < 16;
        node.is_impact = k >= 16;
        if (lattice) node.lattice = LatticeCoord{static_cast<int32_t>(k), static_cast<int32_t>(i), 0};
        batch.nodes.push_back(std::move(node));
      }
      auto link = [&](uint32_t from, uint32_t to) {
        EdgeInput edge;
        edge.from = from;
        edge.to = to;
        edge.confidence = confidence(rng);
        const int roll = percent(rng);
        if (roll < 10) edge.origin = EdgeOrigin::inferred;
        else if (roll < 15) edge.origin = EdgeOrigin::hypothetical;
        batch.edges.push_back(std::move(edge));
      };
      for (uint32_t m = 2; m < 8; ++m) link(base + (m % 2), base + m);           // root -> mechanism
      for (uint32_t m = 2; m < 5; ++m) link(base + m, base + m + 3);             // mechanism chain
      for (uint32_t s = 8; s < 16; ++s) link(base + 2 + (s % 6), base + s);      // mechanism -> symptom
      for (uint32_t p = 16; p < 20; ++p) link(base + 8 + 2 * (p - 16), base + p);  // symptom -> impact
      // Noise: an analogical edge from some other incident's symptom.
      EdgeInput noise;
      noise.from = other(rng) * kNodesPerIncident + 8;
      noise.to = base + 16;
      noise.role = EdgeRole::analogical;
      noise.confidence = 0.5;
      // Every node of this batch exists before its edges, so any incident up
      // to the batch's last one may be the source.
      if (noise.from < (first + kIncidentsPerBatch) * kNodesPerIncident) batch.edges.push_back(noise);
      if (lattice) {
        for (uint32_t k = 0; k + 1 < kNodesPerIncident; ++k) {
          EdgeInput bond;
          bond.from = base + k;
          bond.to = base + k + 1;
          bond.role = EdgeRole::supports;
          bond.confidence = 0.5;
          bond.bond_type = BondType::sigma;
          bond.bond_strength = 0.8;
          batch.edges.push_back(std::move(bond));
        }
      }
    }
    BatchResult result;
    if (!graph->db.put_batch(batch, &result).ok()) return nullptr;
  }
  return graph;
}

Graph* shared_graph(bool lattice) {
  static std::unique_ptr<Graph> graphs[2];
  auto& slot = graphs[lattice ? 1 : 0];
  if (slot == nullptr) slot = build_graph(lattice);
  return slot.get();
}

struct Query {
  std::vector<float> vector;
  uint64_t signature = 0;
};

std::vector<Query> make_queries(const Graph& graph) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<uint32_t> pick(0, kIncidents - 1);
  std::vector<Query> queries;
  for (size_t i = 0; i < kQueries; ++i) {
    const Incident& incident = graph.incidents[pick(rng)];
    queries.push_back(Query{near(incident.center, rng), incident.signature});
  }
  return queries;
}

void run(benchmark::State& state, bool lattice, bool use_signature, QueryMode mode) {
  Graph* built = shared_graph(lattice);
  if (built == nullptr) {
    state.SkipWithError("building the graph failed");
    return;
  }
  Graph& graph = *built;
  const std::vector<Query> queries = make_queries(graph);
  size_t i = 0;
  uint64_t answered = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ % kQueries];
    const MemoryBundle bundle =
        graph.db.causal_search(q.vector, use_signature ? q.signature : 0, mode, kLatestSnapshot);
    answered += bundle.abstain ? 0 : 1;
    benchmark::DoNotOptimize(bundle);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(state.iterations());
}

void BM_SignaturePlanes(benchmark::State& state) { run(state, false, true, QueryMode::empirical); }
void BM_SignaturePlanesTheoretical(benchmark::State& state) { run(state, false, true, QueryMode::theoretical); }
void BM_CosineFallback(benchmark::State& state) { run(state, false, false, QueryMode::empirical); }
void BM_LatticeActivation(benchmark::State& state) { run(state, true, true, QueryMode::empirical); }

BENCHMARK(BM_SignaturePlanes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignaturePlanesTheoretical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CosineFallback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatticeActivation)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velora
