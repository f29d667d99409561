// The lattice quality report: one pass over node ids (neighbour similarity
// and shared validity periods) and one over edge ids (edges between nearby
// cells).
#include "server/lattice_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "server/http_text.h"
#include "server/json_writer.h"
#include "server/text_embedding.h"
#include "storage/db.h"

namespace velora::server {
namespace {

// Hex distance within a layer, in 64 bits so that far cells cannot overflow.
int64_t hex_distance(const LatticeCoord& a, const LatticeCoord& b) {
  const int64_t dq = static_cast<int64_t>(a.q) - b.q;
  const int64_t dr = static_cast<int64_t>(a.r) - b.r;
  return std::max({std::llabs(dq), std::llabs(dr), std::llabs(dq + dr)});
}

double ratio(double numerator, uint64_t denominator) {
  return denominator == 0 ? 0.0 : numerator / static_cast<double>(denominator);
}

struct NodeMeasures {
  uint64_t nodes = 0;
  uint64_t neighbor_pairs = 0;
  double similarity_sum = 0.0;
  uint64_t dated_pairs = 0;
  uint64_t matching_pairs = 0;
};

NodeMeasures measure_nodes(const VeloraDB& db) {
  NodeMeasures m;
  // Deleted nodes leave gaps anywhere in the id range, so the scan covers
  // every id handed out rather than stopping at a run of missing ones.
  const uint32_t end = db.next_node_id();
  for (uint32_t i = 0; i < end; ++i) {
    const std::optional<Node> node = db.get_node(i);
    if (!node) continue;
    ++m.nodes;
    for (const uint32_t j : db.lattice_neighbors(i, 1)) {
      if (j <= i) continue;  // each unordered pair once
      const std::optional<Node> other = db.get_node(j);
      if (!other) continue;
      ++m.neighbor_pairs;
      m.similarity_sum += cosine_vec(node->vector, other->vector);
      const auto from_a = node->metadata.find("valid_from");
      const auto from_b = other->metadata.find("valid_from");
      if (from_a == node->metadata.end() || from_b == other->metadata.end()) continue;
      ++m.dated_pairs;
      // Same year and month; a shorter value is compared whole.
      if (from_a->second.substr(0, 7) == from_b->second.substr(0, 7)) ++m.matching_pairs;
    }
  }
  return m;
}

struct EdgeMeasures {
  uint64_t placed = 0;
  uint64_t local = 0;
};

EdgeMeasures measure_edges(const VeloraDB& db) {
  EdgeMeasures m;
  const uint32_t end = db.next_edge_id();
  for (uint32_t i = 0; i < end; ++i) {
    const std::optional<Edge> edge = db.get_edge(i);
    if (!edge) continue;
    const std::optional<Node> from = db.get_node(edge->from);
    const std::optional<Node> to = db.get_node(edge->to);
    if (!from || !to || !from->lattice || !to->lattice) continue;
    ++m.placed;
    if (from->lattice->layer == to->lattice->layer && hex_distance(*from->lattice, *to->lattice) <= 2) ++m.local;
  }
  return m;
}

}  // namespace

std::string lattice_quality_json(const VeloraDB& db) {
  const NodeMeasures nodes = measure_nodes(db);
  const EdgeMeasures edges = measure_edges(db);
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.member_unsigned("node_count", nodes.nodes);
  w.member_unsigned("neighbor_pairs", nodes.neighbor_pairs);
  w.key("local_coherence");
  w.bare_double(ratio(nodes.similarity_sum, nodes.neighbor_pairs));
  w.key("causal_locality");
  w.bare_double(ratio(static_cast<double>(edges.local), edges.placed));
  w.key("temporal_consistency");
  w.bare_double(ratio(static_cast<double>(nodes.matching_pairs), nodes.dated_pairs));
  w.member_string("mathematical_claim", "hex distance is optimized as a proxy for semantic-causal-temporal locality");
  w.end_object();
  return out;
}

}  // namespace velora::server
