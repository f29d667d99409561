// Semantic-causal-temporal placement: a free cell near the most related nodes.
//
// Related nodes (by vector and by a few shared metadata keys) become anchors
// when their similarity, metadata agreement and validity overlap score above
// 0.05. Every free cell within three steps of an anchor is scored by the
// anchors around it, nearer anchors counting more and crowds of anchors
// costing a little; the best cell wins when it scores above 0.02. Coordinates
// are added and compared in 64 bits, so cells far out cannot overflow.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/node_placement.h"
#include "server/node_placement_internal.h"
#include "server/text_embedding.h"

namespace velora::server {

namespace placement_internal {

namespace {

constexpr size_t kMaxAnchors = 24;
constexpr int64_t kCellRadius = 3;
constexpr int64_t kInfluenceRadius = 4;
constexpr size_t kCrowd = 6;
constexpr double kCellThreshold = 0.02;

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

int64_t hex_distance(int64_t q1, int64_t r1, int64_t q2, int64_t r2) {
  return std::max({abs64(q1 - q2), abs64(r1 - r2), abs64((q1 + r1) - (q2 + r2))});
}

bool fits_int32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

double anchor_score(const Anchor& anchor) {
  return 0.65 * anchor.semantic + 0.25 * anchor.causal + 0.1 * anchor.temporal;
}

std::optional<LatticeCoord> best_anchor_cell(std::vector<Anchor> anchors,
                                             const std::function<bool(const LatticeCoord&)>& taken) {
  std::stable_sort(anchors.begin(), anchors.end(),
                   [](const Anchor& a, const Anchor& b) { return anchor_score(a) > anchor_score(b); });
  if (anchors.size() > kMaxAnchors) anchors.resize(kMaxAnchors);

  double best = -1e9;
  std::optional<LatticeCoord> best_cell;
  for (const Anchor& source : anchors) {
    for (int64_t dq = -kCellRadius; dq <= kCellRadius; ++dq) {
      for (int64_t dr = -kCellRadius; dr <= kCellRadius; ++dr) {
        if (std::max({abs64(dq), abs64(dr), abs64(dq + dr)}) > kCellRadius) continue;
        const int64_t q = int64_t{source.cell.q} + dq;
        const int64_t r = int64_t{source.cell.r} + dr;
        if (!fits_int32(q) || !fits_int32(r)) continue;
        const LatticeCoord cell{static_cast<int32_t>(q), static_cast<int32_t>(r), source.cell.layer};
        if (taken(cell)) continue;
        double score = 0.0;
        size_t contributing = 0;
        for (const Anchor& a : anchors) {
          if (a.cell.layer != cell.layer) continue;
          const int64_t d = hex_distance(a.cell.q, a.cell.r, q, r);
          if (d > kInfluenceRadius) continue;
          score += (0.45 * a.semantic + 0.25 * a.causal + 0.15 * a.temporal) * (1.0 / static_cast<double>(d + 1));
          ++contributing;
        }
        if (contributing > kCrowd) score -= 0.025 * static_cast<double>(contributing - kCrowd);
        // Equal scores never replace: the first cell to reach the best wins.
        if (score > best) {
          best = score;
          best_cell = cell;
        }
      }
    }
  }
  if (best_cell && best > kCellThreshold) return best_cell;
  return std::nullopt;
}

}  // namespace placement_internal

namespace {

constexpr size_t kVectorCandidates = 32;
constexpr size_t kMetadataCandidatesPerKey = 16;

// Share of the new node's keys (outside the placement and validity keys)
// that the candidate carries with the same value.
double metadata_agreement(const std::map<std::string, std::string>& mine, const Metadata& theirs) {
  size_t shared = 0, agree = 0;
  for (const auto& [key, value] : mine) {
    if (key == "placement_policy" || key == "valid_from" || key == "valid_until") continue;
    const auto other = theirs.find(key);
    if (other == theirs.end()) continue;
    ++shared;
    if (other->second == value) ++agree;
  }
  return shared == 0 ? 0.0 : static_cast<double>(agree) / static_cast<double>(shared);
}

// Same year and month: the first seven bytes of an RFC 3339 time.
bool same_month(const std::map<std::string, std::string>& mine, const Metadata& theirs, const std::string& key) {
  const auto a = mine.find(key);
  const auto b = theirs.find(key);
  if (a == mine.end() || b == theirs.end()) return false;
  if (a->second.size() < 7 || b->second.size() < 7) return false;
  return a->second.compare(0, 7, b->second, 0, 7) == 0;
}

double validity_overlap(const std::map<std::string, std::string>& mine, const Metadata& theirs) {
  double temporal = 0.0;
  if (same_month(mine, theirs, "valid_from")) temporal = 0.6;
  if (same_month(mine, theirs, "valid_until")) temporal += 0.4;
  return temporal;
}

}  // namespace

std::optional<LatticeCoord> choose_semantic_causal_temporal_cell(const VeloraDB& db, std::string_view /*text*/,
                                                                 const std::vector<float>& vector,
                                                                 const std::map<std::string, std::string>& metadata,
                                                                 std::atomic<uint32_t>& cursor, uint64_t capacity) {
  using placement_internal::Anchor;
  // An ordered set: anchors of equal score then come in id order.
  std::set<uint32_t> candidates;
  for (const SearchResult& hit : db.vector_search(vector, kVectorCandidates)) candidates.insert(hit.id);
  for (const char* key : {"account", "service", "incident", "repo", "source"}) {
    const auto entry = metadata.find(key);
    if (entry == metadata.end()) continue;
    const std::vector<uint32_t> ids = db.metadata_search(key, entry->second);
    const size_t take = std::min(ids.size(), kMetadataCandidatesPerKey);
    candidates.insert(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(take));
  }

  std::vector<Anchor> anchors;
  for (const uint32_t id : candidates) {
    const std::optional<Node> node = db.get_node(id);
    if (!node || !node->lattice) continue;
    Anchor anchor;
    anchor.node = id;
    anchor.cell = *node->lattice;
    anchor.semantic = cosine_vec(vector, node->vector);
    anchor.causal = metadata_agreement(metadata, node->metadata);
    anchor.temporal = validity_overlap(metadata, node->metadata);
    if (placement_internal::anchor_score(anchor) > placement_internal::kAnchorThreshold) anchors.push_back(anchor);
  }
  if (!anchors.empty()) {
    // Every live node's cell counts as taken, not only those seen around the
    // candidates: a cell held by an unrelated node would only make the write
    // fail and move on along the spiral. A cell off a bounded lattice is as
    // good as taken: the store would refuse it.
    const auto taken = [&db, capacity](const LatticeCoord& cell) {
      return !on_lattice(cell, capacity) || db.node_at_cell(cell).has_value();
    };
    if (const auto cell = placement_internal::best_anchor_cell(std::move(anchors), taken)) return *cell;
  }
  return next_free_spiral_cell(db, cursor, capacity);
}

}  // namespace velora::server
