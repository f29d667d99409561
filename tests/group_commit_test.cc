// Group commit: concurrent synced writers share one log flush. The log they
// leave is byte for byte the log of one writer making the same writes in
// version order, and a failed flush fails every write of its group and leaves
// nothing of it in the log or the tables.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/fault_injection.h"
#include "storage/file_names.h"
#include "tests/db_inputs.h"
#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"
#include "tests/write_group.h"

namespace velora {
namespace {

using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::RunAsOneGroup;
using test_support::ScopedEnv;
using test_support::ScopedFileSizeLimit;
using test_support::TempDir;

DBOptions Options() { return OptionsOfDimension(2); }

NodeInput Input(const std::string& content) {
  NodeInput input = NodeOf(content, {1.5f, -2.0f});
  input.metadata["writer"] = content;
  return input;
}

// One write of the differential test, as its thread made it.
struct Write {
  enum class Kind { node, deferred_node, edge, deletion, batch, extraction } kind = Kind::node;
  std::string content;
  uint32_t from = 0;  // edge endpoints, the deleted node
  uint32_t to = 0;
  uint64_t version = 0;  // the first version it committed
  uint32_t id = 0;       // the node a node write made
};

Status Apply(VeloraDB& db, Write* write) {
  const VeloraDB::Impl& impl = *internal_state(db);
  uint32_t id = 0;
  Status s;
  switch (write->kind) {
    case Write::Kind::node:
    case Write::Kind::deferred_node:
      s = db.put_node(Input(write->content), &id,
                      write->kind == Write::Kind::node ? LogFlush::before_return : LogFlush::deferred);
      if (s.ok()) {
        write->id = id;
        write->version = db.get_node(id)->created_version;
      }
      return s;
    case Write::Kind::edge: {
      EdgeInput edge;
      edge.from = write->from;
      edge.to = write->to;
      edge.confidence = 0.5;
      s = db.put_edge(edge, &id);
      if (s.ok()) {
        std::shared_lock lock(impl.mutex);
        write->version = impl.edges[id].created_version;
      }
      return s;
    }
    case Write::Kind::deletion:
      s = db.delete_node(write->from);
      if (s.ok()) {
        std::shared_lock lock(impl.mutex);
        write->version = impl.nodes[write->from].deleted_version;
      }
      return s;
    case Write::Kind::batch: {
      BatchInput batch;
      batch.nodes = {Input(write->content + "/a"), Input(write->content + "/b")};
      EdgeInput edge;
      edge.from = write->from;
      edge.to = write->to;
      batch.edges = {edge};
      BatchResult result;
      s = db.put_batch(batch, &result);
      if (s.ok()) write->version = db.get_node(result.node_ids[0])->created_version;
      return s;
    }
    case Write::Kind::extraction: {
      // Two nodes placed on free cells, and a relation between them.
      ExtractionInput input;
      input.source_id = write->content;
      input.nodes.resize(2);
      input.nodes[0].external_id = "x";
      input.nodes[1].external_id = "y";
      for (ExtractionNode& node : input.nodes) {
        node.content = write->content + "/" + node.external_id;
        node.vector = {0.5f, 0.25f};
      }
      input.relations.resize(1);
      input.relations[0].from_external_id = "x";
      input.relations[0].to_external_id = "y";
      ExtractionResult result;
      s = db.put_extraction(input, &result);
      if (s.ok()) write->version = db.get_node(result.inserted_node_ids[0])->created_version;
      return s;
    }
  }
  return s;
}

// Every node and edge row with its versions, as text, for comparing states.
std::string Rows(VeloraDB& db) {
  const VeloraDB::Impl& impl = *internal_state(db);
  std::shared_lock lock(impl.mutex);
  std::string out;
  for (const NodeRow& node : impl.nodes) {
    out += "n" + std::to_string(node.id) + ":" + std::string(node.content()) + ":" + std::to_string(node.created_version) + "-" +
           std::to_string(node.deleted_version) + "\n";
  }
  for (const Edge& edge : impl.edges) {
    out += "e" + std::to_string(edge.id) + ":" + std::to_string(edge.from) + ">" + std::to_string(edge.to) + ":" +
           std::to_string(edge.created_version) + "\n";
  }
  return out;
}

// Threads write nodes, edges, batches, extractions and deletions at once; a second
// database given the same writes one at a time in the order of their versions
// must end with the same log bytes and the same rows.
TEST(GroupCommitTest, ConcurrentLogEqualsTheLogOfOneWriterInVersionOrder) {
  constexpr size_t kThreads = 8;
  constexpr size_t kWritesPerThread = 40;
  TempDir grouped_dir;
  TempDir serial_dir;
  VeloraDB grouped;
  ASSERT_TRUE(grouped.open(grouped_dir.path(), Options()).ok());

  // Seed nodes every edge can name, written alike into both databases.
  std::vector<Write> seed(4);
  for (size_t i = 0; i < seed.size(); ++i) seed[i].content = "seed" + std::to_string(i);
  for (Write& write : seed) ASSERT_TRUE(Apply(grouped, &write).ok());

  // A first round all queued at once, then free-running threads.
  std::vector<std::vector<Write>> done(kThreads);
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto run_thread = [&](size_t t, size_t first, size_t last) {
    for (size_t w = first; w < last; ++w) {
      Write write;
      write.content = "t" + std::to_string(t) + "w" + std::to_string(w);
      write.from = static_cast<uint32_t>((t + w) % seed.size());
      write.to = static_cast<uint32_t>((t * 3 + w) % seed.size());
      // The first round writes plain nodes, which all share one flush.
      switch (w == 0 ? 5 : (t + w) % 6) {
        case 0: write.kind = Write::Kind::edge; break;
        case 1: write.kind = Write::Kind::batch; break;
        case 4: write.kind = Write::Kind::extraction; break;
        case 2: write.kind = Write::Kind::deferred_node; break;
        case 3:
          // Each thread deletes the node it wrote last.
          if (!done[t].empty() && done[t].back().kind == Write::Kind::node) {
            write.kind = Write::Kind::deletion;
            write.from = done[t].back().id;
            break;
          }
          [[fallthrough]];
        default: write.kind = Write::Kind::node; break;
      }
      const Status s = Apply(grouped, &write);
      if (!s.ok()) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(write.content + ": " + s.message);
        continue;
      }
      done[t].push_back(write);
    }
  };
  RunAsOneGroup(grouped, kThreads, [&](size_t t) { run_thread(t, 0, 1); });
  EXPECT_EQ(internal_state(grouped)->largest_group, kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) threads.emplace_back(run_thread, t, 1, kWritesPerThread);
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(failures.empty()) << failures.front();
  ASSERT_TRUE(grouped.flush_wal().ok());

  std::vector<Write> in_order;
  for (const auto& writes : done) in_order.insert(in_order.end(), writes.begin(), writes.end());
  std::sort(in_order.begin(), in_order.end(), [](const Write& a, const Write& b) { return a.version < b.version; });
  ASSERT_EQ(in_order.size(), kThreads * kWritesPerThread);

  VeloraDB serial;
  ASSERT_TRUE(serial.open(serial_dir.path(), Options()).ok());
  for (Write write : seed) ASSERT_TRUE(Apply(serial, &write).ok());
  for (const Write& original : in_order) {
    Write write = original;
    ASSERT_TRUE(Apply(serial, &write).ok()) << write.content;
    ASSERT_EQ(write.version, original.version) << write.content;
  }
  ASSERT_TRUE(serial.flush_wal().ok());

  const std::string grouped_log = ReadFile(grouped_dir / kWalFileName);
  EXPECT_FALSE(grouped_log.empty());
  EXPECT_EQ(grouped_log, ReadFile(serial_dir / kWalFileName));
  EXPECT_EQ(Rows(grouped), Rows(serial));

  ASSERT_TRUE(grouped.close().ok());
  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(grouped_dir.path(), Options()).ok());
  EXPECT_EQ(Rows(reopened), Rows(serial));
}


// Every live node's content and the live edges' endpoints at the current
// snapshot, with the counters the next write starts from.
std::string LiveState(VeloraDB& db) {
  const VeloraDB::Impl& impl = *internal_state(db);
  std::shared_lock lock(impl.mutex);
  const uint64_t snapshot = impl.current_snapshot();
  std::string out = "v" + std::to_string(impl.next_version) + " n" + std::to_string(impl.next_node_id) + " e" +
                    std::to_string(impl.next_edge_id) + " live " + std::to_string(impl.live_node_count) + "/" +
                    std::to_string(impl.live_edge_count) + "\n";
  for (const NodeRow& node : impl.nodes) {
    if (impl.node_visible(node.id, snapshot)) out += std::to_string(node.id) + "=" + std::string(node.content()) + "\n";
  }
  for (const Edge& edge : impl.edges) {
    if (visible_edge(edge, impl.nodes, snapshot)) {
      out += std::to_string(edge.from) + ">" + std::to_string(edge.to) + "\n";
    }
  }
  for (const auto& [coord, id] : impl.coordinate_map) out += "cell " + std::to_string(id) + "\n";
  return out;
}

// A failed flush fails every write of its group, a write refused by its own
// checks fails alone with its own message, and the log, the tables and the
// counters are as before the group. The handle then takes no write until it
// is reopened; after that writes go on, and a reopen finds exactly the
// acknowledged writes.
TEST(GroupCommitTest, FailedFlushFailsEveryWriteOfTheGroupAndLeavesNothingOfIt) {
  TempDir dir;
  VeloraDB db;
  ASSERT_TRUE(db.open(dir.path(), Options()).ok());
  uint32_t id = 0;
  for (const char* content : {"a", "b", "c"}) ASSERT_TRUE(db.put_node(Input(content), &id).ok());
  EdgeInput edge;
  edge.from = 0;
  edge.to = 1;
  ASSERT_TRUE(db.put_edge(edge, &id).ok());
  ASSERT_TRUE(db.delete_node(2).ok());
  ASSERT_TRUE(db.compact().ok());
  NodeInput placed = Input("placed");
  placed.lattice = LatticeCoord{0, 0, 0};
  ASSERT_TRUE(db.put_node(placed, &id).ok());
  const std::string state_before = LiveState(db);
  const std::string rows_before = Rows(db);
  const std::string log_before = ReadFile(dir / kWalFileName);
  ASSERT_FALSE(log_before.empty());

  constexpr size_t kWriters = 6;
  std::vector<Status> results(kWriters);
  {
    ScopedEnv fail("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
    RunAsOneGroup(db, kWriters, [&](size_t i) {
      uint32_t ignored = 0;
      if (i == 0) {
        EdgeInput dangling;
        dangling.from = 0;
        dangling.to = 99;
        results[i] = db.put_edge(dangling, &ignored);
      } else if (i == 1) {
        results[i] = db.delete_node(0);
      } else if (i == 2) {
        BatchInput batch;
        batch.nodes = {Input("batch")};
        batch.edges = {edge};
        batch.edges[0].from = 3;  // not node 0, which another write of the group deletes
        results[i] = db.put_batch(batch, nullptr);
      } else {
        NodeInput input = Input("lost" + std::to_string(i));
        input.lattice = LatticeCoord{static_cast<int32_t>(i), 0, 0};
        results[i] = db.put_node(input, &ignored);
      }
    });
  }
  EXPECT_EQ(results[0].code, static_cast<int>(StatusCode::constraint_violation));
  EXPECT_EQ(results[0].message, "edge endpoints must exist and be visible");
  for (size_t i = 1; i < kWriters; ++i) {
    EXPECT_EQ(results[i].code, static_cast<int>(StatusCode::io_error)) << i;
    EXPECT_EQ(results[i].message, "injected WAL fsync failure") << i;
  }
  EXPECT_EQ(internal_state(db)->largest_group, kWriters - 1);
  EXPECT_EQ(ReadFile(dir / kWalFileName), log_before);
  EXPECT_EQ(LiveState(db), state_before);
  // The rows of every version are kept too, the deleted node the
  // checkpoint left out of the files included.
  EXPECT_EQ(Rows(db), rows_before);
  EXPECT_TRUE(db.get_node(2, 3).has_value());  // written at version 3, deleted at 5

  const std::string refusal =
      "writes refused until the database is closed and opened again after a failed WAL fsync: injected WAL fsync failure";
  NodeInput after = Input("after");
  after.lattice = LatticeCoord{3, 0, 0};
  EXPECT_EQ(db.put_node(after, &id).message, refusal);
  EXPECT_EQ(db.flush_wal().message, refusal);
  EXPECT_EQ(ReadFile(dir / kWalFileName), log_before);
  ASSERT_TRUE(db.close().ok());

  // The cells the failed writes took are free, and the next ids are the ones
  // the group would have used first.
  ASSERT_TRUE(db.open(dir.path(), Options()).ok());
  ASSERT_TRUE(db.put_node(after, &id).ok());
  EXPECT_EQ(id, 4u);
  ASSERT_TRUE(db.delete_node(0).ok());
  const std::string state_after = LiveState(db);
  ASSERT_TRUE(db.close().ok());

  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(dir.path(), Options()).ok());
  EXPECT_EQ(LiveState(reopened), state_after);
}

// In one group a member's frames outgrow the file (a full disk) and the
// fsync of its cut-back fails. That fsync took the system's one report of a
// failed write-back, which may have been of any member's pages: the group's
// own flush, succeeding after it, proves nothing. No member is acknowledged,
// later writes and flushes are refused, and a reopen holds what was before.
TEST(GroupCommitTest, FailedFsyncOfAMembersCutBackFailsTheGroupAndStopsWrites) {
  TempDir dir;
  VeloraDB db;
  ASSERT_TRUE(db.open(dir.path(), Options()).ok());
  uint32_t id = 0;
  ASSERT_TRUE(db.put_node(Input("kept"), &id).ok());
  const std::string log_before = ReadFile(dir / kWalFileName);

  constexpr size_t kWriters = 3;
  std::vector<Status> results(kWriters);
  {
    ScopedFault failing_fsync(Fault::log_cut_flush);
    // Room for the small writes, not for the large one.
    const ScopedFileSizeLimit limit(log_before.size() + 2048);
    ASSERT_TRUE(limit.set());
    RunAsOneGroup(db, kWriters, [&](size_t i) {
      uint32_t ignored = 0;
      results[i] = db.put_node(Input(i == 0 ? std::string(8192, 'x') : "small" + std::to_string(i)), &ignored);
    });
  }
  EXPECT_EQ(results[0].message.rfind("rollback WAL append failed: ", 0), 0u) << results[0].message;
  for (const Status& result : results) EXPECT_FALSE(result.ok()) << result.message;
  EXPECT_FALSE(db.put_node(Input("later"), &id).ok());
  EXPECT_FALSE(db.flush_wal().ok());
  EXPECT_EQ(db.node_count(), 1u);
  ASSERT_TRUE(db.close().ok());

  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(dir.path(), Options()).ok());
  EXPECT_EQ(reopened.node_count(), 1u);
  EXPECT_EQ(ReadFile(dir / kWalFileName), log_before);
}

// With a small rotation size the log is folded into the data file after the
// group that took it past that size, so it never stays above it; every
// acknowledged write survives a reopen.
TEST(GroupCommitTest, RotationAfterGroupsKeepsEveryAcknowledgedWrite) {
  TempDir dir;
  DBOptions options = Options();
  options.wal_rotate_bytes = 4096;
  VeloraDB db;
  ASSERT_TRUE(db.open(dir.path(), options).ok());
  constexpr int kThreads = 8;
  constexpr int kWritesEach = 20;
  std::mutex written_mutex;
  std::map<uint32_t, std::string> written;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        const std::string content = "rotated " + std::to_string(t) + "-" + std::to_string(i);
        uint32_t id = 0;
        if (!db.put_node(Input(content), &id).ok()) continue;
        std::lock_guard lock(written_mutex);
        written[id] = content;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kWritesEach));
  EXPECT_TRUE(internal_state(db)->maintenance_warning.empty()) << internal_state(db)->maintenance_warning;
  EXPECT_LT(std::filesystem::file_size(dir / kWalFileName), 4096u);
  ASSERT_TRUE(db.close().ok());

  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(dir.path(), options).ok());
  for (const auto& [id, content] : written) {
    const std::optional<Node> node = reopened.get_node(id);
    ASSERT_TRUE(node.has_value()) << id;
    EXPECT_EQ(node->content, content);
  }
}

// Readers running beside groups whose flushes all fail never see a write of
// them: nothing is visible before its flush is done.
TEST(GroupCommitTest, ReadersNeverSeeAWriteBeforeItsFlush) {
  TempDir dir;
  VeloraDB db;
  ASSERT_TRUE(db.open(dir.path(), Options()).ok());
  uint32_t id = 0;
  ASSERT_TRUE(db.put_node(Input("durable"), &id).ok());

  constexpr int kWriters = 4;
  constexpr int kWritesEach = 25;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> acknowledged{0};
  std::atomic<int> glimpses{0};
  {
    ScopedEnv fail("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (writers_left.load() > 0) {
          if (db.node_count() != 1 || db.get_node(1).has_value()) ++glimpses;
        }
      });
    }
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kWritesEach; ++i) {
          uint32_t ignored = 0;
          if (db.put_node(Input("w" + std::to_string(w) + "-" + std::to_string(i)), &ignored).ok()) {
            ++acknowledged;
          }
        }
        --writers_left;
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(acknowledged.load(), 0);
  EXPECT_EQ(glimpses.load(), 0);
  EXPECT_EQ(db.node_count(), 1u);
}

// When the log cannot be cut back after a failed flush, the tables would no
// longer match the files: every write of the group fails with the rollback's
// message and the handle closes. Its reads, which go on after a close, show
// none of the failed writes; the next open reads what the log holds.
TEST(GroupCommitTest, FailedFlushWhoseLogCannotBeCutBackClosesTheHandle) {
  TempDir dir;
  VeloraDB db;
  ASSERT_TRUE(db.open(dir.path(), Options()).ok());
  uint32_t id = 0;
  ASSERT_TRUE(db.put_node(Input("kept"), &id).ok());

  constexpr size_t kWriters = 3;
  std::vector<Status> results(kWriters);
  {
    ScopedFault refused_resize(Fault::log_resize);
    ScopedEnv fail("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
    RunAsOneGroup(db, kWriters, [&](size_t i) {
      uint32_t ignored = 0;
      results[i] = db.put_node(Input("unsure" + std::to_string(i)), &ignored);
    });
  }
  for (const Status& result : results) {
    EXPECT_EQ(result.code, static_cast<int>(StatusCode::io_error)) << result.message;
    EXPECT_EQ(result.message.rfind("rollback WAL append failed: ", 0), 0u) << result.message;
  }
  EXPECT_EQ(db.put_node(Input("refused"), &id).code, static_cast<int>(StatusCode::not_open));
  EXPECT_EQ(db.node_count(), 1u);
  EXPECT_EQ(db.snapshot(), 1u);
  for (uint32_t failed = 1; failed <= kWriters; ++failed) EXPECT_FALSE(db.get_node(failed).has_value()) << failed;
  EXPECT_TRUE(db.metadata_search("writer", "unsure0", kLatestSnapshot).empty());

  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(dir.path(), Options()).ok());
  EXPECT_TRUE(reopened.get_node(0).has_value());
  EXPECT_EQ(reopened.node_count(), 1 + kWriters);
}

#ifndef NDEBUG
// A write asked for by a thread that holds the database's lock would wait for
// a leader that waits for that lock: with assertions on it aborts instead.
TEST(GroupCommitDeathTest, WriteFromAThreadHoldingTheLockAbortsInADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TempDir dir;
        VeloraDB db;
        if (!db.open(dir.path(), Options()).ok()) std::exit(3);
        std::shared_lock reader(internal_state(db)->mutex);
        uint32_t id = 0;
        (void)db.put_node(Input("nested"), &id);
      },
      "nested acquisition of a reader-writer lock");
}
#endif

}  // namespace
}  // namespace velora
