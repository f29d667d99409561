// Readers and a writer sharing one open database: every read sees a
// consistent committed state while writes commit beside it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"
#include "temp_dir.h"

namespace velora {
namespace {

TEST(ConcurrencyTest, ReadersSeeCommittedStatesWhileAWriterCommits) {
  test_support::TempDir tmp;
  VeloraDB db;
  DBOptions options;
  options.dimension = 4;
  options.sync_wal = false;
  options.vector_index = VectorIndexKind::kdtree;  // its lazy rebuild runs under readers
  ASSERT_TRUE(db.open(tmp.path(), options).ok());

  constexpr uint32_t kWrites = 400;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<int> failures{0};

  std::thread writer([&] {
    for (uint32_t i = 0; i < kWrites; ++i) {
      NodeInput node;
      node.content = "n";
      node.content += std::to_string(i);
      node.vector = {1.0f, static_cast<float>(i % 7), 0.5f, static_cast<float>(i % 3)};
      node.is_root = i % 5 == 0;
      uint32_t id = 0;
      if (!db.put_node(node, &id).ok()) ++failures;
      if (i > 0) {
        EdgeInput edge;
        edge.from = id - 1;
        edge.to = id;
        if (!db.put_edge(edge, nullptr).ok()) ++failures;
      }
      if (i % 50 == 49 && !db.compact().ok()) ++failures;
    }
    done = true;
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        const uint64_t snapshot = db.snapshot();
        const uint64_t nodes = db.node_count(snapshot);
        // Every node visible at a snapshot stays readable at it.
        for (uint32_t id = 0; id < nodes; ++id) {
          if (!db.get_node(id, snapshot)) ++failures;
        }
        for (const SearchResult& hit : db.vector_search({1, 2, 0.5f, 1}, 5)) {
          if (!db.get_node(hit.id)) ++failures;
        }
        if (r == 0) (void)db.causal_search({1, 2, 0.5f, 1}, 0, QueryMode::balanced);
        ++reads;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(db.node_count(), kWrites);
  EXPECT_EQ(db.edge_count(), kWrites - 1);
}

}  // namespace
}  // namespace velora
