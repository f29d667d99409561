// A synthetic causal graph for the reasoning benchmarks: 100k nodes in 5,000
// incidents of roots, mechanisms, symptoms and impacts joined by
// cause-to-effect edges (some unsourced, inferred, hypothetical or
// contradicting), with cross-incident edges that let walks wander, 300k edges
// in all; and queries that resemble one incident's symptoms.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/db.h"
#include "tests/temp_dir.h"

namespace velora::bench_graph {

constexpr uint32_t kDimension = 32;
constexpr uint32_t kIncidents = 5000;
constexpr uint32_t kNodesPerIncident = 20;  // 2 roots, 6 mechanisms, 8 symptoms, 4 impacts
constexpr uint32_t kEdgesPerIncident = 60;
constexpr uint32_t kIncidentsPerBatch = 250;
constexpr float kSpread = 0.3f;

struct Incident {
  std::vector<float> center;
  uint64_t signature = 0;
};

inline std::vector<float> near(const std::vector<float>& center, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, kSpread);
  std::vector<float> v(center);
  for (float& x : v) x += noise(rng);
  return v;
}

struct Graph {
  test_support::TempDir dir;
  VeloraDB db;
  std::vector<Incident> incidents;
};

// How a graph differs between benchmarks: its random seed, and whether most
// edges carry one of four evidence families (else 70% carry a plain source).
struct GraphShape {
  uint32_t seed = 20240917;
  bool evidence_families = false;
};

// Incident centres (normal, kDimension wide) and signatures (at least three
// planes each), drawn from `rng`.
inline std::vector<Incident> make_incidents(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> bit(0, 63);
  std::vector<Incident> incidents(kIncidents);
  for (Incident& incident : incidents) {
    incident.center.resize(kDimension);
    for (float& x : incident.center) x = normal(rng);
    while (std::popcount(incident.signature) < 3) incident.signature |= uint64_t{1} << bit(rng);
  }
  return incidents;
}

inline std::unique_ptr<Graph> build_graph(const GraphShape& shape) {
  auto graph = std::make_unique<Graph>();
  DBOptions options;
  options.dimension = kDimension;
  options.sync_wal = false;
  if (!graph->db.open(graph->dir.path(), options).ok()) return nullptr;

  std::mt19937 rng(shape.seed);
  graph->incidents = make_incidents(rng);

  std::uniform_real_distribution<double> confidence(0.55, 0.98);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<uint32_t> position(0, kNodesPerIncident - 1);
  std::uniform_int_distribution<int> family(0, 3);
  for (uint32_t first = 0; first < kIncidents; first += kIncidentsPerBatch) {
    BatchInput batch;
    const uint32_t last = first + kIncidentsPerBatch;  // exclusive
    std::uniform_int_distribution<uint32_t> earlier(0, last - 1);
    for (uint32_t i = first; i < last; ++i) {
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
        batch.nodes.push_back(std::move(node));
      }
      const size_t edges_before = batch.edges.size();
      auto link = [&](uint32_t from, uint32_t to) {
        EdgeInput edge;
        edge.from = from;
        edge.to = to;
        edge.confidence = confidence(rng);
        const int roll = percent(rng);
        if (roll < 8) {
          edge.origin = EdgeOrigin::inferred;
          if (roll < 4) edge.metadata["derived_from"] = "model-" + std::to_string(i);
        } else if (roll < 12) {
          edge.origin = EdgeOrigin::hypothetical;
        } else if (roll < 15) {
          edge.role = EdgeRole::contradicts;
        }
        if (shape.evidence_families) {
          if (percent(rng) < 80) {
            const int f = family(rng);
            edge.metadata["source_id"] = "report-" + std::to_string(i) + "-" + std::to_string(f);
            edge.metadata["evidence_family_id"] = "family-" + std::to_string(f);
          }
        } else if (percent(rng) < 70) {
          edge.metadata["source_id"] = "report-" + std::to_string(i);
        }
        batch.edges.push_back(std::move(edge));
      };
      for (uint32_t m = 2; m < 8; ++m) {  // both roots -> every mechanism
        link(base + 0, base + m);
        link(base + 1, base + m);
      }
      for (uint32_t m = 3; m < 8; ++m) link(base + m - 1, base + m);  // mechanism chain
      for (uint32_t s = 8; s < 16; ++s) {                            // mechanisms -> symptom
        for (uint32_t j = 0; j < 3; ++j) link(base + 2 + (s + j) % 6, base + s);
      }
      for (uint32_t p = 16; p < 20; ++p) {  // symptoms -> impact
        for (uint32_t j = 0; j < 3; ++j) link(base + 8 + (2 * p + j) % 8, base + p);
      }
      // Cross-incident edges up to the incident's share, from any node that
      // already exists or is in this batch.
      while (batch.edges.size() - edges_before < kEdgesPerIncident) {
        link(earlier(rng) * kNodesPerIncident + position(rng), base + 2 + position(rng) % 18);
      }
    }
    BatchResult result;
    if (!graph->db.put_batch(batch, &result).ok()) return nullptr;
  }
  return graph;
}

struct Query {
  std::vector<float> vector;
  uint64_t signature = 0;
};

inline std::vector<Query> make_queries(const Graph& graph, size_t count) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<uint32_t> pick(0, kIncidents - 1);
  std::vector<Query> queries;
  for (size_t i = 0; i < count; ++i) {
    const Incident& incident = graph.incidents[pick(rng)];
    queries.push_back(Query{near(incident.center, rng), incident.signature});
  }
  return queries;
}

}  // namespace velora::bench_graph
