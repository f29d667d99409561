// Opening a large database in a fresh process: the time open takes, the
// resident size after it (VmRSS) and the most it held on the way (VmHWM),
// and an estimate of where the bytes per node go, item by item (node table,
// strings, vectors, metadata, edges, each index). bench/million_nodes.sh
// makes the database with the real CLI import of a million small nodes and
// runs this program on it; run alone it needs VELORADB_BENCH_DB (the
// database directory) and VELORADB_BENCH_DIM (its dimension).
//
// The estimate counts each heap block as the allocator's chunk for it
// (request plus an 8-byte header, rounded up to 16, at least 32 bytes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"

namespace velora {
namespace {

// KiB of a /proc/self/status line such as "VmRSS:".
int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = key;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

double chunk(size_t request) {
  const size_t rounded = (request + 8 + 15) & ~size_t{15};
  return static_cast<double>(rounded < 32 ? 32 : rounded);
}

double string_heap(const std::string& s) { return s.capacity() > 15 ? chunk(s.capacity() + 1) : 0.0; }

template <typename T>
double vector_heap(const std::vector<T>& v) {
  return v.capacity() == 0 ? 0.0 : chunk(v.capacity() * sizeof(T));
}

double metadata_heap(const Metadata& metadata) {
  // A tree node: colour, parent, left, right, then the pair.
  double bytes = 0;
  for (const auto& [key, value] : metadata) {
    bytes += chunk(32 + sizeof(std::pair<const std::string, std::string>)) + string_heap(key) + string_heap(value);
  }
  return bytes;
}

// A hash map's bucket array and nodes (next pointer, value, and the cached
// hash where the map keeps one), plus `value_heap` of each entry.
template <typename Map, typename ValueHeap>
double map_heap(const Map& map, bool cached_hash, ValueHeap value_heap) {
  double bytes = static_cast<double>(map.bucket_count() * sizeof(void*));
  const size_t node = sizeof(void*) + sizeof(typename Map::value_type) + (cached_hash ? 8 : 0);
  for (const auto& entry : map) bytes += chunk(node) + value_heap(entry);
  return bytes;
}

template <typename Map>
double posting_map_heap(const Map& map, bool cached_hash) {
  return map_heap(map, cached_hash, [](const auto& entry) {
    double bytes = vector_heap(entry.second);
    if constexpr (std::is_same_v<std::decay_t<decltype(entry.first)>, std::string>) bytes += string_heap(entry.first);
    return bytes;
  });
}

double postings_heap(const IdPostings& postings) {
  // The flat slots (a count and two ids each), plus the lists that outgrew them.
  double bytes = static_cast<double>(postings.slot_capacity() * 12);
  postings.for_each([&](uint32_t, std::span<const uint32_t> ids) {
    if (ids.size() > 2) bytes += 24 + chunk(ids.size() * sizeof(uint32_t));
  });
  return bytes;
}

double kdtree_heap(const KDTreeVectorIndex::Node* node) {
  if (node == nullptr) return 0;
  return chunk(sizeof(KDTreeVectorIndex::Node)) + vector_heap(node->point) + kdtree_heap(node->left.get()) +
         kdtree_heap(node->right.get());
}

void Report(benchmark::State& state, const VeloraDB::Impl& db) {
  const double per = db.nodes.empty() ? 1.0 : static_cast<double>(db.nodes.size());
  auto item = [&](const char* name, double bytes) { state.counters[name] = bytes / per; };
  // A row keeps its vector, content and metadata in one block: the block's
  // chunk, and the bytes each part takes inside it (the length fields are
  // counted with the metadata).
  double blocks = 0, content = 0, vectors = 0, metadata = 0;
  for (const NodeRow& row : db.nodes) {
    const size_t bytes = row.block_bytes();
    if (bytes == 0) continue;
    blocks += chunk(bytes);
    vectors += static_cast<double>(row.vector().size_bytes());
    content += static_cast<double>(row.content().size());
    metadata += static_cast<double>(bytes - row.vector().size_bytes() - row.content().size());
  }
  item("B/node:node_table", static_cast<double>(db.nodes.capacity() * sizeof(NodeRow)));
  item("B/node:node_block", blocks);
  item("B/node:in_block_vector", vectors);
  item("B/node:in_block_content", content);
  item("B/node:in_block_metadata", metadata);
  double edge_metadata = 0;
  for (const Edge& edge : db.edges) edge_metadata += metadata_heap(edge.metadata);
  item("B/node:edge_table", static_cast<double>(db.edges.capacity() * sizeof(Edge)));
  item("B/node:edge_metadata", edge_metadata);
  item("B/node:signature_index", posting_map_heap(db.signature_index, false));
  item("B/node:metadata_index", posting_map_heap(db.metadata_index, true));
  item("B/node:relation_key_index", posting_map_heap(db.relation_key_index, true));
  item("B/node:incoming", postings_heap(db.incoming));
  item("B/node:outgoing", postings_heap(db.outgoing));
  item("B/node:bond_adjacency", postings_heap(db.bond_adjacency));
  item("B/node:coordinate_map", static_cast<double>(db.coordinate_map.table_bytes()));
  double dense = static_cast<double>(db.dense_lattice_cells.capacity() * sizeof(VeloraDB::Impl::DenseLatticeCell));
  for (const auto& cell : db.dense_lattice_cells) dense += vector_heap(cell.bonds);
  dense += map_heap(db.dense_cell_by_node, false, [](const auto&) { return 0.0; });
  item("B/node:dense_lattice", dense);
  double vector_index = 0;
  if (const auto* kd = dynamic_cast<const KDTreeVectorIndex*>(db.index.get())) {
    vector_index += static_cast<double>(kd->vectors.slot_capacity() * sizeof(const float*)) +
                    chunk(32) * static_cast<double>(kd->vectors.far_count());
    vector_index += map_heap(kd->owned, false, [](const auto& entry) { return vector_heap(entry.second); });
    vector_index += kdtree_heap(kd->root.get()) + vector_heap(kd->tree_ids);
    for (const auto& entry : kd->recent) vector_index += vector_heap(entry.second);
    vector_index += vector_heap(kd->recent) + map_heap(kd->recent_position, false, [](const auto&) { return 0.0; });
    vector_index += map_heap(kd->tombstones, false, [](const auto&) { return 0.0; });
  } else if (const auto* flat = dynamic_cast<const FlatVectorIndex*>(db.index.get())) {
    vector_index += vector_heap(flat->rows) + vector_heap(flat->ids) + vector_heap(flat->lengths);
    vector_index += map_heap(flat->row_of, false, [](const auto&) { return 0.0; });
    vector_index += map_heap(flat->owned, false, [](const auto& entry) { return vector_heap(entry.second); });
  }
  item("B/node:vector_index", vector_index);
}

void BM_OpenLargeDatabase(benchmark::State& state) {
  const char* dir = std::getenv("VELORADB_BENCH_DB");
  const char* dim = std::getenv("VELORADB_BENCH_DIM");
  if (dir == nullptr || dim == nullptr) {
    state.SkipWithError("set VELORADB_BENCH_DB and VELORADB_BENCH_DIM (bench/million_nodes.sh does)");
    return;
  }
  DBOptions options;
  options.dimension = static_cast<uint32_t>(std::atoi(dim));
  options.create_if_missing = false;
  const int64_t rss_before = status_kib("VmRSS:");
  double seconds = 0;
  int64_t rss_after = 0;
  int64_t hwm = 0;
  for (auto _ : state) {
    VeloraDB db;
    const auto start = std::chrono::steady_clock::now();
    const Status s = db.open(dir, options);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s.ok()) {
      state.SkipWithError(s.message.c_str());
      return;
    }
    rss_after = status_kib("VmRSS:");
    hwm = status_kib("VmHWM:");
    state.PauseTiming();
    Report(state, *internal_state(db));
    (void)db.close();
    state.ResumeTiming();
  }
  state.counters["open_seconds"] = seconds;
  state.counters["rss_after_open_MB"] = static_cast<double>(rss_after - rss_before) / 1024.0;
  state.counters["hwm_MB"] = static_cast<double>(hwm) / 1024.0;
}
BENCHMARK(BM_OpenLargeDatabase)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
