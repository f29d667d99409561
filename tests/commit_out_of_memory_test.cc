// Running out of memory around a commit's flush. A write's result is decided
// by its own work and the flush: once the flush has made it durable it is
// acknowledged whatever the upkeep after it meets, and a flush that fails
// leaves nothing of the group visible or in the log, however little memory
// is left to say why.
//
// The failing allocation is placed at an exact step, or counted from the
// write's start (tests/allocation_trap.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "storage/row_batch.h"
#include "tests/allocation_trap.h"
#include "tests/db_inputs.h"
#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"
#include "tests/write_group.h"

namespace velora {
namespace {

using test_support::AllocationTrap;
using test_support::EdgeOf;
using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::RunAsOneGroup;
using test_support::ScopedEnv;
using test_support::ScopedFileSizeLimit;
using test_support::TempDir;

DBOptions Options() { return OptionsOfDimension(2); }
NodeInput Input(const std::string& content) { return NodeOf(content, {1, 2}); }

// A put_node that reports an exception as a failed Status.
Status PutNode(VeloraDB& db, const std::string& content, uint32_t* id) {
  try {
    return db.put_node(Input(content), id);
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusCode::io_error, "out of memory");
  }
}

// Whichever allocation fails after a group's flush has failed, the write
// fails and nothing of it stays: not in the tables, not in the log.
TEST(CommitOutOfMemoryTest, FailedFlushLeavesNothingOfTheGroupWhereverMemoryRunsOut) {
  TempDir tmp;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    ASSERT_TRUE(db.put_node(Input("kept"), nullptr).ok());
  }
  const std::string log = ReadFile(tmp / kWalFileName);
  bool fired = true;
  long skip = 0;
  for (; fired && skip < 10000; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip) + " after the flush");
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    Status status;
    {
      ScopedEnv failing_flush("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
      const AllocationTrap trap("VELORADB_TEST_FAIL_WAL_FSYNC", skip);
      uint32_t id = 0;
      status = PutNode(db, "lost", &id);
      fired = trap.fired();
    }
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(db.get_node(1).has_value());
    if (db.is_open()) {
      EXPECT_EQ(db.node_count(), 1u);
    }
    EXPECT_EQ(ReadFile(tmp / kWalFileName), log);
  }
  EXPECT_FALSE(fired) << "the allocations after the flush were not all tried";
  EXPECT_GT(skip, 1);
}

// The outcome of a write run with an allocation failing `skip` allocations
// after `variable` is read (after the write's start, for a null `variable`):
// whether it threw, its Status otherwise, and whether the failing allocation
// came at all.
struct TrappedWrite {
  bool threw = false;
  Status status;
  bool fired = false;
  bool succeeded() const { return !threw && status.ok(); }
  // What the caller was told, for a failure message.
  std::string told() const { return threw ? "threw" : status.ok() ? "succeeded" : "failed: " + status.message; }
};
TrappedWrite WriteFailingAt(const char* variable, long skip, const std::function<Status()>& write) {
  TrappedWrite result;
  const AllocationTrap trap(variable, skip);
  try {
    result.status = write();
  } catch (const std::bad_alloc&) {
    result.threw = true;
  }
  result.fired = trap.fired();
  return result;
}
TrappedWrite WriteFailingAfterItsFrames(long skip, const std::function<Status()>& write) {
  return WriteFailingAt("VELORADB_TEST_FAIL_WAL_WRITE", skip, write);
}

// Whichever allocation fails once a put's frames are in the log (applying
// the put to the tables), the put either fails and leaves nothing, in the
// tables or in the log, or is acknowledged whole. A second put at the same
// cell is then taken exactly when the first failed, and after a flush and a
// reopen one node holds the cell and the database validates.
TEST(CommitOutOfMemoryTest, PutThatThrowsAfterItsFramesLeavesNothingBehind) {
  const LatticeCoord cell{1, 0, 0};
  bool fired = true;
  long skip = 0;
  long thrown = 0;
  for (; fired && skip < 10000; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip) + " after the frames");
    TempDir tmp;
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    ASSERT_TRUE(db.put_node(Input("kept"), nullptr).ok());
    NodeInput first = Input("first");
    first.lattice = cell;
    NodeInput second = Input("second");
    second.lattice = cell;
    const TrappedWrite put = WriteFailingAfterItsFrames(skip, [&] { return db.put_node(first, nullptr); });
    fired = put.fired;
    const bool threw = put.threw;
    thrown += threw ? 1 : 0;
    ASSERT_TRUE(threw || put.status.ok()) << put.status.message;
    ASSERT_TRUE(db.is_open());
    const Status again = db.put_node(second, nullptr);
    EXPECT_EQ(again.ok(), threw) << again.message;
    ASSERT_TRUE(db.flush_wal().ok());
    ASSERT_TRUE(db.close().ok());

    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    std::string report;
    EXPECT_TRUE(db.validate(&report).ok()) << report;
    EXPECT_EQ(db.node_count(), 2u);
    std::vector<std::string> on_cell;
    for (uint32_t id = 0; id < db.next_node_id(); ++id) {
      const std::optional<Node> node = db.get_node(id);
      if (node && node->lattice == cell) on_cell.push_back(node->content);
    }
    EXPECT_EQ(on_cell, std::vector<std::string>{threw ? "second" : "first"});
  }
  EXPECT_FALSE(fired) << "the allocations after the frames were not all tried";
  EXPECT_GT(thrown, 0);
}

// What a reopen would find: every live node's content and every live edge,
// as text.
std::string LiveState(VeloraDB& db) {
  std::string out;
  for (uint32_t id = 0; id < db.next_node_id(); ++id) {
    if (const std::optional<Node> node = db.get_node(id)) out += "n" + std::to_string(id) + ":" + node->content + "\n";
  }
  for (uint32_t id = 0; id < db.next_edge_id(); ++id) {
    if (const std::optional<Edge> edge = db.get_edge(id)) {
      out += "e" + std::to_string(id) + ":" + std::to_string(edge->from) + ">" + std::to_string(edge->to) + "\n";
    }
  }
  return out;
}

// The same for the other writes: a deletion and a batch that throw once
// their frames are in the log leave the tables and the log as before them
// (the deleted node lives), and whatever the handle shows, a reopen shows.
TEST(CommitOutOfMemoryTest, DeletionAndBatchThatThrowAfterTheirFramesLeaveNothingBehind) {
  const struct {
    const char* name;
    std::function<Status(VeloraDB&)> write;
  } kCases[] = {
      {"delete_node", [](VeloraDB& db) { return db.delete_node(0); }},
      {"put_batch",
       [](VeloraDB& db) {
         BatchInput batch;
         batch.nodes = {Input("c")};
         batch.edges.resize(2);
         batch.edges[0].from = 1;
         batch.edges[0].to = 2;
         batch.edges[1].from = 2;
         batch.edges[1].to = 1;
         batch.deletions = {0};
         return db.put_batch(batch, nullptr);
       }},
  };
  for (const auto& c : kCases) {
    bool fired = true;
    long skip = 0;
    long thrown = 0;
    for (; fired && skip < 10000; ++skip) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(skip) + " after the frames");
      TempDir tmp;
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
      ASSERT_TRUE(db.put_node(Input("b"), nullptr).ok());
      const std::string before = LiveState(db);
      const TrappedWrite write = WriteFailingAfterItsFrames(skip, [&] { return c.write(db); });
      fired = write.fired;
      const bool threw = write.threw;
      thrown += threw ? 1 : 0;
      ASSERT_TRUE(threw || write.status.ok()) << write.status.message;
      ASSERT_TRUE(db.is_open());
      const std::string shown = LiveState(db);
      if (threw) {
        EXPECT_EQ(shown, before);
      }
      ASSERT_TRUE(db.put_node(Input("later"), nullptr).ok());
      const std::string acknowledged = LiveState(db);
      ASSERT_TRUE(db.close().ok());

      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      EXPECT_EQ(LiveState(db), acknowledged);
    }
    EXPECT_FALSE(fired) << c.name << ": the allocations after the frames were not all tried";
    EXPECT_GT(thrown, 0) << c.name;
  }
}

// A database in `dir` holding the nodes "a" (0) and "b" (1), which each
// case below copies rather than writes again.
void Seed(const std::filesystem::path& dir) {
  VeloraDB db;
  ASSERT_TRUE(db.open(dir, Options()).ok());
  ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
  ASSERT_TRUE(db.put_node(Input("b"), nullptr).ok());
  ASSERT_TRUE(db.close().ok());
}

// After a write under test: a node, and an edge to it from the newest node
// the handle shows (the write's own, when it shows one), are acknowledged;
// after a close, the reopen shows what the handle showed and validates.
void WriteOnAndReopen(VeloraDB& db, const std::filesystem::path& dir) {
  uint32_t newest = 0;
  for (uint32_t id = 0; id < db.next_node_id(); ++id) {
    if (db.get_node(id)) newest = id;
  }
  uint32_t later = 0;
  ASSERT_TRUE(db.put_node(Input("later"), &later).ok());
  const Status linked = db.put_edge(EdgeOf(newest, later), nullptr);
  ASSERT_TRUE(linked.ok()) << linked.message;
  const std::string acknowledged = LiveState(db);
  ASSERT_TRUE(db.close().ok());

  const Status reopened = db.open(dir, Options());
  ASSERT_TRUE(reopened.ok()) << reopened.message;
  EXPECT_EQ(LiveState(db), acknowledged);
  std::string report;
  EXPECT_TRUE(db.validate(&report).ok()) << report;
}

// Every allocation of a write failing in turn, from the write's start until
// it succeeds untouched: what its caller is told (it threw, failed or
// succeeded) is what the handle shows, and what a reopen shows after later
// writes that lean on it. Over the nodes "a" (0) and "b" (1). Each case
// builds its input, runs the write with allocation `skip + 1` failing, and
// gives the new node ids, then edge ids, it was told of.
TEST(CommitOutOfMemoryTest, EveryAllocationOfAWriteFailingInTurnLeavesCallerTablesAndLogAgreeing) {
  using Ids = std::vector<uint32_t>;
  const struct {
    const char* name;
    std::function<TrappedWrite(VeloraDB&, long, Ids*)> write;
    Ids ids;
  } kCases[] = {
      {"put_batch",
       [](VeloraDB& db, long skip, Ids* ids) {
         BatchInput batch;
         batch.nodes = {Input("c"), Input("d")};
         batch.edges = {EdgeOf(2, 3), EdgeOf(1, 2)};
         batch.deletions = {0};
         BatchResult result;
         const TrappedWrite write = WriteFailingAt(nullptr, skip, [&] { return db.put_batch(batch, &result); });
         *ids = result.node_ids;
         ids->insert(ids->end(), result.edge_ids.begin(), result.edge_ids.end());
         return write;
       },
       {2, 3, 0, 1}},
      {"put_row_batch",
       [](VeloraDB& db, long skip, Ids* ids) {
         RowBatch batch;
         batch.nodes.emplace_back(Input("c"), 0, 0);
         batch.nodes.emplace_back(Input("d"), 0, 0);
         batch.edges = {EdgeOf(2, 3), EdgeOf(1, 2)};
         BatchResult result;
         const TrappedWrite write = WriteFailingAt(nullptr, skip, [&] { return put_row_batch(db, &batch, &result); });
         *ids = result.node_ids;
         ids->insert(ids->end(), result.edge_ids.begin(), result.edge_ids.end());
         return write;
       },
       {2, 3, 0, 1}},
      {"put_node",
       [](VeloraDB& db, long skip, Ids* ids) {
         const NodeInput input = Input("c");
         uint32_t id = 0;
         const TrappedWrite write = WriteFailingAt(nullptr, skip, [&] { return db.put_node(input, &id); });
         *ids = {id};
         return write;
       },
       {2}},
      {"put_edge",
       [](VeloraDB& db, long skip, Ids* ids) {
         const EdgeInput edge = EdgeOf(0, 1);
         uint32_t id = 0;
         const TrappedWrite write = WriteFailingAt(nullptr, skip, [&] { return db.put_edge(edge, &id); });
         *ids = {id};
         return write;
       },
       {0}},
      {"delete_node",
       [](VeloraDB& db, long skip, Ids*) {
         return WriteFailingAt(nullptr, skip, [&] { return db.delete_node(0); });
       },
       {}},
      {"put_extraction",
       [](VeloraDB& db, long skip, Ids* ids) {
         ExtractionInput input;
         input.source_id = "source";
         input.nodes.resize(2);
         input.nodes[0].external_id = "x";
         input.nodes[1].external_id = "y";
         for (ExtractionNode& node : input.nodes) {
           node.content = node.external_id;
           node.vector = {1, 2};
         }
         input.relations.resize(1);
         input.relations[0].from_external_id = "x";
         input.relations[0].to_external_id = "y";
         ExtractionResult result;
         const TrappedWrite write = WriteFailingAt(nullptr, skip, [&] { return db.put_extraction(input, &result); });
         *ids = result.inserted_node_ids;
         ids->insert(ids->end(), result.inserted_edge_ids.begin(), result.inserted_edge_ids.end());
         return write;
       },
       {2, 3, 0}},
  };
  const TempDir seed;
  Seed(seed.path());
  for (const auto& c : kCases) {
    bool fired = true;
    long thrown = 0;
    for (long skip = 0; fired && skip < 10000; ++skip) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(skip + 1) + " failing");
      TempDir tmp;
      std::filesystem::copy(seed.path(), tmp.path(), std::filesystem::copy_options::recursive);
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      const std::string before = LiveState(db);
      Ids ids;
      const TrappedWrite write = c.write(db, skip, &ids);
      fired = write.fired;
      thrown += write.threw ? 1 : 0;
      if (!fired) {
        EXPECT_TRUE(write.succeeded()) << write.told();
      }
      if (write.succeeded()) {
        EXPECT_EQ(ids, c.ids);
      }
      ASSERT_TRUE(db.is_open());
      EXPECT_EQ(LiveState(db) != before, write.succeeded()) << write.told();
      WriteOnAndReopen(db, tmp.path());
      if (HasFatalFailure()) return;
    }
    EXPECT_FALSE(fired) << c.name << ": the allocations were not all tried";
    EXPECT_GT(thrown, 0) << c.name;
  }
}

// A write the log takes only the first bytes of (a file-size limit refuses
// the rest, as a full disk does), with an allocation failing at any point
// after, putting the refusal into words included: nothing of the write stays
// in the log for the next write to be glued onto, and a reopen shows what
// the handle acknowledged. Deferred, with the log never synced, and synced.
TEST(CommitOutOfMemoryTest, ShortWriteLeavesNoPartOfAFrameWhereverMemoryRunsOut) {
  const struct {
    const char* name;
    bool sync_wal;
    LogFlush flush;
  } kCases[] = {
      {"deferred", true, LogFlush::deferred},
      {"log never synced", false, LogFlush::before_return},
      {"synced", true, LogFlush::before_return},
  };
  for (const auto& c : kCases) {
    DBOptions options = Options();
    options.sync_wal = c.sync_wal;
    bool fired = true;
    long skip = 0;
    long thrown = 0;
    for (; fired && skip < 10000; ++skip) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(skip) + " after the short write");
      TempDir tmp;
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), options).ok());
      ASSERT_TRUE(db.put_node(Input("kept"), nullptr).ok());
      const std::string before = ReadFile(tmp / kWalFileName);
      TrappedWrite write;
      {
        const ScopedFileSizeLimit limit(before.size() + 16);
        ASSERT_TRUE(limit.set());
        write = WriteFailingAfterItsFrames(
            skip, [&] { return db.put_node(Input(std::string(4096, 'x')), nullptr, c.flush); });
      }
      fired = write.fired;
      thrown += write.threw ? 1 : 0;
      EXPECT_TRUE(write.threw || !write.status.ok());
      ASSERT_TRUE(db.is_open());
      EXPECT_EQ(ReadFile(tmp / kWalFileName), before);
      ASSERT_TRUE(db.put_node(Input("later"), nullptr).ok());
      const std::string acknowledged = LiveState(db);
      ASSERT_TRUE(db.close().ok());

      const Status opened = db.open(tmp.path(), options);
      ASSERT_TRUE(opened.ok()) << opened.message;
      EXPECT_EQ(LiveState(db), acknowledged);
    }
    EXPECT_FALSE(fired) << c.name << ": the allocations after the short write were not all tried";
    EXPECT_GT(thrown, 0) << c.name;
  }
}

// Whether `state` (LiveState) shows a live node with `content`.
bool Shows(const std::string& state, const std::string& content) {
  return state.find(":" + content + "\n") != std::string::npos;
}

// A batch and a node meet in one group, the batch leading it, and every
// allocation the leader makes from the batch's start on fails in turn: the
// batch's own, the other member's (the leader runs it), the group's flush
// and upkeep. Each member is kept whole exactly when its caller was told it
// succeeded, and undone whole otherwise, in the tables and in the log.
TEST(CommitOutOfMemoryTest, GroupMembersAreKeptOrUndoneWholeWhereverTheLeaderRunsOutOfMemory) {
  BatchInput batch;
  batch.nodes = {Input("c"), Input("d")};
  batch.edges = {EdgeOf(2, 3)};
  const NodeInput beside = Input("beside");
  const TempDir seed;
  Seed(seed.path());
  bool fired = true;
  long thrown = 0;
  for (long skip = 0; fired && skip < 10000; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip + 1) + " of the leader failing");
    TempDir tmp;
    std::filesystem::copy(seed.path(), tmp.path(), std::filesystem::copy_options::recursive);
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    TrappedWrite batch_write;
    TrappedWrite beside_write;
    BatchResult result;
    RunAsOneGroup(db, 2, [&](size_t i) {
      if (i == 0) {
        batch_write = WriteFailingAt(nullptr, skip, [&] { return db.put_batch(batch, &result); });
      } else {
        beside_write = WriteFailingAt(nullptr, -1, [&] { return db.put_node(beside, nullptr); });
      }
    });
    fired = batch_write.fired;
    thrown += batch_write.threw ? 1 : 0;
    if (!fired) {
      EXPECT_TRUE(batch_write.succeeded()) << batch_write.told();
      EXPECT_TRUE(beside_write.succeeded()) << beside_write.told();
      EXPECT_EQ(internal_state(db)->largest_group, 2u);
    }
    ASSERT_TRUE(db.is_open());
    const std::string shown = LiveState(db);
    EXPECT_EQ(Shows(shown, "c"), batch_write.succeeded()) << batch_write.told();
    EXPECT_EQ(Shows(shown, "d"), batch_write.succeeded()) << batch_write.told();
    EXPECT_EQ(db.edge_count(), batch_write.succeeded() ? 1u : 0u);
    EXPECT_EQ(Shows(shown, "beside"), beside_write.succeeded()) << beside_write.told();
    if (batch_write.succeeded()) {
      EXPECT_EQ(result.node_ids, (std::vector<uint32_t>{2, 3}));
    }
    WriteOnAndReopen(db, tmp.path());
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(fired) << "the allocations were not all tried";
  EXPECT_GT(thrown, 0);
}

// Whichever allocation fails in the upkeep after a flush that succeeded
// (here the automatic checkpoint after every write), the write is
// acknowledged, is readable, and survives a reopen; the failure shows as a
// maintenance warning.
TEST(CommitOutOfMemoryTest, UpkeepOutOfMemoryAfterTheFlushStillAcknowledgesTheWrite) {
  TempDir tmp;
  DBOptions options = Options();
  options.wal_rotate_bytes = 1;
  std::map<uint32_t, std::string> acknowledged;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), options).ok());
    bool fired = true;
    long skip = 0;
    for (; fired && skip < 10000; ++skip) {
      SCOPED_TRACE("allocation " + std::to_string(skip) + " into the checkpoint's data file write");
      const std::string content = "node " + std::to_string(skip);
      uint32_t id = 0;
      Status status;
      {
        const AllocationTrap trap("VELORADB_TEST_FAIL_CHECKPOINT_WRITE", skip);
        status = PutNode(db, content, &id);
        fired = trap.fired();
      }
      ASSERT_TRUE(status.ok()) << status.message;
      acknowledged[id] = content;
      const std::optional<Node> node = db.get_node(id);
      ASSERT_TRUE(node.has_value());
      EXPECT_EQ(node->content, content);
      if (skip == 0) {
        EXPECT_EQ(internal_state(db)->maintenance_warning, "automatic WAL rotation: std::bad_alloc");
      }
    }
    EXPECT_FALSE(fired) << "the allocations of the upkeep were not all tried";
    EXPECT_GT(skip, 1);
  }
  VeloraDB db;
  const Status opened = db.open(tmp.path(), options);
  ASSERT_TRUE(opened.ok()) << opened.message;
  EXPECT_EQ(db.node_count(), acknowledged.size());
  for (const auto& [id, content] : acknowledged) {
    const std::optional<Node> node = db.get_node(id);
    ASSERT_TRUE(node.has_value()) << id;
    EXPECT_EQ(node->content, content);
  }
}

}  // namespace
}  // namespace velora
