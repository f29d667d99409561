// The in-memory node and edge tables and the secondary indexes around them
// (see tables.h): the apply operations the write paths call after a commit,
// the slot growth replay uses, and the full index rebuild that open runs
// after replay.
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <unordered_set>

#include "storage/tables.h"

#include "storage/db_impl.h"
#include "storage/parallel.h"
#include "storage/platform_posix.h"

namespace velora {

namespace {

constexpr uint64_t kPlaceholderVersion = std::numeric_limits<uint64_t>::max();
constexpr char kMetadataKeySeparator = '\x1F';
constexpr const char* kRelationKeyMetadata = "velora_relation_key";

bool is_placeholder(uint64_t created_version) { return created_version == kPlaceholderVersion; }

void join_posting_key(std::string_view key, std::string_view value, std::string* joined) {
  joined->clear();
  joined->reserve(key.size() + 1 + value.size());
  joined->append(key);
  joined->push_back(kMetadataKeySeparator);
  joined->append(value);
}

std::string metadata_posting_key(const std::string& key, const std::string& value) {
  std::string joined;
  join_posting_key(key, value, &joined);
  return joined;
}

// Appends the node's id to the posting of each of its metadata pairs. The
// joined key is built in `scratch`, so a posting that exists already costs
// no allocation.
void add_metadata_postings(std::unordered_map<std::string, std::vector<uint32_t>>* index, const NodeRow& node,
                           std::string* scratch) {
  for (const auto& [key, value] : node.metadata()) {
    join_posting_key(key, value, scratch);
    auto posting = index->find(*scratch);
    if (posting == index->end()) posting = index->emplace(*scratch, std::vector<uint32_t>()).first;
    posting->second.push_back(node.id);
  }
}

// The signature postings of every stored node at once: (signature, id)
// pairs sorted, so each list is made at its final size, ids ascending.
void build_signature_index(const std::vector<NodeRow>& nodes,
                           std::unordered_map<uint64_t, std::vector<uint32_t>>* index) {
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  pairs.reserve(nodes.size());
  for (size_t position = 0; position < nodes.size(); ++position) {
    if (is_placeholder(nodes[position].created_version)) continue;
    pairs.emplace_back(nodes[position].signature, static_cast<uint32_t>(position));
  }
  std::sort(pairs.begin(), pairs.end());
  size_t distinct = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || pairs[i].first != pairs[i - 1].first) ++distinct;
  }
  index->reserve(distinct);
  for (size_t begin = 0; begin < pairs.size();) {
    size_t end = begin + 1;
    while (end < pairs.size() && pairs[end].first == pairs[begin].first) ++end;
    std::vector<uint32_t>& posting = (*index)[pairs[begin].first];
    posting.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) posting.push_back(pairs[i].second);
    begin = end;
  }
}

// The vector index refers to the vectors in `nodes`. Growing the table moves
// its rows; only a move that cannot throw keeps each vector's elements where
// they are (a copy would leave the index pointing at freed memory).
static_assert(std::is_nothrow_move_constructible_v<NodeRow>);

// Raises `next` so that it lies past `version`; saturates instead of wrapping.
void raise_past(uint64_t* next, uint64_t version) {
  const uint64_t past = version == kPlaceholderVersion ? version : version + 1;
  *next = std::max(*next, past);
}

// Below this many rows a rebuild takes less time than starting threads.
constexpr size_t kParallelRebuildRows = 1024;

}  // namespace

bool visible_edge(const Edge& edge, const std::vector<NodeRow>& nodes, uint64_t snapshot) {
  if (!visible_at(edge.created_version, edge.deleted_version, snapshot)) return false;
  if (edge.from >= nodes.size() || edge.to >= nodes.size()) return false;
  const NodeRow& from = nodes[edge.from];
  const NodeRow& to = nodes[edge.to];
  return visible_at(from.created_version, from.deleted_version, snapshot) &&
         visible_at(to.created_version, to.deleted_version, snapshot);
}

size_t Tables::LatticeCoordHash::operator()(const LatticeCoord& c) const {
  // Byte order is fixed (least significant first) so the hash is the same on
  // every machine, not only on little-endian ones.
  unsigned char bytes[12];
  const int32_t fields[3] = {c.q, c.r, c.layer};
  for (int f = 0; f < 3; ++f) {
    const auto bits = static_cast<uint32_t>(fields[f]);
    for (int b = 0; b < 4; ++b) bytes[f * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return static_cast<size_t>(fnv1a64(bytes, sizeof(bytes), kFnv1a64Start));
}

bool VeloraDB::Impl::vector_valid(std::span<const float> vector, std::string* message) const {
  const uint32_t dimension = options.dimension;
  if (dimension == 0) {
    if (message != nullptr) *message = "database dimension is zero";
    return false;
  }
  if (vector.size() != dimension) {
    if (message != nullptr) {
      *message = "expected dimension " + std::to_string(dimension) + ", got " + std::to_string(vector.size());
    }
    return false;
  }
  constexpr float kLargest = std::numeric_limits<float>::max();
  for (float x : vector) {
    // Written as "not at most" so that NaN, which compares false, fails too.
    if (!(std::fabs(x) <= kLargest)) {
      if (message != nullptr) *message = "vector contains NaN or infinity";
      return false;
    }
  }
  return true;
}

void Tables::ensure_node_slot(uint32_t id) {
  if (id < nodes.size()) return;
  const size_t old_size = nodes.size();
  nodes.resize(static_cast<size_t>(id) + 1);
  for (size_t i = old_size; i < nodes.size(); ++i) {
    nodes[i].id = static_cast<uint32_t>(i);
    nodes[i].created_version = kPlaceholderVersion;
    nodes[i].deleted_version = kPlaceholderVersion;
  }
}

void Tables::ensure_edge_slot(uint32_t id) {
  if (id < edges.size()) return;
  const size_t old_size = edges.size();
  edges.resize(static_cast<size_t>(id) + 1);
  for (size_t i = old_size; i < edges.size(); ++i) {
    edges[i].id = static_cast<uint32_t>(i);
    edges[i].created_version = kPlaceholderVersion;
    edges[i].deleted_version = kPlaceholderVersion;
  }
}

void Tables::index_node_metadata(const NodeRow& node) {
  std::string scratch;
  add_metadata_postings(&metadata_index, node, &scratch);
}

std::vector<uint32_t> Tables::metadata_postings_verified(const std::string& key,
                                                                 const std::string& value) const {
  // The joined key is ambiguous ("a\x1F" + "b" and "a" + "\x1Fb" share it), so
  // each candidate is checked against the metadata the node row holds now.
  // The result keeps posting order (ascending id, since postings are appended
  // in id order), lists each id once, and is not filtered by visibility:
  // callers apply their own snapshot.
  std::vector<uint32_t> verified;
  const auto posting = metadata_index.find(metadata_posting_key(key, value));
  if (posting == metadata_index.end()) return verified;
  std::unordered_set<uint32_t> seen;
  for (uint32_t id : posting->second) {
    if (!seen.insert(id).second) continue;
    if (id >= nodes.size()) continue;
    const NodeRowMetadata metadata = nodes[id].metadata();
    const auto entry = metadata.find(key);
    if (entry != metadata.end() && entry->second == value) verified.push_back(id);
  }
  return verified;
}

void VeloraDB::Impl::apply_committed_node(const Node& node) { apply_committed_node(NodeRow(node)); }

void VeloraDB::Impl::apply_committed_node(const NodeRow& row) { apply_committed_node(NodeRow(row)); }

void VeloraDB::Impl::apply_committed_node(NodeRow&& row) {
  const uint32_t id = row.id;
  ensure_node_slot(id);
  nodes[id] = std::move(row);
  index_committed_node(nodes[id]);
}

void VeloraDB::Impl::index_committed_node(const NodeRow& node) {
  signature_index[node.signature].push_back(node.id);
  index_node_metadata(node);
  if (node.lattice.has_value()) coordinate_map[*node.lattice] = node.id;
  ++live_node_count;
  if (index != nullptr) {
    // The write path validated the vector before it reached the log. The
    // index refers to the table's copy rather than holding its own.
    (void)index->add_shared(node.id, node.vector());
  }
  add_dense_cell_unlocked(node);
}

void Tables::apply_committed_edge(const Edge& edge) {
  ensure_edge_slot(edge.id);
  edges[edge.id] = edge;
  index_committed_edge(edges[edge.id]);
}

void Tables::apply_committed_edge(Edge&& edge) {
  const uint32_t id = edge.id;
  ensure_edge_slot(id);
  edges[id] = std::move(edge);
  index_committed_edge(edges[id]);
}

void Tables::index_committed_edge(const Edge& edge) {
  outgoing.add(edge.from, edge.id);
  incoming.add(edge.to, edge.id);
  const auto relation_key = edge.metadata.find(kRelationKeyMetadata);
  if (relation_key != edge.metadata.end()) relation_key_index[relation_key->second].push_back(edge.id);
  if (is_lattice_bond(edge.bond_type)) {
    // A self-loop bond is listed twice under its node; readers de-duplicate.
    bond_adjacency.add(edge.from, edge.id);
    bond_adjacency.add(edge.to, edge.id);
  }
  ++live_edge_count;
}

void Tables::apply_committed_delete(uint32_t node_id, uint64_t version) {
  if (node_id >= nodes.size()) return;  // the write path only deletes visible nodes

  // Each touching edge counts once, a self-loop included, and only when it
  // was still visible just before this delete.
  std::unordered_set<uint32_t> touching;
  for (const uint32_t edge_id : incoming.find(node_id)) touching.insert(edge_id);
  for (const uint32_t edge_id : outgoing.find(node_id)) touching.insert(edge_id);
  uint64_t vanishing_edges = 0;
  if (version > 0) {
    const uint64_t before = version - 1;
    for (uint32_t edge_id : touching) {
      if (edge_id < edges.size() && visible_edge(edges[edge_id], nodes, before)) ++vanishing_edges;
    }
  }

  NodeRow& node = nodes[node_id];
  node.deleted_version = version;
  if (node.lattice.has_value()) {
    // Only free the cell if this node holds it; another live node's entry stays.
    const auto cell = coordinate_map.find(*node.lattice);
    if (cell != coordinate_map.end() && cell->second == node_id) {
      coordinate_map.erase(cell);
      const LatticeCoord freed = *node.lattice;
      const auto prefix = row0_occupied_prefix.find(freed.layer);
      if (freed.r == 0 && prefix != row0_occupied_prefix.end() && freed.q >= 0 && freed.q < prefix->second) {
        prefix->second = freed.q;
      }
    }
  }
  if (live_node_count > 0) --live_node_count;
  live_edge_count -= std::min(live_edge_count, vanishing_edges);
  if (index != nullptr) (void)index->remove(node_id);
}

void VeloraDB::Impl::rebuild_indexes() {
  incoming.clear();
  outgoing.clear();
  signature_index.clear();
  metadata_index.clear();
  relation_key_index.clear();
  coordinate_map.clear();
  row0_occupied_prefix.clear();
  bond_adjacency.clear();

  index = make_vector_index(options.vector_index, options.dimension);
  index->reserve(nodes.size());
  incoming.reserve(nodes.size());
  outgoing.reserve(nodes.size());
  bond_adjacency.reserve(nodes.size());

  next_node_id = 0;
  next_edge_id = 0;
  live_node_count = 0;
  live_edge_count = 0;
  if (next_version == 0) next_version = 1;

  // The horizon: the newest version any row mentions. The rebuilt indexes
  // describe what is live at that snapshot.
  uint64_t horizon = 0;
  auto raise_horizon = [&horizon](uint64_t created, uint64_t deleted) {
    if (is_placeholder(created)) return;
    horizon = std::max(horizon, created);
    if (deleted != kNeverDeleted) horizon = std::max(horizon, deleted);
  };
  size_t placed_nodes = 0;
  for (const NodeRow& node : nodes) {
    raise_horizon(node.created_version, node.deleted_version);
    if (node.lattice.has_value()) ++placed_nodes;
  }
  coordinate_map.reserve(placed_nodes);
  for (const Edge& edge : edges) raise_horizon(edge.created_version, edge.deleted_version);

  // Each index is built by one task, in the same order as a single pass
  // would build it, so the result does not depend on how the tasks overlap.
  // The version counter only ever rises to a maximum: each task raises its
  // own copy and the copies meet afterwards.
  uint64_t node_next_version = next_version;
  uint64_t edge_next_version = next_version;
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] {
    // The map's slots are scattered: asking for a later node's slot early
    // lets the misses overlap.
    constexpr size_t kPrefetchAhead = 16;
    for (size_t position = 0; position < nodes.size(); ++position) {
      if (position + kPrefetchAhead < nodes.size()) {
        const NodeRow& ahead = nodes[position + kPrefetchAhead];
        if (ahead.lattice.has_value()) coordinate_map.prefetch(*ahead.lattice);
      }
      const NodeRow& node = nodes[position];
      if (is_placeholder(node.created_version)) continue;
      const auto id = static_cast<uint32_t>(position);
      next_node_id = std::max(next_node_id, id + 1);
      raise_past(&node_next_version, node.created_version);
      if (node.deleted_version != kNeverDeleted) raise_past(&node_next_version, node.deleted_version);
      if (!visible_at(node.created_version, node.deleted_version, horizon)) continue;
      if (node.lattice.has_value()) coordinate_map[*node.lattice] = id;
      ++live_node_count;
    }
  });
  tasks.emplace_back([&] {
    for (size_t position = 0; position < nodes.size(); ++position) {
      const NodeRow& node = nodes[position];
      if (is_placeholder(node.created_version)) continue;
      if (!visible_at(node.created_version, node.deleted_version, horizon)) continue;
      (void)index->add_shared(static_cast<uint32_t>(position), node.vector());
    }
  });
  tasks.emplace_back([&] { build_signature_index(nodes, &signature_index); });
  // Deleted nodes stay in the signature and metadata postings.
  tasks.emplace_back([&] {
    std::string posting_key;
    for (const NodeRow& node : nodes) {
      if (!is_placeholder(node.created_version)) add_metadata_postings(&metadata_index, node, &posting_key);
    }
  });
  tasks.emplace_back([&] {
    for (size_t position = 0; position < edges.size(); ++position) {
      const Edge& edge = edges[position];
      if (is_placeholder(edge.created_version)) continue;
      const auto id = static_cast<uint32_t>(position);
      next_edge_id = std::max(next_edge_id, id + 1);
      raise_past(&edge_next_version, edge.created_version);
      if (edge.deleted_version != kNeverDeleted) raise_past(&edge_next_version, edge.deleted_version);

      outgoing.add(edge.from, id);
      incoming.add(edge.to, id);
      const auto relation_key = edge.metadata.find(kRelationKeyMetadata);
      if (relation_key != edge.metadata.end()) relation_key_index[relation_key->second].push_back(id);

      if (!visible_edge(edge, nodes, horizon)) continue;
      ++live_edge_count;
      if (is_lattice_bond(edge.bond_type)) {
        bond_adjacency.add(edge.from, id);
        bond_adjacency.add(edge.to, id);
      }
    }
  });
  // The tasks touch disjoint state; each may use a processor of its own.
  const bool parallel = nodes.size() + edges.size() >= kParallelRebuildRows;
  run_in_parallel(tasks, parallel ? platform::usable_cpu_count() : 1);
  next_version = std::max(node_next_version, edge_next_version);

  rebuild_dense_lattice_index_unlocked(horizon);

  raise_past(&next_txid, next_version);
}

}  // namespace velora
