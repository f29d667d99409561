// The write-ahead log below the public operations: the fault switches and
// rollback, the repair of a tail a failed rollback left behind, and replay of
// the log and the data file (transactions, malformed records, the
// checkpointed log prefix, replay in pieces). The exact bytes of a first
// transaction and the torn and corrupt tails open meets are checked through
// the public operations, in storage_files_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "storage/codec.h"
#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/fault_injection.h"
#include "storage/file_names.h"
#include "storage/hash.h"
#include "storage/platform_posix.h"
#include "storage/wal_internal.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

constexpr uint64_t kPlaceholder = std::numeric_limits<uint64_t>::max();
constexpr const char* kFailAppend = "VELORADB_TEST_FAIL_WAL_APPEND";
constexpr const char* kFailWrite = "VELORADB_TEST_FAIL_WAL_WRITE";
constexpr const char* kFailFsync = "VELORADB_TEST_FAIL_WAL_FSYNC";

// ---------------------------------------------------------------- helpers ----

Node SampleNode(uint32_t id, const std::string& content, uint64_t version) {
  Node node;
  node.id = id;
  node.content = content;
  node.vector = {0.5f, -2.0f};
  node.created_version = version;
  return node;
}

Edge SampleEdge(uint32_t id, uint32_t from, uint32_t to, uint64_t version) {
  Edge edge;
  edge.id = id;
  edge.from = from;
  edge.to = to;
  edge.created_version = version;
  return edge;
}

// Item records as the write path builds them: the txid goes in after the kind.
std::string PutNode(uint64_t txid, const Node& node) {
  return "PUT_NODE\t" + std::to_string(txid) + "\t" + node_payload(node, "PUT_NODE").substr(9);
}

std::string PutEdge(uint64_t txid, const Edge& edge) {
  return "PUT_EDGE\t" + std::to_string(txid) + "\t" + edge_payload(edge, "PUT_EDGE").substr(9);
}

std::vector<std::string> Transaction(uint64_t txid, const std::vector<std::string>& items) {
  std::vector<std::string> records = {"BEGIN\t" + std::to_string(txid)};
  records.insert(records.end(), items.begin(), items.end());
  records.push_back("COMMIT\t" + std::to_string(txid));
  return records;
}

// One transaction that puts node `id` (txid and version id + 1).
std::vector<std::string> NodeTransaction(uint32_t id, const std::string& content) {
  return Transaction(id + 1, {PutNode(id + 1, SampleNode(id, content, id + 1))});
}

std::string Frames(const std::vector<std::string>& payloads) {
  std::string text;
  for (const std::string& payload : payloads) text += make_frame(payload);
  return text;
}

std::string Join(const std::vector<std::string>& fields, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back('\t');
    text += fields[i];
  }
  return text;
}

// `payload` with field `index` (0 is the kind) replaced by `value`.
std::string Replace(const std::string& payload, size_t index, const std::string& value) {
  std::vector<std::string> fields = split_tabs(payload);
  fields[index] = value;
  return Join(fields, fields.size());
}

// The first `count` fields of `payload`.
std::string Truncated(const std::string& payload, size_t count) {
  return Join(split_tabs(payload), count);
}

// Runs the calling thread on the first processor it may use until it goes,
// so that a replay meets a single processor and decodes every piece itself.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&allowed_);
    if (::sched_getaffinity(0, sizeof(allowed_), &allowed_) != 0) ADD_FAILURE() << "sched_getaffinity";
    int first = 0;
    while (!CPU_ISSET(first, &allowed_)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof(one), &one) != 0) ADD_FAILURE() << "sched_setaffinity";
  }
  ~OneProcessor() {
    if (::sched_setaffinity(0, sizeof(allowed_), &allowed_) != 0) ADD_FAILURE() << "sched_setaffinity";
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t allowed_;
};

// ---------------------------------------------------------------- fixture ----

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Configure(impl());
  }

  void TearDown() override {
    ::unsetenv(kFailAppend);
    ::unsetenv(kFailWrite);
    ::unsetenv(kFailFsync);
    impl()->log.close();
  }

  VeloraDB::Impl* impl() { return internal_state(db_); }
  fs::path wal_path() const { return dir_ / kWalFileName; }
  fs::path data_path() const { return dir_ / kDataFileName; }

  void Configure(VeloraDB::Impl* state) {
    state->options.dimension = 2;
    state->options.sync_wal = true;
    state->dir = dir_;
    state->wal_path = wal_path();
    state->data_path = data_path();
  }

  // An append that stops after half a frame of transaction `txid`, and whose
  // cut-back fails (`refused`: the cut itself, or the flush after it): the
  // log ends in a damaged tail.
  void DamageTheTail(uint64_t txid, Fault refused = Fault::log_resize) {
    VeloraDB::Impl::WalAppend failing;
    ASSERT_TRUE(impl()->begin_wal_append_unlocked(&failing).ok());
    failing.buffer =
        Frames(Transaction(txid, {PutNode(txid, SampleNode(static_cast<uint32_t>(txid - 1), "torn", txid))}))
            .substr(0, 20);
    ASSERT_TRUE(impl()->write_wal_append_unlocked(&failing).ok());
    ScopedFault refused_cut(refused);
    ASSERT_EQ(::setenv(kFailWrite, "1", 1), 0);
    failing.buffer = "rest of the frame";
    const Status s = impl()->write_wal_append_unlocked(&failing);
    ::unsetenv(kFailWrite);
    EXPECT_THAT(s.message, ::testing::StartsWith("rollback WAL append failed: "));
  }

  // Replays the data file and then the log into `fresh` as open does.
  Status Replay(VeloraDB* fresh) {
    VeloraDB::Impl* state = internal_state(*fresh);
    Configure(state);
    Status s = state->load_framed_file(state->data_path, VeloraDB::Impl::FramedFile::data);
    if (s.ok()) s = state->load_framed_file(state->wal_path, VeloraDB::Impl::FramedFile::log);
    if (s.ok()) state->rebuild_indexes();
    return s;
  }

  // Contents of the live nodes after a replay, in id order.
  std::vector<std::string> ReplayedContents() {
    VeloraDB fresh;
    const Status s = Replay(&fresh);
    EXPECT_TRUE(s.ok()) << s.message;
    std::vector<std::string> contents;
    const VeloraDB::Impl* state = internal_state(fresh);
    for (const NodeRow& node : state->nodes) {
      if (state->node_visible(node.id, state->current_snapshot())) contents.emplace_back(node.content());
    }
    return contents;
  }

  TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  VeloraDB db_;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ----------------------------------------------------------------- append ----

TEST_F(WalTest, FaultSwitchesFailTheAppendAndLeaveTheLogAsItWas) {
  struct Case {
    const char* variable;
    bool sync_wal;
    std::string message;  // empty: the switch has no effect
  };
  const std::vector<Case> cases = {
      {kFailAppend, true, "injected WAL append failure"},
      {kFailWrite, true, "injected WAL write failure"},
      {kFailFsync, true, "injected WAL fsync failure"},
      {kFailWrite, false, "injected WAL write failure"},
      {kFailFsync, false, ""},
  };
  uint32_t next_id = 0;
  std::vector<std::string> committed;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + (c.sync_wal ? " sync" : " nosync"));
    impl()->options.sync_wal = c.sync_wal;
    const uint64_t before = fs::exists(wal_path()) ? fs::file_size(wal_path()) : 0;
    const std::string content = std::string("n").append(std::to_string(next_id));
    ASSERT_EQ(::setenv(c.variable, "1", 1), 0);
    const Status s = impl()->append_wal_unlocked(NodeTransaction(next_id, content));
    ::unsetenv(c.variable);
    if (c.message.empty()) {
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_GT(fs::file_size(wal_path()), before);
      committed.push_back(content);
      ++next_id;
    } else {
      EXPECT_EQ(s.code, 3);
      EXPECT_EQ(s.message, c.message);
      EXPECT_EQ(fs::exists(wal_path()) ? fs::file_size(wal_path()) : 0, before);
    }
    // The descriptor still works after the failure.
    const std::string after = std::string("n").append(std::to_string(next_id));
    ASSERT_TRUE(impl()->append_wal_unlocked(NodeTransaction(next_id, after)).ok());
    committed.push_back(after);
    ++next_id;
  }
  EXPECT_EQ(ReplayedContents(), committed);
}

TEST_F(WalTest, OnlyTheExactValueOneTurnsASwitchOn) {
  for (const char* value : {"0", "", "yes", "1 ", "11"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(::setenv(kFailAppend, value, 1), 0);
    EXPECT_TRUE(impl()->append_wal_unlocked(Transaction(1, {})).ok());
  }
}

TEST_F(WalTest, UnopenableLogReportsTheOpenFailure) {
  impl()->wal_path = dir_ / "missing" / kWalFileName;
  const Status s = impl()->append_wal_unlocked(Transaction(1, {}));
  EXPECT_EQ(s.code, 3);
  EXPECT_THAT(s.message, ::testing::StartsWith("open WAL fd failed: open append failed: "));
  EXPECT_FALSE(impl()->log.is_open());
}

// A rollback whose cut fails may leave half a transaction at the end of the
// log. The next append must not write its frames after that half line.
TEST_F(WalTest, FailedRollbackRefusesAppendsUntilTheTailIsCutBack) {
  const auto first = Transaction(1, {PutNode(1, SampleNode(0, "first", 1))});
  ASSERT_TRUE(impl()->append_wal_unlocked(first).ok());
  const uint64_t good_size = fs::file_size(wal_path());
  const std::string reason = std::make_error_code(std::errc::io_error).message();

  std::optional<ScopedFault> failing_resize(std::in_place, Fault::log_resize);
  ASSERT_EQ(::setenv(kFailFsync, "1", 1), 0);
  Status s = impl()->append_wal_unlocked(Transaction(2, {PutNode(2, SampleNode(1, "lost", 2))}));
  ::unsetenv(kFailFsync);
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(s.message, "rollback WAL append failed: " + reason);
  EXPECT_FALSE(impl()->log.is_open());
  // As if the failed write had stopped in the middle of a line.
  fs::resize_file(wal_path(), good_size + 10);

  const auto third = Transaction(3, {PutNode(3, SampleNode(1, "third", 3))});
  s = impl()->append_wal_unlocked(third);
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(s.message, "WAL tail needs repair after a failed rollback: " + reason);
  EXPECT_EQ(fs::file_size(wal_path()), good_size + 10);

  failing_resize.reset();
  ASSERT_TRUE(impl()->append_wal_unlocked(third).ok());
  EXPECT_EQ(ReadFile(wal_path()), Frames(first) + Frames(third));
  EXPECT_THAT(ReplayedContents(), ElementsAre("first", "third"));

  // Repaired once, the log takes appends as usual.
  ASSERT_TRUE(impl()->append_wal_unlocked(Transaction(4, {})).ok());
  EXPECT_EQ(ReadFile(wal_path()), Frames(first) + Frames(third) + Frames(Transaction(4, {})));
}

// The repair of a damaged tail is forced to disk as every cut of the log is:
// when that fsync fails, the repair fails and no append is taken any more,
// as after any failed flush of the log.
TEST_F(WalTest, FailedFsyncOfATailRepairStopsAppends) {
  const auto first = Transaction(1, {PutNode(1, SampleNode(0, "first", 1))});
  ASSERT_TRUE(impl()->append_wal_unlocked(first).ok());
  DamageTheTail(2);
  ASSERT_TRUE(impl()->log.writes_refused().ok());

  const auto third = Transaction(3, {PutNode(3, SampleNode(1, "third", 3))});
  {
    ScopedFault failing_flush(Fault::log_cut_flush);
    const Status s = impl()->append_wal_unlocked(third);
    EXPECT_EQ(s.message, "WAL tail needs repair after a failed rollback: fsync WAL failed: fsync failed: " +
                             std::make_error_code(std::errc::io_error).message());
  }
  EXPECT_THAT(impl()->log.writes_refused().message,
              ::testing::StartsWith("writes refused until the database is closed and opened again"));
  EXPECT_EQ(ReadFile(wal_path()), Frames(first));
}

// With the log never synced, only a checkpoint's flush and those of cut-backs
// reach the disk; when one fails (here that of a failed append's cut-back),
// it may have dropped any page written since the last that succeeded, and
// the log goes back to where that one left it.
TEST_F(WalTest, FailedFlushOfALogNeverSyncedCutsBackToTheLastFlushThatSucceeded) {
  const auto first = Transaction(1, {PutNode(1, SampleNode(0, "first", 1))});
  ASSERT_TRUE(impl()->append_wal_unlocked(first).ok());
  impl()->options.sync_wal = false;
  ASSERT_TRUE(impl()->append_wal_unlocked(Transaction(2, {PutNode(2, SampleNode(1, "never flushed", 2))})).ok());
  DamageTheTail(3, Fault::log_cut_flush);
  EXPECT_EQ(ReadFile(wal_path()), Frames(first));
  EXPECT_THAT(ReplayedContents(), ElementsAre("first"));
}

// So is the cut of a torn tail that open kept in the log for lack of room to
// save it, made by the first append that finds room.
TEST_F(WalTest, FailedFsyncOfADeferredTornTailCutStopsAppends) {
  const auto first = Transaction(1, {PutNode(1, SampleNode(0, "first", 1))});
  ASSERT_TRUE(impl()->append_wal_unlocked(first).ok());
  impl()->log.close();
  WriteFile(wal_path(), Frames(first) + "12|345|PUT_NO");
  const uint64_t good_size = Frames(first).size();
  impl()->uncut_torn_tail =
      VeloraDB::Impl::UncutTornTail{.present = true, .cut_at = good_size, .torn_from = good_size,
                                    .failure = io_error("no room")};

  {
    ScopedFault failing_flush(Fault::log_cut_flush);
    const Status s = impl()->append_wal_unlocked(Transaction(2, {PutNode(2, SampleNode(1, "second", 2))}));
    EXPECT_THAT(s.message, ::testing::StartsWith(
                               "torn WAL tail still in the log: cannot flush repaired WAL: fsync WAL failed: "));
  }
  EXPECT_THAT(impl()->log.writes_refused().message,
              ::testing::StartsWith("writes refused until the database is closed and opened again"));
  EXPECT_EQ(ReadFile(wal_path()), Frames(first));
}

// In one commit group a write fails part-way and its own cut-back fails, so
// the tail past the group's first write is damaged; then the group's flush
// fails and its cut-back to where the group began succeeds. That cut took the
// damaged tail with it: the next append follows the log's old end directly,
// with no gap that would make it unreadable.
TEST_F(WalTest, GroupCutBackBelowADamagedTailLeavesNoGap) {
  const auto first = Transaction(1, {PutNode(1, SampleNode(0, "first", 1))});
  ASSERT_TRUE(impl()->append_wal_unlocked(first).ok());

  impl()->begin_group_unlocked();
  ASSERT_TRUE(impl()->append_wal_unlocked(Transaction(2, {PutNode(2, SampleNode(1, "grouped", 2))})).ok());
  DamageTheTail(3);
  ASSERT_EQ(::setenv(kFailFsync, "1", 1), 0);
  const Status flushed = impl()->end_group_unlocked();
  ::unsetenv(kFailFsync);
  EXPECT_EQ(flushed.message, "injected WAL fsync failure");
  EXPECT_EQ(ReadFile(wal_path()), Frames(first));

  const auto later = Transaction(4, {PutNode(4, SampleNode(1, "later", 4))});
  ASSERT_TRUE(impl()->append_wal_unlocked(later).ok());
  EXPECT_EQ(ReadFile(wal_path()), Frames(first) + Frames(later));
  EXPECT_THAT(ReplayedContents(), ElementsAre("first", "later"));
}

// ----------------------------------------------------------------- replay ----

TEST_F(WalTest, DataFileTakesItsLastLineWithoutLineFeedAsComplete) {
  const std::string node = make_frame(node_payload(SampleNode(0, "a", 1), "DATA_NODE"));
  WriteFile(data_path(), node.substr(0, node.size() - 1));
  EXPECT_THAT(ReplayedContents(), ElementsAre("a"));
  EXPECT_EQ(fs::file_size(data_path()), node.size() - 1);

  WriteFile(data_path(), node + "12|34");
  VeloraDB fresh;
  const Status s = Replay(&fresh);
  EXPECT_EQ(s.code, 5);
  EXPECT_EQ(s.message, "corrupt complete frame in " + data_path().string());
}

TEST_F(WalTest, OnlyCommittedTransactionsReachTheTables) {
  WriteFile(wal_path(), Frames({
                            "BEGIN\t1",
                            PutNode(1, SampleNode(0, "discarded by the second BEGIN", 1)),
                            "BEGIN\t1",
                            PutNode(1, SampleNode(1, "committed", 2)),
                            "BEGIN\t2",
                            PutNode(2, SampleNode(2, "never committed", 3)),
                            "COMMIT\t1",
                        }));
  VeloraDB fresh;
  ASSERT_TRUE(Replay(&fresh).ok());
  const auto* state = internal_state(fresh);
  ASSERT_EQ(state->nodes.size(), 2u);
  EXPECT_EQ(state->nodes[0].created_version, kPlaceholder);
  EXPECT_EQ(state->nodes[1].content(), "committed");
  EXPECT_EQ(state->live_node_count, 1u);
}

TEST_F(WalTest, BlankLinesAndCarriageReturnsAreAcceptedAnywhere) {
  auto crlf = [](const std::string& payload) {
    std::string frame = make_frame(payload);
    frame.insert(frame.size() - 1, 1, '\r');
    return frame;
  };
  WriteFile(wal_path(), std::string("\n\r\n")
                            .append(crlf("BEGIN\t1"))
                            .append("\n\n")
                            .append(make_frame(PutNode(1, SampleNode(0, "a", 1))))
                            .append("\r\n")
                            .append(crlf("COMMIT\t1"))
                            .append("\n"));
  WriteFile(data_path(),
            std::string("\r\n").append(crlf(node_payload(SampleNode(1, "b", 1), "DATA_NODE"))).append("\n"));
  EXPECT_THAT(ReplayedContents(), ElementsAre("a", "b"));
}

TEST_F(WalTest, DirectRecordsFillTheirTablePositions) {
  Node full = SampleNode(0, std::string("\t\n\0x", 4), 1);
  full.vector = {std::numeric_limits<float>::denorm_min(), -0.1f};  // subnormal replays too
  full.lattice = LatticeCoord{1, -2, 3};
  full.defect_type = DefectType::strain;
  const std::vector<std::string> node_fields =
      split_tabs(node_payload(SampleNode(3, "legacy", 1), "DATA_NODE"));
  // The older layouts: a node without lattice and defect fields, an edge
  // without the bond fields.
  std::vector<std::string> legacy_node(node_fields.begin(), node_fields.begin() + 11);
  legacy_node.push_back(serialize_metadata({{"a", "b"}}));
  Edge edge = SampleEdge(0, 1, 3, 2);
  edge.bond_type = BondType::pi;
  edge.bond_strength = 0.25;
  const std::string edge14 = edge_payload(edge, "DATA_EDGE");
  const std::string legacy_edge = Truncated(edge14, 9) + "\t";

  WriteFile(data_path(),
            Frames({node_payload(full, "DATA_NODE"), Join(legacy_node, 12), legacy_edge}));
  WriteFile(wal_path(),
            Frames(Transaction(7, {PutEdge(7, SampleEdge(1, 0, 3, 8)), "DELETE_NODE\t7\t0\t9"})));
  VeloraDB fresh;
  const Status s = Replay(&fresh);
  ASSERT_TRUE(s.ok()) << s.message;
  const auto* state = internal_state(fresh);

  ASSERT_EQ(state->nodes.size(), 4u);
  EXPECT_EQ(state->nodes[0].content(), full.content);
  EXPECT_EQ(std::memcmp(state->nodes[0].vector().data(), full.vector.data(), sizeof(float) * 2), 0);
  EXPECT_EQ(state->nodes[0].lattice, full.lattice);
  EXPECT_EQ(state->nodes[0].defect_type, DefectType::strain);
  EXPECT_EQ(state->nodes[0].deleted_version, 9u);
  EXPECT_EQ(state->nodes[1].created_version, kPlaceholder);  // an edge may still end here
  EXPECT_FALSE(state->nodes[3].lattice.has_value());
  EXPECT_EQ(state->nodes[3].metadata().to_metadata(), (Metadata{{"a", "b"}}));
  ASSERT_EQ(state->edges.size(), 2u);
  EXPECT_EQ(state->edges[0].from, 1u);
  EXPECT_EQ(state->edges[1].created_version, 8u);
  EXPECT_EQ(state->edges[0].bond_type, BondType::none);
  EXPECT_EQ(state->edges[0].bond_strength, 1.0);
}

TEST_F(WalTest, MalformedRecordsAreRefused) {
  enum Where { kLog, kData };
  const std::string node = node_payload(SampleNode(0, "a", 1), "DATA_NODE");
  const std::string edge = edge_payload(SampleEdge(0, 0, 0, 1), "DATA_EDGE");
  struct Case {
    const char* name;
    Where where;
    std::vector<std::string> payloads;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      // transaction structure
      {"begin without id", kLog, {"BEGIN"}, 4, "bad BEGIN"},
      {"begin with a third field", kLog, {"BEGIN\t1\t2"}, 4, "bad BEGIN"},
      {"begin id not a number", kLog, {"BEGIN\tone"}, 4, "bad BEGIN"},
      {"commit id overflows", kLog, {"BEGIN\t1", "COMMIT\t18446744073709551616"}, 4, "bad COMMIT"},
      {"commit without begin", kLog, {"COMMIT\t1"}, 6, "commit without begin"},
      {"commit of another id", kLog, {"BEGIN\t1", "COMMIT\t2"}, 6, "commit without begin"},
      {"commit after its commit",
       kLog,
       {"BEGIN\t1", "COMMIT\t1", "COMMIT\t1"},
       6,
       "commit without begin"},
      {"item without txid", kLog, {"BEGIN\t1", "PUT_NODE"}, 4, "transactional record missing txid"},
      {"empty payload in the log", kLog, {""}, 4, "transactional record missing txid"},
      {"item txid not a number",
       kLog,
       {"BEGIN\t1", "PUT_NODE\tone\t0"},
       4,
       "bad transactional record"},
      {"item without begin", kLog, {"BEGIN\t1", "PUT_NODE\t2\t0"}, 6, "record without begin"},
      {"item of nothing but its txid",
       kLog,
       {"BEGIN\t1", "PUT_NODE\t1"},
       4,
       "bad transactional record"},
      {"committed unknown kind",
       kLog,
       {"BEGIN\t1", "FROB\t1\tx", "COMMIT\t1"},
       5,
       "unknown op: FROB"},
      {"checkpoint marker inside a transaction",
       kLog,
       {"BEGIN\t1", "DATA_CHECKPOINT\t1\t1\t0\t0", "COMMIT\t1"},
       5,
       "unknown op: DATA_CHECKPOINT"},
      {"committed bad record",
       kLog,
       {"BEGIN\t1", "DELETE_NODE\t1\t0", "COMMIT\t1"},
       5,
       "bad delete node record"},
      {"begin in the data file", kData, {"BEGIN\t1"}, 4, "bad BEGIN"},
      {"commit in the data file", kData, {"COMMIT\t1"}, 4, "bad COMMIT"},
      // record kinds and layouts
      {"empty payload in the data file", kData, {""}, 5, "unknown op: "},
      {"unknown kind", kData, {"FROB\t1"}, 5, "unknown op: FROB"},
      {"node of 13 fields", kData, {Truncated(node, 13)}, 5, "bad node record field count"},
      {"edge of 11 fields", kData, {node, Truncated(edge, 11)}, 5, "bad edge record field count"},
      {"delete of 2 fields", kData, {node, "DELETE_NODE\t0"}, 5, "bad delete node record"},
      {"bad checkpoint marker", kData, {"DATA_CHECKPOINT\t1\t2"}, 5, "bad checkpoint record"},
      {"checkpoint marker with a sign",
       kData,
       {"DATA_CHECKPOINT\t1\t+2\t3"},
       5,
       "bad checkpoint record"},
      // fields
      {"node id not a number", kData, {Replace(node, 1, "x")}, 5, "parse error: stoul"},
      {"empty version", kData, {Replace(node, 2, "")}, 5, "parse error: stoull"},
      {"version overflows",
       kData,
       {Replace(node, 3, "18446744073709551616")},
       5,
       "parse error: stoull"},
      {"odd-length content", kData, {Replace(node, 9, "abc")}, 5, "bad content encoding"},
      {"NaN component", kData, {Replace(node, 10, "nan,1")}, 5, "bad vector encoding"},
      {"component overflows a float",
       kData,
       {Replace(node, 10, "1e39,1")},
       5,
       "bad vector encoding"},
      {"empty component", kData, {Replace(node, 10, "1,,2")}, 5, "bad vector encoding"},
      {"lattice of two parts", kData, {Replace(node, 11, "1,2")}, 5, "bad lattice encoding"},
      {"defect not a number", kData, {Replace(node, 12, "x")}, 5, "parse error: stoi"},
      {"bad node metadata", kData, {Replace(node, 13, "6")}, 5, "bad metadata encoding"},
      {"vector one too long",
       kData,
       {Replace(node, 10, "1,2,3")},
       7,
       "expected dimension 2, got 3"},
      {"confidence not a number", kData, {node, Replace(edge, 6, "x")}, 5, "parse error: stod"},
      {"bad edge metadata", kData, {node, Replace(edge, 13, "zz=")}, 5, "bad edge metadata"},
      // references
      {"edge endpoint beyond the nodes",
       kData,
       {node, Replace(edge, 3, "1")},
       9,
       "edge endpoint missing during replay"},
      {"edge before any node", kData, {edge}, 9, "edge endpoint missing during replay"},
      {"delete beyond the nodes",
       kData,
       {node, "DELETE_NODE\t1\t5"},
       8,
       "delete missing node during replay"},
      {"absurd node id", kData, {Replace(node, 1, "67108865")}, 5, "replayed node id out of range"},
      {"absurd edge id",
       kData,
       {node, Replace(edge, 1, "4294967295")},
       5,
       "replayed edge id out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.where == kLog ? wal_path() : data_path();
    fs::remove(wal_path());
    fs::remove(data_path());
    WriteFile(path, Frames(c.payloads));
    VeloraDB fresh;
    const Status s = Replay(&fresh);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
}

// A replayed id must lie below the larger of the MANIFEST's counter and the
// table's size, plus the number of records the file can hold (its lines). A
// run of ids that checkpoints dropped is covered by the counter; an id no file
// accounts for is refused before any row is made for it.
TEST_F(WalTest, ReplayedIdsAreBoundedByWhatTheFilesCanHold) {
  const std::string node = node_payload(SampleNode(0, "a", 1), "DATA_NODE");
  const std::string edge = edge_payload(SampleEdge(0, 0, 1, 1), "DATA_EDGE");
  auto nodes = [&](std::vector<std::string> ids) {
    std::vector<std::string> payloads;
    for (const std::string& id : ids) payloads.push_back(Replace(node, 1, id));
    return payloads;
  };
  struct Case {
    const char* name;
    uint64_t next_node_id;  // the MANIFEST's counters
    uint64_t next_edge_id;
    std::vector<std::string> payloads;
    int code;
    size_t node_rows;
    size_t edge_rows;
  };
  std::vector<std::string> with_far_edge = nodes({"0", "1"});
  with_far_edge.push_back(Replace(edge, 1, "50000"));
  const std::vector<Case> cases = {
      {"dense ids", 0, 0, nodes({"0", "1", "2"}), 0, 3, 0},
      // Four records' worth of room (three lines and one more): each gap
      // fits.
      {"gaps the records account for", 0, 0, nodes({"1", "3", "5"}), 0, 6, 0},
      {"a far id in a small file", 0, 0, nodes({"0", "100000"}), 5, 1, 0},
      {"dropped ids the counter covers", 100000, 0, nodes({"0", "99999"}), 0, 100000, 0},
      {"just past the counter plus the records", 100000, 0, nodes({"0", "100002"}), 0, 100003, 0},
      {"beyond the counter plus the records", 100000, 0, nodes({"0", "100003"}), 5, 1, 0},
      {"an edge no file accounts for", 0, 0, with_far_edge, 5, 2, 0},
      {"an edge the counter covers", 0, 60000, with_far_edge, 0, 2, 50001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(data_path(), Frames(c.payloads));
    VeloraDB fresh;
    VeloraDB::Impl* state = internal_state(fresh);
    state->manifest_next_node_id = c.next_node_id;
    state->manifest_next_edge_id = c.next_edge_id;
    const Status s = Replay(&fresh);
    EXPECT_EQ(s.code, c.code) << s.message;
    if (c.code != 0) {
      EXPECT_EQ(s.message, c.edge_rows == 0 && c.payloads.back().starts_with("DATA_EDGE")
                               ? "replayed edge id out of range"
                               : "replayed node id out of range");
    }
    EXPECT_EQ(state->nodes.size(), c.node_rows);
    EXPECT_EQ(state->edges.size(), c.edge_rows);
  }
}

// One committed transaction spread over many decoded pieces: its node rows
// are built on the decoding threads, yet the first bad item in file order
// decides the failure, and what was applied before it is the same whether the
// pieces are decoded on several threads or by the reader alone.
TEST_F(WalTest, LargeTransactionFailsAtItsFirstBadItemInFileOrder) {
  constexpr uint32_t kNodes = 400;
  struct Fault {
    uint32_t at;  // the node whose record is damaged
    size_t field;
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"sound", {}, StatusCode::ok, ""},
      {"a vector one too long", {{300, 10, "1,2,3"}}, StatusCode::dimension_mismatch, "expected dimension 2, got 3"},
      {"an absurd id", {{300, 1, "67108865"}}, StatusCode::corruption, "replayed node id out of range"},
      {"the dimension fault comes first", {{120, 10, "1"}, {330, 1, "67108865"}}, StatusCode::dimension_mismatch,
       "expected dimension 2, got 1"},
      {"the id fault comes first", {{120, 1, "67108865"}, {330, 10, "1"}}, StatusCode::corruption,
       "replayed node id out of range"},
      {"an undecodable vector before a wrong length", {{90, 10, "1,,2"}, {91, 10, "1"}}, StatusCode::corruption,
       "bad vector encoding"},
  };
  const size_t saved_chunk_bytes = wal_internal::replay_chunk_bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> items;
    for (uint32_t id = 0; id < kNodes; ++id) {
      Node node = SampleNode(id, "row " + std::to_string(id), 1);
      node.metadata["k"] = std::to_string(id % 7);
      std::string item = PutNode(1, node);
      for (const Fault& fault : c.faults) {
        // Field 0 is the kind, field 1 the transaction id: the record's own
        // fields follow one place later.
        if (fault.at == id) item = Replace(item, fault.field + 1, fault.value);
      }
      items.push_back(item);
    }
    WriteFile(data_path(), "");
    const std::string log = Frames(Transaction(1, items));
    std::string first_outcome;
    // Small pieces put the items on the decoding threads; the last pass runs
    // on one processor, where the reader decodes every piece.
    for (const size_t chunk_bytes : {size_t{1} << 20, size_t{97}, size_t{2048}, size_t{101}}) {
      SCOPED_TRACE("pieces of " + std::to_string(chunk_bytes) + " bytes");
      wal_internal::replay_chunk_bytes = chunk_bytes;
      WriteFile(wal_path(), log);
      std::optional<OneProcessor> pinned;
      if (chunk_bytes == 101) pinned.emplace();
      VeloraDB fresh;
      const Status s = Replay(&fresh);
      pinned.reset();
      EXPECT_TRUE(s.is(c.code)) << s.to_string();
      if (!s.ok()) {
        EXPECT_EQ(s.message, c.message);
      }
      const VeloraDB::Impl& state = *internal_state(fresh);
      std::string outcome = std::to_string(state.nodes.size());
      for (const NodeRow& row : state.nodes) {
        const Node node = row.to_node();
        outcome += "|" + std::to_string(node.id) + " " + node.content + " " +
                   std::to_string(node.vector.size()) + " " + node.metadata.at("k");
      }
      if (c.code == StatusCode::ok) {
        ASSERT_EQ(state.nodes.size(), kNodes);
        EXPECT_EQ(state.nodes[kNodes - 1].content(), "row 399");
        EXPECT_EQ(state.nodes[kNodes - 1].metadata().to_metadata(), (Metadata{{"k", "0"}}));
      }
      if (first_outcome.empty()) {
        first_outcome = outcome;
      } else {
        EXPECT_EQ(outcome, first_outcome);
      }
    }
  }
  wal_internal::replay_chunk_bytes = saved_chunk_bytes;
}

// A checkpoint's data file names the log prefix it already holds; replay
// skips that prefix when the log still starts with exactly those bytes.
TEST_F(WalTest, CheckpointedLogPrefixIsNotReplayedAgain) {
  const std::string prefix = Frames(Transaction(1, {PutNode(1, SampleNode(0, "logged", 1))})) +
                             Frames(Transaction(2, {"DELETE_NODE\t2\t0\t2"}));
  const std::string later = Frames(Transaction(3, {PutNode(3, SampleNode(1, "after", 3))}));
  // The data file's own row for node 0 differs from the log's, so a replayed
  // prefix would show.
  const std::string checkpoint =
      Frames({"DATA_CHECKPOINT\t3\t" + std::to_string(prefix.size()) + "\t" +
                  std::to_string(fnv1a64(prefix)),
              node_payload(SampleNode(0, "checkpointed", 1), "DATA_NODE")});
  WriteFile(data_path(), checkpoint);

  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> contents;
  };
  ASSERT_LT(later.size(), prefix.size());
  const std::vector<Case> cases = {
      {"log still starts with the prefix", prefix + later, {"checkpointed", "after"}},
      {"prefix alone", prefix, {"checkpointed"}},
      {"log shorter than the prefix", later, {"checkpointed", "after"}},
      {"log with another prefix of the same length",
       Frames(Transaction(1, {PutNode(1, SampleNode(0, "LOGGED", 1))})) +
           Frames(Transaction(2, {"DELETE_NODE\t2\t0\t2"})) + later,
       {"after"}},
      {"log with another start",
       Frames(Transaction(1, {PutNode(1, SampleNode(0, "other", 1))})) + prefix + later,
       {"after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(wal_path(), c.log);
    EXPECT_EQ(ReplayedContents(), c.contents);
  }
}


// Every node and edge slot, the checkpointed prefix the data file named, or
// the error, of one replay.
std::string ReplayOutcome(const Status& s, const VeloraDB::Impl& state) {
  std::string text = std::to_string(static_cast<int>(s.code)) + " " + s.message + "\n";
  for (const NodeRow& node : state.nodes) text += node_payload(node.to_node(), "N") + "\n";
  for (const Edge& edge : state.edges) text += edge_payload(edge, "E") + "\n";
  text += std::to_string(state.covered_log.bytes) + " " + std::to_string(state.covered_log.hash);
  return text;
}

// The replay decodes files in pieces of whole lines, several at once for a
// large file. Cut into pieces down to one line each, the files must replay
// to the same tables, or fail with the same first error, as in one piece:
// transactions whose items lie in several pieces, interleaved and restarted
// transactions, one never committed, blank and carriage-return lines, a
// checkpointed prefix, and damaged copies of all of it.
TEST_F(WalTest, ReplayInPiecesMatchesReplayInOne) {
  std::mt19937 rng(78);
  std::uniform_int_distribution<int> percent(0, 99);
  const std::string prefix = Frames(Transaction(1, {PutNode(1, SampleNode(0, "covered", 1))}));
  std::string log = prefix;
  std::string data = make_frame("DATA_CHECKPOINT\t2\t" + std::to_string(prefix.size()) + "\t" +
                                std::to_string(fnv1a64(prefix)));
  data += make_frame(node_payload(SampleNode(0, "checkpointed", 1), "DATA_NODE"));
  uint32_t next_node = 1;
  uint32_t next_edge = 0;
  uint64_t txid = 2;
  std::vector<std::string> open_items;  // a second transaction kept open across others
  uint64_t open_txid = 0;
  std::vector<uint32_t> committed = {0};  // nodes an edge or a delete may name
  for (int round = 0; round < 120; ++round) {
    std::vector<std::string> items;
    std::vector<uint32_t> added;
    const int count = 1 + percent(rng) % 4;
    for (int i = 0; i < count; ++i) {
      const int pick = percent(rng);
      const uint32_t some = committed[rng() % committed.size()];
      if (pick < 55) {
        Node node = SampleNode(next_node, "n" + std::to_string(round), txid);
        node.metadata["k"] = std::to_string(pick);
        items.push_back(PutNode(txid, node));
        added.push_back(next_node++);
      } else if (pick < 85) {
        items.push_back(PutEdge(txid, SampleEdge(next_edge++, some, committed.back(), txid)));
      } else {
        items.push_back("DELETE_NODE\t" + std::to_string(txid) + "\t" + std::to_string(some) +
                        "\t" + std::to_string(txid));
      }
    }
    committed.insert(committed.end(), added.begin(), added.end());
    const int shape = percent(rng);
    if (shape < 10 && open_txid == 0) {
      // Opens a transaction that other transactions interleave with.
      open_txid = 1000 + txid;
      log += make_frame("BEGIN\t" + std::to_string(open_txid));
      Node node = SampleNode(next_node++, "interleaved", open_txid);
      log += make_frame(PutNode(open_txid, node));
    } else if (shape < 20 && open_txid != 0) {
      log += make_frame("COMMIT\t" + std::to_string(open_txid));
      open_txid = 0;
    } else if (shape < 24) {
      log += "\n\r\n";
    } else if (shape < 27) {
      // Begun twice: the first start's items are dropped.
      log += make_frame("BEGIN\t" + std::to_string(txid)) + make_frame(items.front());
    }
    for (const std::string& frame : Transaction(txid, items)) {
      std::string line = make_frame(frame);
      if (percent(rng) < 5) line.insert(line.size() - 1, 1, '\r');
      log += line;
    }
    ++txid;
  }
  // Never committed, and a last line without its line feed.
  log += Frames({"BEGIN\t9999", PutNode(9999, SampleNode(next_node, "lost", 9999))});
  log += make_frame("BEGIN\t10000");
  log.pop_back();

  std::vector<std::pair<std::string, std::string>> variants = {{data, log}};
  const std::string noise = "0123456789|\t\n\rxE-.,;=";
  for (int i = 0; i < 40; ++i) {
    std::string damaged = log;
    const size_t at = static_cast<size_t>(rng() % damaged.size());
    if (i % 3 == 0) {
      damaged.erase(at, 1 + rng() % 40);
    } else {
      damaged[at] = noise[rng() % noise.size()];
    }
    // A damaged frame fails the checksum; some with a checksum to match
    // reach the record decoders and transaction rules.
    if (i % 2 == 0) {
      const size_t start = damaged.rfind('\n', at) == std::string::npos ? 0 : damaged.rfind('\n', at) + 1;
      const size_t end = damaged.find('\n', at);
      const std::string line = damaged.substr(start, end == std::string::npos ? end : end - start);
      const size_t bar = line.find('|', line.find('|') + 1);
      if (bar != std::string::npos && line.find('|') != 0) {
        std::string payload = line.substr(bar + 1);
        if (!payload.empty() && payload.back() == '\r') payload.pop_back();
        std::string frame = make_frame(payload);
        frame.pop_back();
        damaged.replace(start, line.size(), frame);
      }
    }
    variants.emplace_back(data, damaged);
  }
  variants.emplace_back(data.substr(0, data.size() / 2), log);  // a damaged data file

  const size_t saved_chunk_bytes = wal_internal::replay_chunk_bytes;
  int failures = 0;
  for (size_t v = 0; v < variants.size(); ++v) {
    SCOPED_TRACE("variant " + std::to_string(v));
    std::string whole;
    // The last pass runs on one processor: the reader decodes every piece.
    for (const size_t chunk_bytes :
         {saved_chunk_bytes, size_t{40}, size_t{333}, size_t{4000}, size_t{41}}) {
      wal_internal::replay_chunk_bytes = chunk_bytes;
      WriteFile(data_path(), variants[v].first);
      WriteFile(wal_path(), variants[v].second);
      VeloraDB fresh;
      std::optional<OneProcessor> pinned;
      if (chunk_bytes == 41) pinned.emplace();
      const Status s = Replay(&fresh);
      pinned.reset();
      // A torn last line is cut back to just past the last applied line.
      const std::string outcome = ReplayOutcome(s, *internal_state(fresh)) + " log " +
                                  std::to_string(fs::file_size(wal_path()));
      if (v == 0) {
        ASSERT_TRUE(s.ok()) << s.message;
      }
      if (chunk_bytes == saved_chunk_bytes) {
        whole = outcome;
        if (!s.ok()) ++failures;
      } else {
        ASSERT_EQ(outcome, whole) << "pieces of " << chunk_bytes << " bytes";
      }
    }
  }
  wal_internal::replay_chunk_bytes = saved_chunk_bytes;
  // The intact files replay; most damaged copies fail somewhere.
  EXPECT_GT(failures, 15);
}

}  // namespace
}  // namespace velora
