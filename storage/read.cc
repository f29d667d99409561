// The point reads and the vector search of VeloraDB: counts, single nodes and
// edges, adjacency lists, metadata lookups and cosine top-k. Every read holds
// the shared lock for its whole duration, answers for one snapshot, touches
// only the in-memory tables and indexes, and returns copies.
#include <algorithm>
#include <shared_mutex>

#include "storage/db_impl.h"
#include "storage/vector_index.h"

namespace velora {

namespace {

// Scores below this are dropped by the snapshot scan. It also removes nodes
// whose vector cannot be compared with the query (cosine gives -1 for those).
constexpr double kScanScoreFloor = -0.5;

// Result order of the snapshot scan: higher score first, equal scores lower
// id first. Both keys compare exactly, so this is a strict total order and
// the answer is the same on every machine, whatever the table layout.
bool ranks_before(const SearchResult& a, const SearchResult& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

// The edges of one adjacency list that are visible at `snapshot`, by id.
std::vector<Edge> visible_adjacent_edges(const VeloraDB::Impl& db,
                                         const IdPostings& adjacency, uint32_t node, uint64_t snapshot) {
  std::vector<Edge> result;
  if (!db.node_visible(node, snapshot)) return result;
  const std::span<const uint32_t> list = adjacency.find(node);
  result.reserve(list.size());
  for (uint32_t edge_id : list) {
    if (edge_id < db.edges.size() && visible_edge(db.edges[edge_id], db.nodes, snapshot)) {
      result.push_back(db.edges[edge_id]);
    }
  }
  std::sort(result.begin(), result.end(), [](const Edge& a, const Edge& b) { return a.id < b.id; });
  // Lists are append-only and never de-duplicated; an id listed twice must
  // still come back once.
  result.erase(std::unique(result.begin(), result.end(), [](const Edge& a, const Edge& b) { return a.id == b.id; }),
               result.end());
  return result;
}

}  // namespace

uint64_t VeloraDB::node_count(uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  // The live counter describes the current snapshot; only history scans.
  if (snapshot == kLatestSnapshot || snapshot + 1 == db.next_version) return db.live_node_count;
  uint64_t count = 0;
  for (const NodeRow& node : db.nodes) {
    if (visible_at(node.created_version, node.deleted_version, snapshot)) ++count;
  }
  return count;
}

uint64_t VeloraDB::edge_count(uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  if (snapshot == kLatestSnapshot || snapshot + 1 == db.next_version) return db.live_edge_count;
  uint64_t count = 0;
  for (const Edge& edge : db.edges) {
    if (visible_edge(edge, db.nodes, snapshot)) ++count;
  }
  return count;
}

std::optional<Node> VeloraDB::get_node(uint32_t id, uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  if (!db.node_visible(id, db.resolve_snapshot(snapshot))) return std::nullopt;
  return db.nodes[id].to_node();
}

bool VeloraDB::node_exists(uint32_t id, uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  return db.node_visible(id, db.resolve_snapshot(snapshot));
}

std::optional<Edge> VeloraDB::get_edge(uint32_t id, uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  if (id >= db.edges.size() || !visible_edge(db.edges[id], db.nodes, db.resolve_snapshot(snapshot))) {
    return std::nullopt;
  }
  return db.edges[id];
}

std::vector<Edge> VeloraDB::outgoing_edges(uint32_t node, uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  return visible_adjacent_edges(db, db.outgoing, node, db.resolve_snapshot(snapshot));
}

std::vector<Edge> VeloraDB::incoming_edges(uint32_t node, uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  return visible_adjacent_edges(db, db.incoming, node, db.resolve_snapshot(snapshot));
}

std::vector<uint32_t> VeloraDB::metadata_search(const std::string& key, const std::string& value,
                                                uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  const uint64_t at = db.resolve_snapshot(snapshot);
  // The posting key joins key and value unescaped, so one posting list can
  // hold nodes of another pair that joins to the same text; the verified
  // lookup keeps only nodes that carry exactly key=value.
  std::vector<uint32_t> ids = db.metadata_postings_verified(key, value);
  std::erase_if(ids, [&db, at](uint32_t id) { return !db.node_visible(id, at); });
  return ids;
}

std::vector<SearchResult> VeloraDB::vector_search(const std::vector<float>& query, size_t k,
                                                  uint64_t snapshot) const {
  std::shared_lock lock(impl_->mutex);
  const Impl& db = *impl_;
  if (k == 0 || !db.vector_valid(query, nullptr)) return {};

  const uint64_t current = db.current_snapshot();
  uint64_t at = snapshot;
  if (snapshot == kLatestSnapshot || snapshot == current) {
    // The index holds exactly the nodes live at the current snapshot.
    if (db.index != nullptr) return db.index->search(query, k);
    at = current;
  }

  std::vector<SearchResult> kept;
  for (size_t position = 0; position < db.nodes.size(); ++position) {
    const NodeRow& node = db.nodes[position];
    if (!visible_at(node.created_version, node.deleted_version, at)) continue;
    const double score = cosine(query, node.vector());
    if (score >= kScanScoreFloor) kept.push_back(SearchResult{static_cast<uint32_t>(position), score});
  }
  const size_t count = std::min(k, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end(), ranks_before);
  kept.resize(count);
  return kept;
}

}  // namespace velora
