// The lattice quality report: how well the hexagonal lattice keeps related
// nodes together (similar vectors in neighbouring cells, edges between
// nearby cells, neighbours sharing a validity period).
#pragma once

#include <string>

namespace velora {
class VeloraDB;
}  // namespace velora

namespace velora::server {

// One compact JSON object: "node_count", "neighbor_pairs",
// "local_coherence", "causal_locality", "temporal_consistency" and the fixed
// "mathematical_claim". Reads the latest committed version with one store
// call at a time and pins no snapshot, so writes committed meanwhile may be
// counted in part. Every node and edge id handed out so far is visited.
std::string lattice_quality_json(const VeloraDB& db);

}  // namespace velora::server
