// The scoring of semantic placement, apart from the reads that feed it, so
// that its thresholds can be checked with exact numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "storage/db.h"

namespace velora::server::placement_internal {

// One related node that may pull the new node towards its own cell.
struct Anchor {
  uint32_t node = 0;
  LatticeCoord cell;
  double semantic = 0.0;  // cosine of the two vectors, -1..1
  double causal = 0.0;    // metadata agreement, 0..1
  double temporal = 0.0;  // validity overlap: 0, 0.4, 0.6 or 1
};

// 0.65 semantic + 0.25 causal + 0.1 temporal; a node is an anchor above 0.05.
double anchor_score(const Anchor& anchor);
inline constexpr double kAnchorThreshold = 0.05;

// The best free cell within three steps of the anchors (at most the 24
// highest-scoring take part), when its score is above 0.02. `anchors` must
// already hold only nodes scoring above the anchor threshold.
std::optional<LatticeCoord> best_anchor_cell(std::vector<Anchor> anchors,
                                             const std::function<bool(const LatticeCoord&)>& taken);

}  // namespace velora::server::placement_internal
