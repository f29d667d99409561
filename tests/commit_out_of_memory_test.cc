// Running out of memory around a commit's flush. A write's result is decided
// by its own work and the flush: once the flush has made it durable it is
// acknowledged whatever the upkeep after it meets, and a flush that fails
// leaves nothing of the group visible or in the log, however little memory
// is left to say why.
//
// The failing allocation is placed at an exact step through the fault
// switches: the engine reads each VELORADB_TEST_FAIL_* variable at the step
// it guards, and this program's getenv arms the trap when the chosen one is
// read. The trap then fails the allocation a given number of allocations
// later, once, on the thread that read the switch (a single-threaded write
// here, whose group this thread leads).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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
#include "tests/db_inputs.h"
#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"

namespace {

// The switch whose read arms the trap, and how many allocations after that
// read the failing one comes; -1 while no trap is pending or running.
thread_local const char* t_trap_switch = nullptr;
thread_local long t_trap_skip = 0;
thread_local long t_countdown = -1;
thread_local bool t_fired = false;

}  // namespace

// The C library's lookup, with the trap added. It allocates nothing.
extern "C" char* getenv(const char* name) noexcept {
  const size_t length = std::strlen(name);
  char* value = nullptr;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      value = *entry + length + 1;
      break;
    }
  }
  if (t_trap_switch != nullptr && std::strcmp(name, t_trap_switch) == 0) {
    t_trap_switch = nullptr;
    t_countdown = t_trap_skip;
  }
  return value;
}

// Not inlined: the compiler would otherwise pair the free below with a
// new-expression at each call site and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (t_countdown >= 0 && t_countdown-- == 0) {
    t_fired = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velora {
namespace {

using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::ScopedFileSizeLimit;
using test_support::TempDir;

DBOptions Options() { return OptionsOfDimension(2); }
NodeInput Input(const std::string& content) { return NodeOf(content, {1, 2}); }

// Fails the allocation `skip` allocations after `variable` is next read, for
// the object's life; fired() tells whether that allocation came.
class AllocationTrap {
 public:
  AllocationTrap(const char* variable, long skip) {
    t_fired = false;
    t_trap_skip = skip;
    t_trap_switch = variable;
  }
  ~AllocationTrap() {
    t_trap_switch = nullptr;
    t_countdown = -1;
  }
  AllocationTrap(const AllocationTrap&) = delete;
  AllocationTrap& operator=(const AllocationTrap&) = delete;
  bool fired() const { return t_fired; }
};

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
// after its frames go to the log: whether it threw, its Status otherwise,
// and whether the failing allocation came at all.
struct TrappedWrite {
  bool threw = false;
  Status status;
  bool fired = false;
};
TrappedWrite WriteFailingAfterItsFrames(long skip, const std::function<Status()>& write) {
  TrappedWrite result;
  const AllocationTrap trap("VELORADB_TEST_FAIL_WAL_WRITE", skip);
  try {
    result.status = write();
  } catch (const std::bad_alloc&) {
    result.threw = true;
  }
  result.fired = trap.fired();
  return result;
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
