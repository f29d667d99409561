// Bounding of the retrieval options and the ranking of causal roots, shared
// by evidence expansion and the dialectic engine.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "reasoning/dialectic.h"
#include "reasoning/dialectic_internal.h"

namespace velora {

namespace {

// 0 becomes 1 and values above `most` become `most`.
template <typename T>
T bound_limit(T value, T most) {
  return std::clamp<T>(value, 1, most);
}

// Values below 0 become 0 and values above 1 become 1. NaN is out of range
// like any other unusable value and becomes 0, so that a threshold can never
// silently turn every comparison false.
double bound_unit(double value) {
  if (!(value >= 0.0)) return 0.0;
  if (value > 1.0) return 1.0;
  return value;
}

constexpr size_t kMostSeedNodes = 16;

}  // namespace

DialecticOptions bounded_options(DialecticOptions options) {
  options.semantic_candidates = bound_limit<uint64_t>(options.semantic_candidates, 64);
  options.max_hops = bound_limit<uint32_t>(options.max_hops, 16);
  options.max_paths = bound_limit<uint64_t>(options.max_paths, 256);
  options.max_paths_per_root = bound_limit<uint64_t>(options.max_paths_per_root, 64);
  options.max_visited_states = bound_limit<uint64_t>(options.max_visited_states, 200000);
  options.max_selected_paths = bound_limit<uint64_t>(options.max_selected_paths, 16);
  // 0 rounds is a valid choice: no re-expansion at all.
  options.max_opposition_rounds = std::min<uint32_t>(options.max_opposition_rounds, 2);
  options.minimum_confidence = bound_unit(options.minimum_confidence);
  options.reexpansion_threshold = bound_unit(options.reexpansion_threshold);

  std::vector<uint32_t>& seeds = options.seed_nodes;
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  if (seeds.size() > kMostSeedNodes) seeds.resize(kMostSeedNodes);

  // `mode` passes unchanged even when it names no mode; such a value simply
  // admits no edge. `as_of` is parsed and judged by the expansion.
  return options;
}

bool root_ranks_ahead(const RootBundle& a, const RootBundle& b) {
  if (std::fabs(a.confidence - b.confidence) > kRankingTieTolerance) {
    return a.confidence > b.confidence;
  }
  return a.root_node < b.root_node;
}

void rank_roots(std::vector<RootBundle>* roots) {
  insertion_rank(roots, root_ranks_ahead);
}

}  // namespace velora
