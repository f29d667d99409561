// Readers and a writer sharing one open database: every read sees a
// consistent committed state while writes commit beside it, and the writer
// keeps making progress however many reads overlap.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"
#include "tests/temp_dir.h"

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

// A vector of dimension 32 spread over the sphere by `seed`.
std::vector<float> SpreadVector(uint32_t seed) {
  std::vector<float> vector(32);
  for (uint32_t d = 0; d < vector.size(); ++d) {
    vector[d] = static_cast<float>((seed * 2654435761u + d * 40503u) % 1000) / 500.0f - 1.0f;
  }
  return vector;
}

class WriterLivenessTest : public ::testing::TestWithParam<VectorIndexKind> {};

// Six readers whose searches always overlap must not keep a durable writer
// out: each write waits only for the searches already running.
TEST_P(WriterLivenessTest, DurableWritesCompleteWhileSearchesOverlap) {
  test_support::TempDir tmp;
  VeloraDB db;
  DBOptions options;
  options.dimension = 32;
  options.sync_wal = true;
  options.vector_index = GetParam();
  ASSERT_TRUE(db.open(tmp.path(), options).ok());
  BatchInput seed;
  for (uint32_t i = 0; i < 3000; ++i) {
    NodeInput node;
    node.content = "seed " + std::to_string(i);
    node.vector = SpreadVector(i);
    node.signature = uint64_t{1} << (i % 64) | uint64_t{1} << ((i * 7) % 64);
    node.is_root = i % 10 == 0;
    seed.nodes.push_back(std::move(node));
  }
  for (uint32_t i = 1; i < 3000; ++i) {
    EdgeInput edge;
    edge.from = (i - 1) / 2 * 2;
    edge.to = i;
    seed.edges.push_back(edge);
  }
  ASSERT_TRUE(db.put_batch(seed, nullptr).ok());

  constexpr int kReaders = 6;
  constexpr uint32_t kWrites = 200;
  // Only so that a starved writer fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<uint32_t> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::atomic<uint64_t>> reads(kReaders);

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (uint32_t i = 0; !stop; ++i) {
        const std::vector<float> query = SpreadVector(i * kReaders + static_cast<uint32_t>(r));
        if (r % 2 == 0) {
          if (db.vector_search(query, 10).size() != 10) ++failures;
        } else {
          (void)db.causal_search(query, uint64_t{1} << (i % 64) | 1, QueryMode::balanced);
        }
        ++reads[r];
      }
    });
  }
  std::thread writer([&] {
    for (uint32_t i = 0; i < kWrites && !stop; ++i) {
      NodeInput node;
      node.content = "write " + std::to_string(i);
      node.vector = SpreadVector(100000 + i);
      if (!db.put_node(node, nullptr).ok()) ++failures;
      ++written;
    }
  });
  // A starved writer never returns while the readers run, so the readers
  // are stopped at the deadline whatever the writer did.
  while (written < kWrites && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint32_t completed = written.load();
  std::vector<uint64_t> reads_during_writes;
  for (const auto& count : reads) reads_during_writes.push_back(count.load());
  stop = true;
  for (std::thread& t : readers) t.join();
  writer.join();

  EXPECT_EQ(completed, kWrites);
  EXPECT_EQ(failures.load(), 0);
  for (int r = 0; r < kReaders; ++r) EXPECT_GT(reads_during_writes[r], 0u) << "reader " << r;
  EXPECT_EQ(db.node_count(), 3000u + kWrites);
}

INSTANTIATE_TEST_SUITE_P(IndexKinds, WriterLivenessTest,
                         ::testing::Values(VectorIndexKind::flat, VectorIndexKind::kdtree),
                         [](const ::testing::TestParamInfo<VectorIndexKind>& info) {
                           return std::string(vector_index_kind_name(info.param));
                         });

}  // namespace
}  // namespace velora
