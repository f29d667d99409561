// Durability: injected failures, checkpoints, rotation, crashes inside a
// checkpoint, and a process killed while writing. After each scenario the
// database is reopened and must hold exactly what was committed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/fault_injection.h"
#include "storage/file_names.h"
#include "tests/db_inputs.h"
#include "tests/file_size_limit.h"
#include "tests/killed_child.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::DescribeWaitStatus;
using test_support::KilledChild;
using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::ScopedFileSizeLimit;
using test_support::TempDir;
using test_support::WriteFile;

DBOptions Options() { return OptionsOfDimension(2); }
NodeInput Input(const std::string& content) { return NodeOf(content, {1, 2}); }

// Every live node's content at the current snapshot, by id.
std::map<uint32_t, std::string> LiveContents(VeloraDB& db) {
  std::map<uint32_t, std::string> out;
  const VeloraDB::Impl& impl = *internal_state(db);
  for (const NodeRow& node : impl.nodes) {
    if (impl.node_visible(node.id, impl.current_snapshot())) out[node.id] = std::string(node.content());
  }
  return out;
}

size_t LiveEdges(VeloraDB& db) { return internal_state(db)->live_edge_count; }

// The value of one line of the inspect report.
std::string InspectValue(const VeloraDB& db, const std::string& key) {
  std::string report;
  EXPECT_TRUE(db.inspect(&report).ok());
  const std::string prefix = "\n" + key + "=";
  const size_t at = report.find(prefix);
  if (at == std::string::npos) return "<missing>";
  const size_t begin = at + prefix.size();
  return report.substr(begin, report.find('\n', begin) - begin);
}

// A node write whose frames outgrow the file-size limit set for it: the log
// takes their first bytes and refuses the rest, as a full disk does.
Status PutStoppingHalfWay(VeloraDB& db, const fs::path& log) {
  const ScopedFileSizeLimit limit(fs::file_size(log) + 16);
  EXPECT_TRUE(limit.set());
  return db.put_node(Input(std::string(4096, 'x')), nullptr);
}

TEST(DurabilityTest, InjectedFailuresLoseNothingCommittedAndShowNothingFailed) {
  struct Case {
    const char* variable;
    const char* message;
    std::function<Status(VeloraDB&)> operation;
    bool write_commits;  // the operation's write is committed despite the failure
    bool stops_writes;   // the handle takes no write after it until reopened
  };
  auto put = [](VeloraDB& db) { return db.put_node(Input("failed"), nullptr); };
  auto compact = [](VeloraDB& db) { return db.compact(); };
  auto close = [](VeloraDB& db) { return db.close(); };
  const Case cases[] = {
      {"VELORADB_TEST_FAIL_WAL_APPEND", "injected WAL append failure", put, false, false},
      {"VELORADB_TEST_FAIL_WAL_WRITE", "injected WAL write failure", put, false, false},
      {"VELORADB_TEST_FAIL_WAL_FSYNC", "injected WAL fsync failure", put, false, true},
      {"VELORADB_TEST_FAIL_CHECKPOINT_WRITE", "injected checkpoint write failure", compact, false, false},
      {"VELORADB_TEST_FAIL_CHECKPOINT_RENAME", "injected checkpoint rename failure", compact, false, false},
      {"VELORADB_TEST_FAIL_MANIFEST_RENAME", "injected manifest rename failure", close, false, false},
      {"VELORADB_TEST_FAIL_BACKUP_COPY", "injected backup copy failure",
       [](VeloraDB& db) { return db.backup(internal_state(db)->dir / "backup"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    TempDir tmp;
    std::map<uint32_t, std::string> committed;
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      ASSERT_TRUE(db.put_node(Input("kept"), nullptr).ok());
      ASSERT_TRUE(db.compact().ok());
      ASSERT_TRUE(db.put_node(Input("in the log"), nullptr).ok());
      ASSERT_TRUE(db.delete_node(0).ok());
      committed = LiveContents(db);
      {
        ScopedEnv fail(c.variable, "1");
        Status s = c.operation(db);
        EXPECT_TRUE(s.is(StatusCode::io_error)) << s.message;
        EXPECT_EQ(s.message, c.message);
      }
      if (db.is_open()) {
        EXPECT_EQ(LiveContents(db), committed);
        uint32_t id = 0;
        if (c.stops_writes) {
          // A later flush could succeed over pages that never reached the
          // disk: the handle reads on but takes no write until reopened.
          EXPECT_EQ(db.put_node(Input("after"), &id).message,
                    std::string("writes refused until the database is closed and opened again after a failed WAL fsync: ") +
                        c.message);
        } else {
          // The handle stays usable after the failure.
          ASSERT_TRUE(db.put_node(Input("after"), &id).ok());
          committed[id] = "after";
        }
      }
    }
    VeloraDB reopened;
    ASSERT_TRUE(reopened.open(tmp.path(), Options()).ok());
    EXPECT_EQ(LiveContents(reopened), committed);
  }
}

TEST(DurabilityTest, CheckpointDropsDeletedRowsAndEmptiesTheLog) {
  TempDir tmp;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    ASSERT_TRUE(db.compact().ok());
    EXPECT_EQ(fs::file_size(tmp / kDataFileName), 0u);
    EXPECT_EQ(fs::file_size(tmp / kWalFileName), 0u);
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(db.put_node(Input("a"), &a).ok());
    ASSERT_TRUE(db.put_node(Input("b"), &b).ok());
    EdgeInput edge;
    edge.from = a;
    edge.to = b;
    ASSERT_TRUE(db.put_edge(edge, nullptr).ok());
    ASSERT_TRUE(db.delete_node(b).ok());
    ASSERT_TRUE(db.compact().ok());
    EXPECT_EQ(fs::file_size(tmp / kWalFileName), 0u);
  }
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  EXPECT_EQ(LiveContents(db), (std::map<uint32_t, std::string>{{0, "a"}}));
  // The deleted node and its edge are gone from every snapshot; the counters
  // restart just past the highest surviving row.
  EXPECT_EQ(internal_state(db)->nodes.size(), 1u);
  EXPECT_TRUE(internal_state(db)->edges.empty());
  EXPECT_EQ(db.snapshot(), 1u);
}

TEST(DurabilityTest, RotationCheckpointsAndItsFailureIsAWarningKeptOnce) {
  TempDir tmp;
  DBOptions options = Options();
  options.wal_rotate_bytes = 1;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), options).ok());
  ASSERT_TRUE(db.put_node(Input("one"), nullptr).ok());
  EXPECT_EQ(fs::file_size(tmp / kWalFileName), 0u);
  {
    ScopedEnv fail("VELORADB_TEST_FAIL_CHECKPOINT_WRITE", "1");
    ASSERT_TRUE(db.put_node(Input("two"), nullptr).ok());
    ASSERT_TRUE(db.put_node(Input("three"), nullptr).ok());
  }
  EXPECT_EQ(internal_state(db)->maintenance_warning,
            "automatic WAL rotation: injected checkpoint write failure");
  EXPECT_GT(fs::file_size(tmp / kWalFileName), 0u);
  ASSERT_TRUE(db.compact().ok());
  EXPECT_EQ(internal_state(db)->maintenance_warning, "");
  ASSERT_TRUE(db.close().ok());
  ASSERT_TRUE(db.open(tmp.path(), options).ok());
  EXPECT_EQ(LiveContents(db).size(), 3u);
}

// A crash between installing the checkpoint's data file and emptying the log
// leaves the new data file beside the old log; a failed truncation leaves the
// handle appending to that old log. Both must reopen to the committed state,
// even when the checkpoint dropped rows that the old log names.
TEST(DurabilityTest, CrashInsideACheckpointReopensToTheCommittedState) {
  for (bool writes_after : {false, true}) {
    SCOPED_TRACE(writes_after ? "handle kept appending to the old log" : "crash right after the rename");
    TempDir tmp;
    std::map<uint32_t, std::string> committed;
    std::string old_log;
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(db.put_node(Input("n" + std::to_string(i)), nullptr).ok());
      // The nodes reach the data file, so the log below names rows it does
      // not create itself.
      ASSERT_TRUE(db.compact().ok());
      EdgeInput edge;
      edge.from = 2;
      edge.to = 3;
      ASSERT_TRUE(db.put_edge(edge, nullptr).ok());
      ASSERT_TRUE(db.delete_node(3).ok());  // highest id: the checkpoint drops it
      old_log = ReadFile(tmp / kWalFileName);
      ASSERT_TRUE(db.compact().ok());
      if (writes_after) {
        ASSERT_TRUE(db.put_node(Input("later"), nullptr).ok());
        ASSERT_TRUE(db.delete_node(1).ok());
      }
      committed = LiveContents(db);
      ASSERT_TRUE(db.close().ok());
    }
    WriteFile(tmp / kWalFileName, old_log + ReadFile(tmp / kWalFileName));
    for (int round = 0; round < 2; ++round) {
      VeloraDB db;
      Status s = db.open(tmp.path(), Options());
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(LiveContents(db), committed);
      EXPECT_EQ(LiveEdges(db), 0u);
      // New writes after such a recovery replay as well.
      if (round == 0) {
        uint32_t id = 0;
        ASSERT_TRUE(db.put_node(Input("after recovery"), &id).ok());
        committed[id] = "after recovery";
      }
    }
  }
}

// A checkpoint's data file names the log bytes it covers. Writes deferred or
// never synced may be only in memory when it runs; should the machine crash
// after the new data file is installed and before the log is emptied, the
// disk holds the log as it was last flushed, and that must open. Here no
// flush gets through after the synced deletion.
TEST(DurabilityTest, CheckpointAfterUnflushedWritesLeavesWhatTheDiskHoldsOpenable) {
  TempDir tmp;
  std::map<uint32_t, std::string> durable;
  std::string flushed_log;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
    ASSERT_TRUE(db.put_node(Input("b"), nullptr).ok());
    ASSERT_TRUE(db.compact().ok());
    ASSERT_TRUE(db.delete_node(1).ok());  // the highest id: a checkpoint drops it
    durable = LiveContents(db);
    flushed_log = ReadFile(tmp / kWalFileName);
    EdgeInput edge;
    ASSERT_TRUE(db.put_edge(edge, nullptr, LogFlush::deferred).ok());
    ScopedEnv fail("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
    (void)db.compact();
  }
  // The crash: whatever data file the checkpoint left, beside the log as the
  // disk holds it.
  WriteFile(tmp / kWalFileName, flushed_log);
  VeloraDB db;
  const Status s = db.open(tmp.path(), Options());
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(LiveContents(db), durable);
}

// After a failed flush the handle takes no write, flush or checkpoint: a
// later flush could succeed over pages that never reached the disk. Reads go
// on; a reopen replays what the log holds, which is exactly what was
// acknowledged as durable (the deferred writes the failed flush was to make
// durable are gone), and takes writes again.
TEST(DurabilityTest, FailedFlushStopsWritesUntilReopened) {
  TempDir tmp;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  uint32_t a = 0;
  uint32_t b = 0;
  ASSERT_TRUE(db.put_node(Input("a"), &a).ok());
  ASSERT_TRUE(db.put_node(Input("b"), &b, LogFlush::deferred).ok());
  EdgeInput edge;
  edge.from = a;
  edge.to = b;
  ASSERT_TRUE(db.put_edge(edge, nullptr, LogFlush::deferred).ok());
  const std::map<uint32_t, std::string> acknowledged = LiveContents(db);
  {
    ScopedEnv fail("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
    EXPECT_EQ(db.flush_wal().message, "injected WAL fsync failure");
  }

  const std::string refusal =
      "writes refused until the database is closed and opened again after a failed WAL fsync: injected WAL fsync failure";
  const std::string log = ReadFile(tmp / kWalFileName);
  BatchInput batch;
  batch.nodes = {Input("batched")};
  ExtractionInput extraction;
  extraction.source_id = "source";
  extraction.nodes.resize(1);
  extraction.nodes[0].external_id = "x";
  extraction.nodes[0].content = "extracted";
  extraction.nodes[0].vector = {1, 2};
  ExtractionResult extracted;
  const std::vector<std::pair<const char*, std::function<Status()>>> refused = {
      {"put_node", [&] { return db.put_node(Input("c"), nullptr); }},
      {"deferred put_node", [&] { return db.put_node(Input("c"), nullptr, LogFlush::deferred); }},
      {"put_edge", [&] { return db.put_edge(edge, nullptr); }},
      {"delete_node", [&] { return db.delete_node(a); }},
      {"put_batch", [&] { return db.put_batch(batch, nullptr); }},
      {"put_extraction", [&] { return db.put_extraction(extraction, &extracted); }},
      {"flush_wal", [&] { return db.flush_wal(); }},
      {"compact", [&] { return db.compact(); }},
  };
  for (const auto& [name, operation] : refused) {
    const Status s = operation();
    EXPECT_TRUE(s.is(StatusCode::io_error)) << name;
    EXPECT_EQ(s.message, refusal) << name;
  }
  EXPECT_EQ(ReadFile(tmp / kWalFileName), log);
  EXPECT_EQ(LiveContents(db), acknowledged);
  EXPECT_EQ(LiveEdges(db), 1u);
  ASSERT_TRUE(db.close().ok());

  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  EXPECT_EQ(LiveContents(db), (std::map<uint32_t, std::string>{{a, "a"}}));
  EXPECT_EQ(LiveEdges(db), 0u);
  uint32_t c = 0;
  ASSERT_TRUE(db.put_node(Input("c"), &c).ok());
  ASSERT_TRUE(db.compact().ok());
}

// The fsync that makes a rollback's cut durable fails. The system reports a
// failed write-back once, and the rollback's descriptor took the report: the
// pages it lost may be any of the log's, so a later flush that succeeds
// proves nothing. Writes and flushes stop, inspect says why, and a reopen
// holds exactly the writes acknowledged as durable.
TEST(DurabilityTest, FailedFsyncOfARollbackStopsWritesUntilReopened) {
  TempDir tmp;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
  ASSERT_TRUE(db.put_node(Input("b"), nullptr, LogFlush::deferred).ok());
  const std::map<uint32_t, std::string> acknowledged = LiveContents(db);
  EXPECT_EQ(InspectValue(db, "maintenance_required"), "false");

  const std::string fsync_failure = "fsync WAL failed: fsync failed: " +
                                    std::make_error_code(std::errc::io_error).message();
  {
    ScopedFault failing_fsync(Fault::log_cut_flush);
    const Status s = PutStoppingHalfWay(db, tmp / kWalFileName);
    EXPECT_TRUE(s.is(StatusCode::io_error));
    EXPECT_EQ(s.message, "rollback WAL append failed: " + fsync_failure);
  }
  const std::string refusal =
      "writes refused until the database is closed and opened again after a failed WAL fsync: " + fsync_failure;
  EXPECT_EQ(db.flush_wal().message, refusal);
  EXPECT_EQ(db.put_node(Input("d"), nullptr).message, refusal);
  EXPECT_EQ(db.put_node(Input("d"), nullptr, LogFlush::deferred).message, refusal);
  EXPECT_EQ(db.compact().message, refusal);
  EXPECT_TRUE(db.writes_refused());
  EXPECT_EQ(InspectValue(db, "maintenance_required"), "true");
  EXPECT_EQ(InspectValue(db, "maintenance_warning"), "WAL fsync: " + refusal);
  EXPECT_EQ(LiveContents(db), acknowledged);
  ASSERT_TRUE(db.close().ok());

  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  EXPECT_EQ(LiveContents(db), (std::map<uint32_t, std::string>{{0, "a"}}));
  EXPECT_FALSE(db.writes_refused());
  EXPECT_EQ(InspectValue(db, "maintenance_warning"), "");
  ASSERT_TRUE(db.put_node(Input("d"), nullptr).ok());
}

// The log as a power cut leaves it after a failed fsync, which Linux answers
// by marking the pages written since the last fsync that succeeded clean
// without writing them: the disk keeps its older blocks there (zeros past
// the `durable` bytes that fsync covered). A later fsync that succeeds writes
// the pages dirtied again after the failure, from the one holding
// `touched_from` (the lowest offset the log was cut or appended at since),
// and the log's size.
std::string LogAfterPowerCut(const std::string& log, size_t durable, size_t touched_from) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t rewritten = std::min(touched_from / page * page, log.size());
  std::string disk = log;
  if (rewritten > durable) disk.replace(durable, rewritten - durable, rewritten - durable, '\0');
  return disk;
}

// A failed fsync of the log after a deferred write, then a power cut. Had the
// log kept the deferred write, whose pages the failure dropped, the next
// fsync that succeeds (the cut of the failed write, or writes after a
// reopen) would make the log's size durable around a hole. Every fsync of
// the log is tried failing: a write's own, flush_wal's, a checkpoint's, that
// of a cut-back of a write stopping half-way, and that of the repair of the
// half frame such a write leaves when its cut fails. The database opens after
// the power cut with every write acknowledged as durable, those made after a
// reopen included, and without the deferred one.
TEST(DurabilityTest, FailedFsyncAfterADeferredWriteLeavesNoHoleForAPowerCut) {
  using Step = std::function<Status(VeloraDB&, const fs::path& log, const EdgeInput& edge)>;
  auto failing_fsync = [](const Step& step) -> Step {
    return [step](VeloraDB& db, const fs::path& log, const EdgeInput& edge) {
      ScopedEnv fail("VELORADB_TEST_FAIL_WAL_FSYNC", "1");
      return step(db, log, edge);
    };
  };
  const Step synced_edge =
      failing_fsync([](VeloraDB& db, const fs::path&, const EdgeInput& edge) { return db.put_edge(edge, nullptr); });
  struct Case {
    const char* name;
    Step fail;
    bool writes_after_reopen;
  };
  const Case cases[] = {
      {"a synced write's flush, power cut at once", synced_edge, false},
      {"a synced write's flush", synced_edge, true},
      {"flush_wal", failing_fsync([](VeloraDB& db, const fs::path&, const EdgeInput&) { return db.flush_wal(); }),
       true},
      {"a checkpoint's flush",
       failing_fsync([](VeloraDB& db, const fs::path&, const EdgeInput&) { return db.compact(); }), true},
      {"a cut-back's flush",
       [](VeloraDB& db, const fs::path& log, const EdgeInput&) {
         ScopedFault failing_cut_flush(Fault::log_cut_flush);
         return PutStoppingHalfWay(db, log);
       },
       true},
      {"the flush of a damaged tail's repair",
       [](VeloraDB& db, const fs::path& log, const EdgeInput&) {
         {
           ScopedFault failing_cut(Fault::log_resize);
           EXPECT_FALSE(PutStoppingHalfWay(db, log).ok());
         }
         ScopedFault failing_cut_flush(Fault::log_cut_flush);
         return db.put_node(Input("c"), nullptr);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path log = tmp / kWalFileName;
    std::map<uint32_t, std::string> durable;
    size_t durable_bytes = 0;
    size_t touched_from = 0;
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      EdgeInput edge;
      ASSERT_TRUE(db.put_node(Input("a"), &edge.from).ok());
      durable = LiveContents(db);
      durable_bytes = fs::file_size(log);
      // Pages of its own beyond the one the log's durable end is in.
      ASSERT_TRUE(db.put_node(Input(std::string(5000, 'b')), &edge.to, LogFlush::deferred).ok());
      EXPECT_FALSE(c.fail(db, log, edge).ok());
      EXPECT_TRUE(db.writes_refused());
      touched_from = fs::file_size(log);
      if (c.writes_after_reopen) {
        ASSERT_TRUE(db.close().ok());
        ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
        for (const char* content : {"d", "e"}) {
          uint32_t id = 0;
          ASSERT_TRUE(db.put_node(Input(content), &id).ok());
          durable[id] = content;
        }
      }
    }
    WriteFile(log, LogAfterPowerCut(ReadFile(log), durable_bytes, touched_from));
    VeloraDB db;
    const Status s = db.open(tmp.path(), Options());
    EXPECT_TRUE(s.ok()) << s.message;
    if (s.ok()) {
      EXPECT_EQ(LiveContents(db), durable);
    }
  }
}

// Three faults in a row. A write stops half-way and its cut-back fails, so
// the log ends in half a frame; a checkpoint then must not describe that
// tail in its marker, for the next write cuts it off and a reopen would no
// longer find the marker's prefix, replaying the whole log over the new data
// file (whose highest row, deleted, is gone). The checkpoint repairs the
// tail first, or refuses while it cannot.
TEST(DurabilityTest, CheckpointNeverCoversADamagedTail) {
  TempDir tmp;
  std::map<uint32_t, std::string> acknowledged;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
    ASSERT_TRUE(db.put_node(Input("b"), nullptr).ok());
    ASSERT_TRUE(db.compact().ok());
    ASSERT_TRUE(db.delete_node(1).ok());
    {
      ScopedFault failing_cut(Fault::log_resize);
      const Status s = PutStoppingHalfWay(db, tmp / kWalFileName);
      EXPECT_EQ(s.message.rfind("rollback WAL append failed: ", 0), 0u) << s.message;
      EXPECT_FALSE(db.compact().ok());
    }
    uint32_t id = 0;
    const Status written = db.put_node(Input("d"), &id);
    ASSERT_TRUE(written.ok()) << written.message;
    acknowledged = LiveContents(db);
    EXPECT_EQ(acknowledged, (std::map<uint32_t, std::string>{{0, "a"}, {id, "d"}}));
  }
  VeloraDB reopened;
  const Status opened = reopened.open(tmp.path(), Options());
  ASSERT_TRUE(opened.ok()) << opened.message;
  EXPECT_EQ(LiveContents(reopened), acknowledged);
  ASSERT_TRUE(reopened.compact().ok());
}

// A checkpoint that stops after emptying the log and before its final
// MANIFEST (the lattice file cannot be written here), in a process that then
// dies. The new data file holds only the highest node, far past the rows it
// has; the reopen must still accept it and hold exactly what was committed.
TEST(DurabilityTest, CrashAfterACheckpointEmptiedTheLogReopens) {
  TempDir tmp;
  DBOptions options = Options();
  options.physical_lattice_storage = true;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VeloraDB db;
    if (!db.open(tmp.path(), options).ok()) ::_exit(3);
    for (int i = 0; i < 30; ++i) {
      if (!db.put_node(Input("n" + std::to_string(i)), nullptr).ok()) ::_exit(4);
    }
    for (uint32_t id = 0; id < 29; ++id) {
      if (!db.delete_node(id).ok()) ::_exit(5);
    }
    // A directory where the lattice file's temporary goes: that write fails.
    std::error_code ec;
    fs::create_directory(tmp / "velora.lattice.tmp", ec);
    if (ec) ::_exit(6);
    if (db.compact().ok()) ::_exit(7);
    if (fs::file_size(tmp / kWalFileName, ec) != 0 || ec) ::_exit(8);
    ::_exit(0);  // no close: the process ends as a crash would end it
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  VeloraDB db;
  const Status s = db.open(tmp.path(), options);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(LiveContents(db), (std::map<uint32_t, std::string>{{29, "n29"}}));
}

// A child process writes batches in a loop and reports each acknowledged one;
// it is killed at a random moment. Every acknowledged batch must be there,
// and the batch in flight either wholly or not at all.
TEST(DurabilityTest, KilledWriterLosesNoAcknowledgedWrite) {
  TempDir tmp;
  std::mt19937 rng(20261216);
  uint32_t acknowledged_total = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KilledChild child([&](int ack_fd) {
      VeloraDB db;
      if (!db.open(tmp.path(), Options()).ok()) ::_exit(3);
      for (uint32_t i = 0;; ++i) {
        BatchInput batch;
        const uint32_t base = internal_state(db)->next_node_id;
        batch.nodes = {Input("head"), Input("tail")};
        EdgeInput edge;
        edge.from = base;
        edge.to = base + 1;
        batch.edges = {edge};
        if (!db.put_batch(batch, nullptr).ok()) ::_exit(4);
        if (i % 7 == 6 && !db.compact().ok()) ::_exit(5);
        const char ack = 'k';
        if (::write(ack_fd, &ack, 1) != 1) ::_exit(6);
      }
    });
    ASSERT_TRUE(child.started());
    const int wanted = 1 + static_cast<int>(rng() % 20);
    int acked = 0;
    char buf;
    while (acked < wanted && child.Read(&buf)) ++acked;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    const int status = child.KillAndReap();
    // Acknowledgements written before the kill count as well.
    while (child.Read(&buf)) ++acked;
    ASSERT_TRUE(WIFSIGNALED(status)) << DescribeWaitStatus(status);
    acknowledged_total += static_cast<uint32_t>(acked);

    VeloraDB db;
    Status s = db.open(tmp.path(), Options());
    ASSERT_TRUE(s.ok()) << s.message;
    const size_t nodes = LiveContents(db).size();
    const size_t edges = LiveEdges(db);
    EXPECT_EQ(nodes % 2, 0u);
    EXPECT_EQ(nodes, 2 * edges);
    EXPECT_GE(edges, acknowledged_total);
    acknowledged_total = static_cast<uint32_t>(edges);
    ASSERT_TRUE(db.close().ok());
  }
}

// Reopens the database after its writer was killed with SIGKILL (`status`):
// it must open and hold the content of every node the child acknowledged.
void CheckAcknowledgedAfterKill(int status, const fs::path& dir, const std::set<std::string>& acknowledged) {
  ASSERT_TRUE(WIFSIGNALED(status)) << DescribeWaitStatus(status);

  VeloraDB db;
  const Status s = db.open(dir, Options());
  ASSERT_TRUE(s.ok()) << s.message;
  std::set<std::string> present;
  for (const auto& [id, content] : LiveContents(db)) present.insert(content);
  for (const std::string& content : acknowledged) EXPECT_TRUE(present.count(content)) << content;
  ASSERT_TRUE(db.close().ok());
}

// Several threads of a child process write synced nodes at once, so that
// their writes share flushes, and report each acknowledged node; the child is
// killed at a random moment. Every acknowledged node must be there after the
// reopen, and the database must open.
TEST(DurabilityTest, KilledConcurrentWritersLoseNoAcknowledgedWrite) {
  TempDir tmp;
  std::mt19937 rng(20261218);
  std::set<std::string> acknowledged;
  constexpr int kThreads = 6;
  // A fixed-size report; a pipe write this small is never interleaved.
  struct Ack {
    uint32_t thread;
    uint32_t seq;
  };
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() < give_up_at; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto content = [round](const Ack& ack) {
      return std::to_string(round) + "-" + std::to_string(ack.thread) + "-" + std::to_string(ack.seq);
    };
    KilledChild child([&](int ack_fd) {
      VeloraDB db;
      if (!db.open(tmp.path(), Options()).ok()) ::_exit(3);
      std::vector<std::thread> writers;
      for (uint32_t t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          for (uint32_t seq = 0;; ++seq) {
            const Ack ack{t, seq};
            uint32_t id = 0;
            if (!db.put_node(Input(content(ack)), &id).ok()) ::_exit(4);
            if (::write(ack_fd, &ack, sizeof(ack)) != sizeof(ack)) ::_exit(5);
          }
        });
      }
      for (auto& writer : writers) writer.join();
      ::_exit(6);
    });
    ASSERT_TRUE(child.started());
    Ack ack{};
    const int wanted = 1 + static_cast<int>(rng() % 60);
    for (int got = 0; got < wanted && child.Read(&ack); ++got) {
      acknowledged.insert(content(ack));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    const int status = child.KillAndReap();
    // Acknowledgements written before the kill count as well.
    while (child.Read(&ack)) acknowledged.insert(content(ack));
    CheckAcknowledgedAfterKill(status, tmp.path(), acknowledged);
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(acknowledged.empty());
}

// A child process opens the database, writes a node or two, closes it, and
// starts over, reporting each acknowledged node; it is killed at a random
// instant, so that kills land inside open and close as well as inside writes.
// Every next open must succeed, whatever instant the kill hit, and hold every
// acknowledged node.
TEST(DurabilityTest, KilledOpenCloseLoopNeverLocksTheDatabaseOut) {
  TempDir tmp;
  std::mt19937 rng(20261217);
  std::set<std::string> acknowledged;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 30 && std::chrono::steady_clock::now() < give_up_at; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KilledChild child([&](int ack_fd) {
      for (uint32_t cycle = 0;; ++cycle) {
        VeloraDB db;
        if (!db.open(tmp.path(), Options()).ok()) ::_exit(3);
        for (uint32_t i = 0; i <= cycle % 3; ++i) {
          const uint32_t seq = cycle * 4 + i;
          if (!db.put_node(Input(std::to_string(round) + "-" + std::to_string(seq)), nullptr).ok()) {
            ::_exit(4);
          }
          if (::write(ack_fd, &seq, sizeof(seq)) != sizeof(seq)) ::_exit(5);
        }
        if (cycle % 5 == 4 && !db.compact().ok()) ::_exit(6);
        if (!db.close().ok()) ::_exit(7);
      }
    });
    ASSERT_TRUE(child.started());
    uint32_t seq = 0;
    // Every third round lets the child get as far as one write first, so
    // that acknowledged writes are checked however slow the machine is.
    if (round % 3 == 0 && child.Read(&seq)) {
      acknowledged.insert(std::to_string(round) + "-" + std::to_string(seq));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    const int status = child.KillAndReap();
    while (child.Read(&seq)) {
      acknowledged.insert(std::to_string(round) + "-" + std::to_string(seq));
    }
    CheckAcknowledgedAfterKill(status, tmp.path(), acknowledged);
    if (HasFatalFailure()) return;
    // Neither the LOCK nor a temporary of one outlives the close.
    for (const fs::directory_entry& entry : fs::directory_iterator(tmp.path())) {
      EXPECT_NE(entry.path().filename().string().rfind(kLockFileName, 0), 0u) << entry.path();
    }
  }
  EXPECT_FALSE(acknowledged.empty()) << "no round got as far as a write";
}

}  // namespace
}  // namespace velora
