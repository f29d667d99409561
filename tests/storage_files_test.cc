// The database's files as a crash or another program sees them, through the
// public operations on real directories: the exact MANIFEST and log bytes,
// recovery of damaged logs and data files at open, cells the physical
// lattice cannot hold, and backups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "storage/hash.h"
#include "tests/db_inputs.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;
using ::testing::HasSubstr;

DBOptions Options(uint32_t dimension = 2) { return OptionsOfDimension(dimension); }
NodeInput Input(const std::string& content, std::optional<LatticeCoord> cell = std::nullopt) {
  return NodeOf(content, {1, 0}, cell);
}

// A frame line built here, independently of the engine's own framing.
std::string Frame(const std::string& payload) {
  return std::to_string(payload.size()) + "|" + std::to_string(fnv1a64(payload)) + "|" + payload + "\n";
}

// MANIFEST lines 1 to 13 with the checksum line over them.
std::string Manifest(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text + "checksum=" + std::to_string(fnv1a64(text)) + "\n";
}

// What a reader sees at snapshot s: the visible nodes with their content and
// the visible edges with their endpoints.
std::vector<std::string> VisibleAt(const VeloraDB& db, uint64_t s) {
  const VeloraDB::Impl& impl = *internal_state(db);
  std::vector<std::string> out;
  for (const NodeRow& node : impl.nodes) {
    if (impl.node_visible(node.id, s)) out.push_back("node " + std::to_string(node.id) + " " + std::string(node.content()));
  }
  for (const Edge& edge : impl.edges) {
    if (visible_edge(edge, impl.nodes, s)) {
      out.push_back("edge " + std::to_string(edge.id) + " " + std::to_string(edge.from) + "->" +
                    std::to_string(edge.to));
    }
  }
  return out;
}

// VisibleAt for every snapshot from 0 to the current one.
std::vector<std::vector<std::string>> History(const VeloraDB& db) {
  std::vector<std::vector<std::string>> out;
  for (uint64_t s = 0; s <= db.snapshot(); ++s) out.push_back(VisibleAt(db, s));
  return out;
}

// Two nodes, an edge between them, the first node deleted, a third node:
// versions 1 to 5, node ids 0 to 2, edge id 0.
void WriteHistory(VeloraDB& db) {
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(db.put_node(Input("a"), &a).ok());
  ASSERT_TRUE(db.put_node(Input("b"), &b).ok());
  EdgeInput edge;
  edge.from = a;
  edge.to = b;
  ASSERT_TRUE(db.put_edge(edge, nullptr).ok());
  ASSERT_TRUE(db.delete_node(a).ok());
  ASSERT_TRUE(db.put_node(Input("c"), nullptr).ok());
}

// ------------------------------------------------------------ exact bytes ----

TEST(StorageFilesTest, ManifestIsExactAfterFirstOpenAndAfterWrites) {
  TempDir tmp;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options(3)).ok());
  // Open raises the transaction counter past the next version, so even a
  // fresh database starts at transaction 2.
  EXPECT_EQ(ReadFile(tmp / kManifestFileName),
            Manifest({"veloradb_manifest_v1", "storage_format=2", "wal_frame_format=1", "lattice_format=1",
                      "physical_lattice_storage=0", "physical_lattice_primary=0", "physical_lattice_radius=256",
                      "extraction_format=1", "dimension=3", "version=1", "next_node_id=0", "next_edge_id=0",
                      "next_txid=2"}));

  uint32_t a = 0, b = 0;
  ASSERT_TRUE(db.put_node(NodeOf("a", {1, 0, 0}), &a).ok());
  ASSERT_TRUE(db.put_node(NodeOf("b", {0, 1, 0}), &b).ok());
  EdgeInput edge;
  edge.from = a;
  edge.to = b;
  ASSERT_TRUE(db.put_edge(edge, nullptr).ok());
  ASSERT_TRUE(db.delete_node(b).ok());
  ASSERT_TRUE(db.close().ok());
  // version is the next version to hand out, not the current snapshot.
  const std::string after_writes =
      Manifest({"veloradb_manifest_v1", "storage_format=2", "wal_frame_format=1", "lattice_format=1",
                "physical_lattice_storage=0", "physical_lattice_primary=0", "physical_lattice_radius=256",
                "extraction_format=1", "dimension=3", "version=5", "next_node_id=2", "next_edge_id=1",
                "next_txid=6"});
  EXPECT_EQ(ReadFile(tmp / kManifestFileName), after_writes);

  // The lattice lines record the options of the open that wrote the file,
  // the radius as given.
  DBOptions lattice = Options(3);
  lattice.physical_lattice_storage = true;
  lattice.physical_lattice_primary = true;
  lattice.physical_lattice_radius = 0;
  ASSERT_TRUE(db.open(tmp.path(), lattice).ok());
  EXPECT_EQ(ReadFile(tmp / kManifestFileName),
            Manifest({"veloradb_manifest_v1", "storage_format=2", "wal_frame_format=1", "lattice_format=1",
                      "physical_lattice_storage=1", "physical_lattice_primary=1", "physical_lattice_radius=0",
                      "extraction_format=1", "dimension=3", "version=5", "next_node_id=2", "next_edge_id=1",
                      "next_txid=6"}));
}

TEST(StorageFilesTest, FirstPutNodeWritesBeginNodeAndCommitFrames) {
  TempDir tmp;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options(3)).ok());
  NodeInput input;
  input.content = "no\tde\n";
  input.vector = {0.1f, 1e-7f, -2.5f};
  input.signature = 18446744073709551615ull;
  input.incident = 3;
  input.is_root = true;
  input.is_symptom = true;
  input.metadata = {{"k", "v"}, {"a", ""}};
  input.lattice = LatticeCoord{-1, 2, 0};
  input.defect_type = DefectType::strain;
  uint32_t id = 9;
  ASSERT_TRUE(db.put_node(input, &id).ok());
  EXPECT_EQ(id, 0u);

  const std::string node =
      "PUT_NODE\t2\t0\t1\t18446744073709551615\t18446744073709551615\t3\t1\t1\t0\t"
      "6e6f0964650a\t0.100000001,1.00000001e-07,-2.5\t-1,2,0\t4\t61=;6b=76";
  const std::string log = ReadFile(tmp / kWalFileName);
  EXPECT_EQ(log, Frame("BEGIN\t2") + Frame(node) + Frame("COMMIT\t2"));
  // The frames' length and checksum fields as written, not as Frame computes
  // them.
  EXPECT_EQ(log.substr(0, log.find('\n') + 1), "7|10447303067660983551|BEGIN\t2\n");
  EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), "8|10546937695712874209|COMMIT\t2\n");

  // The log alone gives the node back, every field as it was put.
  ASSERT_TRUE(db.close().ok());
  VeloraDB reopened;
  ASSERT_TRUE(reopened.open(tmp.path(), Options(3)).ok());
  const std::optional<Node> replayed = reopened.get_node(0);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->content, input.content);
  EXPECT_EQ(replayed->vector, input.vector);
  EXPECT_EQ(replayed->signature, input.signature);
  EXPECT_EQ(replayed->incident, input.incident);
  EXPECT_EQ(replayed->is_root, input.is_root);
  EXPECT_EQ(replayed->is_symptom, input.is_symptom);
  EXPECT_EQ(replayed->metadata, input.metadata);
  EXPECT_EQ(replayed->lattice, input.lattice);
  EXPECT_EQ(replayed->defect_type, input.defect_type);
  EXPECT_EQ(internal_state(reopened)->live_node_count, 1u);
}

// --------------------------------------------------------------- recovery ----

// A log of two committed puts, "a" and "b", and the frames of a third put,
// "torn", to tear: a crash's leftovers are made from them.
struct TwoPutsAndAThird {
  std::string committed;  // the log after the first two
  std::string third;      // the frames the third added
};

TwoPutsAndAThird WriteTwoPutsAndAThird(const TempDir& tmp) {
  TwoPutsAndAThird log;
  VeloraDB db;
  EXPECT_TRUE(db.open(tmp.path(), Options()).ok());
  EXPECT_TRUE(db.put_node(Input("a"), nullptr).ok());
  EXPECT_TRUE(db.put_node(Input("b"), nullptr).ok());
  log.committed = ReadFile(tmp / kWalFileName);
  EXPECT_TRUE(db.put_node(Input("torn"), nullptr).ok());
  log.third = ReadFile(tmp / kWalFileName).substr(log.committed.size());
  return log;
}

// Opens with `log` as the log, whose last line is a torn tail: open saves
// the tail in the recovery folder and cuts the log back to its last complete
// line, no row of the torn transaction reaches the tables, and a later
// append starts on a fresh line, so the log stays readable across a reopen.
// Long logs are compared without printing them.
void ExpectTornTailSavedAndCut(const TempDir& tmp, const std::string& log) {
  WriteFile(tmp / kWalFileName, log);
  const size_t complete_lines = log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1;
  fs::remove_all(tmp / kRecoveryDirName);
  std::vector<std::string> expected;
  {
    VeloraDB db;
    const Status s = db.open(tmp.path(), Options());
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_TRUE(ReadFile(tmp / kWalFileName) == log.substr(0, complete_lines));
    ASSERT_TRUE(fs::is_directory(tmp / kRecoveryDirName));
    std::vector<fs::path> saved;
    for (const fs::directory_entry& entry : fs::directory_iterator(tmp / kRecoveryDirName)) {
      saved.push_back(entry.path());
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].filename().string().rfind("velora.wal.torn-", 0), 0u) << saved[0];
    EXPECT_TRUE(ReadFile(saved[0]) == log.substr(complete_lines));
    expected = VisibleAt(db, db.snapshot());
    EXPECT_EQ(expected.size(), complete_lines == 0 ? 0u : 2u);
    EXPECT_THAT(expected, ::testing::Not(::testing::Contains(HasSubstr("torn"))));
    // The torn transaction's complete lines stay in the log, but without
    // their commit no row of it reaches the tables.
    EXPECT_EQ(internal_state(db)->nodes.size(), expected.size());
    uint32_t id = 0;
    ASSERT_TRUE(db.put_node(Input("after"), &id).ok());
    expected.push_back("node " + std::to_string(id) + " after");
  }
  VeloraDB db;
  const Status s = db.open(tmp.path(), Options());
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(VisibleAt(db, db.snapshot()), expected);
}

struct TailCase {
  std::string name;
  std::string log;
};

// An append cut short by a crash leaves a last line without its line feed.
TEST(StorageFilesTest, TornLastLineIsCutBackAtOpen) {
  TempDir tmp;
  const auto [committed, third] = WriteTwoPutsAndAThird(tmp);
  const TailCase cases[] = {
      {"well-formed commit frame without its line feed", committed + third.substr(0, third.size() - 1)},
      {"half the commit frame", committed + third.substr(0, third.rfind('\n', third.size() - 2) + 6)},
      {"half a node frame", committed + third.substr(0, third.find("PUT_NODE") + 20)},
      {"half the first frame", committed.substr(0, 5)},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTornTailSavedAndCut(tmp, c.log);
  }
}

// Some file systems extend a file before its data reach the disk, so a power
// cut can leave the end of the log as zero bytes, alone or after part of the
// last append. Open takes such a tail for a torn one.
TEST(StorageFilesTest, ZeroFilledTailIsCutLikeATornTail) {
  TempDir tmp;
  const auto [committed, third] = WriteTwoPutsAndAThird(tmp);
  std::vector<TailCase> cases;
  for (const size_t zeros : {size_t{1}, size_t{512}, size_t{5000}}) {
    const std::string run(zeros, '\0');
    const std::string size = std::to_string(zeros) + " zero bytes";
    cases.push_back({size + " after a complete frame", committed + run});
    cases.push_back({size + " after half a frame", committed + third.substr(0, third.find("PUT_NODE") + 20) + run});
    cases.push_back({size + " after a frame without its line feed", committed + third.substr(0, third.size() - 1) + run});
    cases.push_back({size + " alone", run});
  }
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTornTailSavedAndCut(tmp, c.log);
  }
}

// Zero bytes followed by anything else are not what an unfinished append
// leaves: open refuses the log as damaged and leaves it as it was.
TEST(StorageFilesTest, ZerosFollowedByOtherBytesAreCorruption) {
  TempDir tmp;
  std::string committed;
  std::string last;  // the last transaction's frames
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
    committed = ReadFile(tmp / kWalFileName);
    ASSERT_TRUE(db.put_node(Input("b"), nullptr).ok());
    last = ReadFile(tmp / kWalFileName).substr(committed.size());
  }
  const std::string zeros(512, '\0');
  const std::string half = last.substr(0, last.find("PUT_NODE") + 20);
  const std::string cases[] = {
      committed + zeros + last,               // a run of zeros, then whole frames
      committed + zeros + "x",                // then a byte that is not zero
      committed + zeros + "\n",               // then a line feed
      committed + half + zeros + "7",         // half a frame, zeros, then more
      committed + half + zeros + "\n" + last,  // half a frame and zeros as a line
      zeros + committed,                      // zeros before everything
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const fs::path log = tmp / kWalFileName;
    WriteFile(log, cases[i]);
    VeloraDB db;
    const Status s = db.open(tmp.path(), Options());
    EXPECT_TRUE(s.is(StatusCode::wal_corruption)) << s.code << " " << s.message;
    EXPECT_EQ(s.message, "corrupt complete frame in " + log.string());
    EXPECT_FALSE(db.is_open());
    EXPECT_TRUE(ReadFile(log) == cases[i]);  // not printed: the zero runs are long
    EXPECT_FALSE(fs::exists(tmp / kRecoveryDirName));
  }
}

// A damaged line that does end in a line feed is not a torn append: open
// refuses the database, gives the directory back and leaves the file as it
// found it.
TEST(StorageFilesTest, CorruptCompleteFrameFailsTheOpenAndTouchesNothing) {
  struct Case {
    const char* name;
    const char* file;
    const char* marker;  // a byte next to this text is damaged
    bool last;           // damage the last occurrence instead of the first
    int offset;          // the damaged byte's place, from the marker's start
    char flip;           // the bits the damage flips
    StatusCode code;
  };
  const Case cases[] = {
      {"log, first node", kWalFileName, "PUT_NODE", false, 1, 0x20, StatusCode::wal_corruption},
      {"log, last commit", kWalFileName, "COMMIT", true, 1, 0x20, StatusCode::wal_corruption},
      // Still a digit: the frame parses, only the checksum no longer matches.
      {"log, checksum of the first begin", kWalFileName, "|BEGIN", false, -1, 0x01, StatusCode::wal_corruption},
      {"data file, first node", kDataFileName, "DATA_NODE", false, 1, 0x20, StatusCode::corruption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
      ASSERT_TRUE(db.put_node(Input("b"), nullptr).ok());
      ASSERT_TRUE(db.compact().ok());
      ASSERT_TRUE(db.put_node(Input("c"), nullptr).ok());
      ASSERT_TRUE(db.put_node(Input("d"), nullptr).ok());
    }
    const fs::path path = tmp / c.file;
    std::string bytes = ReadFile(path);
    const size_t at = c.last ? bytes.rfind(c.marker) : bytes.find(c.marker);
    ASSERT_NE(at, std::string::npos);
    bytes[at + c.offset] ^= c.flip;
    WriteFile(path, bytes);

    VeloraDB db;
    Status s = db.open(tmp.path(), Options());
    EXPECT_TRUE(s.is(c.code)) << s.code << " " << s.message;
    EXPECT_EQ(s.message, "corrupt complete frame in " + path.string());
    EXPECT_FALSE(db.is_open());
    EXPECT_FALSE(fs::exists(tmp / kLockFileName));
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

// A last line that holds a whole frame and more is not an append cut short:
// a damaged final line feed must not make open drop the last committed
// transaction (an edge here). Open refuses and leaves the log as it was.
TEST(StorageFilesTest, DamagedFinalLineFeedIsCorruptionNotATornTail) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string& log);
  };
  const Case cases[] = {
      {"line feed overwritten", [](const std::string& log) { return log.substr(0, log.size() - 1) + "x"; }},
      {"line feed turned into a carriage return",
       [](const std::string& log) { return log.substr(0, log.size() - 1) + "\r"; }},
      {"stray bytes after the frame",
       [](const std::string& log) { return log.substr(0, log.size() - 1) + "\x01\x02\x03"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      uint32_t a = 0, b = 0;
      ASSERT_TRUE(db.put_node(Input("a"), &a).ok());
      ASSERT_TRUE(db.put_node(Input("b"), &b).ok());
      EdgeInput edge;
      edge.from = a;
      edge.to = b;
      ASSERT_TRUE(db.put_edge(edge, nullptr).ok());
    }
    const fs::path log = tmp / kWalFileName;
    const std::string damaged = c.damage(ReadFile(log));
    WriteFile(log, damaged);

    VeloraDB db;
    const Status s = db.open(tmp.path(), Options());
    EXPECT_TRUE(s.is(StatusCode::wal_corruption)) << s.code << " " << s.message;
    EXPECT_EQ(s.message, "corrupt complete frame in " + log.string());
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(ReadFile(log), damaged);
    EXPECT_FALSE(fs::exists(tmp / kRecoveryDirName));
  }
}

// Frames of a transaction whose COMMIT never reached the log. The control
// case commits the same records, so the records themselves are sound.
TEST(StorageFilesTest, UncommittedTransactionIsInvisibleAfterReopen) {
  // The id the engine would have used next: the first write had 2.
  const std::string begin = Frame("BEGIN\t3");
  const std::string node = Frame("PUT_NODE\t3\t1\t2\t18446744073709551615\t0\t0\t0\t0\t0\t" +
                                 std::string("70656e64696e67") + "\t1,0\tnone\t0\t");  // "pending"
  const std::string commit = Frame("COMMIT\t3");
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "with its commit" : "without its commit");
    TempDir tmp;
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
    }
    WriteFile(tmp / kWalFileName, ReadFile(tmp / kWalFileName) + begin + node + (committed ? commit : ""));
    std::vector<std::string> expected = {"node 0 a"};
    if (committed) expected.push_back("node 1 pending");
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      EXPECT_EQ(VisibleAt(db, db.snapshot()), expected);
      EXPECT_EQ(db.snapshot(), committed ? 2u : 1u);
      EXPECT_EQ(internal_state(db)->nodes.size(), expected.size());
      // The next write takes the id and version the lost transaction had
      // planned; its BEGIN may even reuse that transaction's id.
      uint32_t id = 0;
      ASSERT_TRUE(db.put_node(Input("next"), &id).ok());
      expected.push_back("node " + std::to_string(id) + " next");
      EXPECT_EQ(id, committed ? 2u : 1u);
    }
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    EXPECT_EQ(VisibleAt(db, db.snapshot()), expected);
  }
}

// Replay restores every row with its own versions, so each older snapshot
// reads after a reopen exactly as it did before.
TEST(StorageFilesTest, OlderSnapshotsReadTheSameAfterReopen) {
  TempDir tmp;
  std::vector<std::vector<std::string>> before;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    WriteHistory(db);
    before = History(db);
  }
  const std::vector<std::vector<std::string>> expected = {
      {},
      {"node 0 a"},
      {"node 0 a", "node 1 b"},
      {"node 0 a", "node 1 b", "edge 0 0->1"},
      {"node 1 b"},
      {"node 1 b", "node 2 c"},
  };
  EXPECT_EQ(before, expected);
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  EXPECT_EQ(History(db), expected);
}

// ------------------------------------------------- primary lattice storage ----

// In primary mode a cell's record sits at a fixed offset of the lattice
// binary file. A far layer would put it terabytes out; such a write is
// refused before anything is logged, so no later open has to place it.
TEST(StorageFilesTest, PrimaryModeRefusesCellsBeyondASaneFileSize) {
  TempDir tmp;
  DBOptions options = Options();
  options.physical_lattice_storage = true;
  options.physical_lattice_primary = true;
  options.physical_lattice_radius = 256;
  const LatticeCoord far{0, 0, 1 << 30};
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), options).ok());
    ASSERT_TRUE(db.put_node(Input("near", LatticeCoord{0, 0, 0}), nullptr).ok());
    const std::string log = ReadFile(tmp / kWalFileName);
    const uint64_t bin_size = fs::file_size(tmp / kLatticeBinFileName);

    Status s = db.put_node(Input("far", far), nullptr);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument)) << s.message;
    EXPECT_THAT(s.message, HasSubstr("physical lattice"));
    BatchInput batch;
    batch.nodes = {Input("also near", LatticeCoord{1, 0, 0}), Input("far", far)};
    s = db.put_batch(batch, nullptr);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument)) << s.message;
    EXPECT_THAT(s.message, HasSubstr("physical lattice"));

    EXPECT_EQ(db.snapshot(), 1u);
    EXPECT_EQ(ReadFile(tmp / kWalFileName), log);
    EXPECT_EQ(fs::file_size(tmp / kLatticeBinFileName), bin_size);
    EXPECT_EQ(internal_state(db)->maintenance_warning, "");
    ASSERT_TRUE(db.put_node(Input("next", LatticeCoord{0, 0, 1}), nullptr).ok());
  }
  VeloraDB db;
  Status s = db.open(tmp.path(), options);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(VisibleAt(db, db.snapshot()), (std::vector<std::string>{"node 0 near", "node 1 next"}));
}

// ----------------------------------------------------------------- backup ----

// The destination already holds another database of another dimension and a
// file of its own. The backup replaces every file it copies, so the copy
// opens with the source's dimension and history, and keeps the other file.
TEST(StorageFilesTest, BackupOverAnotherDatabaseOpensAsTheCommittedState) {
  TempDir tmp;
  const fs::path dest = tmp / "backup";
  {
    VeloraDB other;
    ASSERT_TRUE(other.open(dest, Options(3)).ok());
    for (const char* content : {"x", "y", "z", "w"}) {
      ASSERT_TRUE(other.put_node(NodeOf(content, {1, 2, 3}), nullptr).ok());
    }
    ASSERT_TRUE(other.compact().ok());
    ASSERT_TRUE(other.put_node(NodeOf("v", {1, 2, 3}), nullptr).ok());
  }
  WriteFile(dest / "notes.txt", "keep me");

  DBOptions options = Options();
  options.physical_lattice_storage = true;
  std::vector<std::vector<std::string>> committed;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp / "db", options).ok());
    ASSERT_TRUE(db.put_node(Input("cell", LatticeCoord{0, 0, 0}), nullptr).ok());
    ASSERT_TRUE(db.compact().ok());
    WriteHistory(db);  // in the log only
    committed = History(db);
    ASSERT_TRUE(db.backup(dest).ok());
    for (const char* name : {kDataFileName, kWalFileName, kManifestFileName, kLatticeFileName}) {
      EXPECT_EQ(ReadFile(dest / name), ReadFile(tmp / "db" / name)) << name;
    }
    // Later writes are not part of the backup.
    ASSERT_TRUE(db.put_node(Input("after the backup"), nullptr).ok());
  }
  EXPECT_EQ(ReadFile(dest / "notes.txt"), "keep me");

  VeloraDB copy;
  Status s = copy.open(dest, options);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(copy.dimension(), 2u);
  EXPECT_EQ(History(copy), committed);
}

}  // namespace
}  // namespace velora
