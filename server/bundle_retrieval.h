// Bundle retrieval: what follows from one node. Starting at an anchor, the
// walk follows outgoing edges breadth first up to a hop limit, keeps only
// edges and nodes valid at a given instant whose origin the mode admits, and
// gathers for every node it reaches every path that reached it, the path's
// confidence, and the contradiction edges touching those paths.
//
// Adjacency comes from the store's edge lists, so every edge is reachable
// however the id space is spread; one request's work is bounded by a budget
// of edge visits and recorded paths, and a cut walk says so in its warnings.
// Reads the latest version only and never writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/db.h"

namespace velora::server {

// Whether the metadata's validity window ("valid_from", "valid_until") holds
// `as_of`. A window that does not parse, or runs backwards, is never valid;
// an empty `as_of` admits every other window; an `as_of` that is not RFC 3339
// admits nothing.
bool metadata_valid_at(const Metadata& metadata, const std::string& as_of);

// The edge's own metadata and that of each endpoint still visible are valid at
// `as_of` (an endpoint that is gone does not count against the edge).
bool edge_valid_at(const VeloraDB& db, const Edge& edge, const std::string& as_of);

// Whether the walk may follow an edge of `origin` in `mode` (compared in ASCII
// lower case): "empirical" observed and discovered only; "exploratory" and
// "theoretical" all; anything else all but hypothetical.
bool mode_admits_origin(const std::string& mode, EdgeOrigin origin);

struct BundleBudget {
  uint64_t max_edge_visits = 2000000;  // edges looked at, walk and contradiction checks together
  uint64_t max_paths = 200000;         // paths recorded over all targets
};

// The warnings a cut walk carries.
inline constexpr const char* kEdgeBudgetWarning = "edge_visit_budget_exhausted";
inline constexpr const char* kPathBudgetWarning = "path_budget_exhausted";

struct BundlePath {
  std::vector<uint32_t> nodes;  // anchor first
  std::vector<uint32_t> edges;  // walk order; one fewer than nodes
  double confidence = 1.0;      // product of the edge confidences
  bool contains_contradiction = false;
  bool contains_hypothetical = false;
};

struct BundleTarget {
  uint32_t target = 0;
  std::vector<BundlePath> paths;  // in the order they were made
  std::vector<Edge> attached_contradictions;  // ascending edge id
};

struct BundleWalk {
  bool anchor_usable = false;  // false: anchor not visible or not valid at as_of
  std::vector<BundleTarget> targets;  // ascending target id
  std::vector<std::string> warnings;
};

// The walk itself. `max_hops` is used as given (the routes bound it to 1..8).
BundleWalk walk_bundle(const VeloraDB& db, uint32_t anchor, uint32_t max_hops, const std::string& mode,
                       const std::string& as_of, const BundleBudget& budget = BundleBudget());

// The walk as the JSON answer of the retrieval routes: anchor, mode (as
// given, "balanced" when empty), as_of, max_hops and the targets in ascending
// id, each with its paths and attached contradictions; a "warnings" array
// follows only when the budget cut the walk. An unusable anchor gives the
// short answer with the one warning "anchor_not_found_or_not_temporally_valid".
std::string build_bundle_json(const VeloraDB& db, uint32_t anchor, uint32_t max_hops, const std::string& mode,
                              const std::string& as_of, const BundleBudget& budget = BundleBudget());

}  // namespace velora::server
