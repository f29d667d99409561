// A database on a full disk (a 400 KB tmpfs): every failure says why, in the
// system's words; nothing acknowledged is lost; the database opens and serves
// reads while the disk is full; and once there is room again, writes and
// checkpoints work on the same handle. The model world's snapshot likewise.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/model_world.h"
#include "storage/db.h"
#include "storage/fault_injection.h"
#include "storage/file_names.h"
#include "storage/platform_posix.h"
#include "tests/db_inputs.h"
#include "tests/temp_dir.h"
#include "tests/small_filesystem.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::FillUp;
using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::SmallFilesystem;
using test_support::WriteFile;

DBOptions Options() { return OptionsOfDimension(8); }
NodeInput Input(const std::string& content) { return NodeOf(content, std::vector<float>(8, 0.5f)); }

// An I/O failure whose message ends with ": " and the system's text for a
// full disk.
void ExpectDiskFull(const Status& status) {
  EXPECT_EQ(status.code, static_cast<int32_t>(StatusCode::io_error)) << status.message;
  EXPECT_TRUE(status.message.ends_with(": " + platform::error_text(ENOSPC))) << status.message;
}

void ExpectHolds(const VeloraDB& db, const std::map<uint32_t, std::string>& acknowledged) {
  EXPECT_EQ(db.node_count(), acknowledged.size());
  for (const auto& [id, content] : acknowledged) {
    const std::optional<Node> node = db.get_node(id);
    ASSERT_TRUE(node.has_value()) << id;
    EXPECT_EQ(node->content, content) << id;
  }
}

// The namespaces the small file system is made in (a mount namespace alone,
// or with a user namespace), and whether the lattice text file is kept too.
class FullDiskTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(FullDiskTest, ClearErrorsNoLossOpensWhileFullAndRecoversWithoutReopen) {
  const bool user_namespace = std::get<0>(GetParam());
  const bool lattice_file = std::get<1>(GetParam());
  SmallFilesystem small("400k", user_namespace);
  if (!small.mounted()) GTEST_SKIP() << "the kernel refuses a small file system here: " << small.refusal();
  const fs::path root = small.root();
  const fs::path dir = root / "db";
  // Room to give back later: enough for a checkpoint, which writes a new
  // data file beside the log.
  WriteFile(root / "filler", std::string(240 * 1024, 'f'));

  DBOptions options = Options();
  options.physical_lattice_storage = lattice_file;
  std::map<uint32_t, std::string> acknowledged;
  int32_t seq = 0;
  auto put = [&](VeloraDB& db) {
    // Larger than a page, so that it never fits in the slack at the end of
    // the log's last page.
    const std::string content = "node " + std::to_string(seq) + " " + std::string(5000, 'x');
    NodeInput input = Input(content);
    if (lattice_file) input.lattice = LatticeCoord{seq, 0, 0};
    ++seq;
    uint32_t id = 0;
    const Status status = db.put_node(input, &id);
    if (status.ok()) acknowledged[id] = content;
    return status;
  };

  VeloraDB db;
  ASSERT_TRUE(db.open(dir, options).ok());
  Status failure;
  for (int i = 0; i < 2000 && failure.ok(); ++i) failure = put(db);
  ASSERT_FALSE(failure.ok()) << "the disk never filled";
  EXPECT_GT(acknowledged.size(), 10u);
  ExpectDiskFull(failure);
  EXPECT_EQ(failure.message.rfind("write WAL failed: ", 0), 0u) << failure.message;
  EXPECT_TRUE(platform::is_out_of_space(failure));

  // Whatever room is left goes too. Writes and checkpoints fail, say why,
  // and leave no partial temporary file holding space.
  FillUp(root / "topoff");
  ExpectDiskFull(put(db));
  ExpectDiskFull(db.compact());
  EXPECT_FALSE(fs::exists(dir / "velora.data.tmp"));
  EXPECT_FALSE(fs::exists(dir / "MANIFEST.tmp"));
  ExpectHolds(db, acknowledged);
  // Close cannot record its counters; the database is given back anyway.
  ExpectDiskFull(db.close());
  EXPECT_FALSE(fs::exists(dir / kLockFileName));

  // Opening needs no room: there is nothing to recover.
  FillUp(root / "topoff");
  VeloraDB again;
  const Status opened = again.open(dir, options);
  ASSERT_TRUE(opened.ok()) << opened.message;
  ExpectHolds(again, acknowledged);
  EXPECT_TRUE(fs::exists(dir / kLockFileName));
  std::string report;
  ASSERT_TRUE(again.inspect(&report).ok());
  EXPECT_NE(report.find("MANIFEST refresh: "), std::string::npos) << report;
  ExpectDiskFull(put(again));
  // A second handle is still kept out, though the LOCK could not take an id.
  VeloraDB intruder;
  EXPECT_EQ(intruder.open(dir, options).code, static_cast<int32_t>(StatusCode::already_exists));

  // Room again: the same handle writes and checkpoints.
  fs::remove(root / "topoff");
  fs::remove(root / "filler");
  const Status written = put(again);
  ASSERT_TRUE(written.ok()) << written.message;
  const Status compacted = again.compact();
  ASSERT_TRUE(compacted.ok()) << compacted.message;
  ASSERT_TRUE(again.close().ok());

  VeloraDB last;
  ASSERT_TRUE(last.open(dir, options).ok());
  ExpectHolds(last, acknowledged);
  EXPECT_FALSE(fs::exists(dir / kRecoveryDirName));
}

// A checkpoint whose new data file finds no room (its temporary leads to
// /dev/full) says why, leaves nothing behind that would hold space, and
// changes nothing: the handle goes on writing, and a later checkpoint works.
TEST(FullDiskCheckpointTest, FailedDataFileSaysWhyAndLeavesNoTemporary) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test_support::TempDir tmp;
  std::map<uint32_t, std::string> acknowledged;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  for (const char* content : {"first", "second"}) {
    uint32_t id = 0;
    ASSERT_TRUE(db.put_node(Input(content), &id).ok());
    acknowledged[id] = content;
  }
  const std::string log = ReadFile(tmp / kWalFileName);
  fs::create_symlink("/dev/full", tmp / "velora.data.tmp");
  const Status status = db.compact();
  EXPECT_EQ(status.message, "failed flushing data tmp: write failed: " + platform::error_text(ENOSPC));
  ExpectDiskFull(status);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "velora.data.tmp")));
  EXPECT_FALSE(fs::exists(tmp / kDataFileName));
  EXPECT_EQ(ReadFile(tmp / kWalFileName), log);

  uint32_t id = 0;
  ASSERT_TRUE(db.put_node(Input("third"), &id).ok());
  acknowledged[id] = "third";
  ASSERT_TRUE(db.compact().ok());
  ASSERT_TRUE(db.close().ok());
  VeloraDB again;
  ASSERT_TRUE(again.open(tmp.path(), Options()).ok());
  ExpectHolds(again, acknowledged);
}

// A database at `dir` holding a node for each of `contents`, closed again;
// the nodes acknowledged, by id.
std::map<uint32_t, std::string> WriteNodes(const fs::path& dir, const std::vector<std::string>& contents) {
  std::map<uint32_t, std::string> acknowledged;
  VeloraDB db;
  EXPECT_TRUE(db.open(dir, Options()).ok());
  for (const std::string& content : contents) {
    uint32_t id = 0;
    if (db.put_node(Input(content), &id).ok()) acknowledged[id] = content;
  }
  EXPECT_TRUE(db.close().ok());
  return acknowledged;
}

// The files in the recovery folder, by content.
std::vector<std::string> Saved(const fs::path& dir) {
  std::vector<std::string> saved;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / kRecoveryDirName)) {
    saved.push_back(ReadFile(entry.path()));
  }
  return saved;
}

// A log whose last append was cut short, on a full disk: the torn tail must
// be saved before it is cut, and there is no room to save it. Open leaves it
// in place and serves reads of everything before it; writes and checkpoints
// say the disk is full and leave the tail alone. Once there is room, the next
// write saves and cuts the tail and goes on, on the same handle, and the
// warning about the tail goes. The tail is a torn frame, or zero bytes where
// a file system extended the log before the append's data reached it.
class FullDiskTornTailTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FullDiskTornTailTest, OpensServesReadsAndSavesTheTailOnceThereIsRoom) {
  std::string refusal;
  const std::unique_ptr<SmallFilesystem> small = SmallFilesystem::Either("400k", &refusal);
  if (!small) GTEST_SKIP() << "the kernel refuses a small file system here: " << refusal;
  const fs::path dir = small->root() / "db";
  const fs::path wal = dir / kWalFileName;
  const std::string torn = GetParam();
  std::map<uint32_t, std::string> acknowledged = WriteNodes(dir, {"first", "second", "third"});
  ASSERT_EQ(acknowledged.size(), 3u);
  const std::string whole = ReadFile(wal);
  WriteFile(wal, whole + torn);
  FillUp(small->root() / "filler");

  VeloraDB db;
  const Status opened = db.open(dir, Options());
  ASSERT_TRUE(opened.ok()) << opened.message;
  ExpectHolds(db, acknowledged);
  std::string report;
  ASSERT_TRUE(db.inspect(&report).ok());
  EXPECT_NE(report.find("torn WAL tail: cannot save torn tail: "), std::string::npos) << report;
  EXPECT_NE(report.find("MANIFEST refresh: "), std::string::npos) << report;
  uint32_t id = 0;
  const Status refused = db.put_node(Input("refused"), &id);
  ExpectDiskFull(refused);
  EXPECT_EQ(refused.message.rfind("torn WAL tail still in the log: cannot save torn tail: ", 0), 0u) << refused.message;
  ExpectDiskFull(db.compact());
  EXPECT_TRUE(ReadFile(wal) == whole + torn);
  ExpectHolds(db, acknowledged);

  fs::remove(small->root() / "filler");
  ASSERT_TRUE(db.put_node(Input("fourth"), &id).ok());
  acknowledged[id] = "fourth";
  const std::string log = ReadFile(wal);
  EXPECT_EQ(log.compare(0, whole.size(), whole), 0);
  EXPECT_EQ(log.find(torn), std::string::npos);
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_TRUE(Saved(dir) == std::vector<std::string>{torn});
  // The tail is saved and cut: the warning about it goes, the others stay.
  ASSERT_TRUE(db.inspect(&report).ok());
  EXPECT_EQ(report.find("torn WAL tail"), std::string::npos) << report;
  EXPECT_NE(report.find("maintenance_warning=MANIFEST refresh: "), std::string::npos) << report;
  ASSERT_TRUE(db.compact().ok());
  ASSERT_TRUE(db.close().ok());

  VeloraDB again;
  ASSERT_TRUE(again.open(dir, Options()).ok());
  ExpectHolds(again, acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Tails, FullDiskTornTailTest,
                         ::testing::Values("48|1234567|BEGIN", std::string(512, '\0'),
                                           "48|1234567|BEGIN" + std::string(4096, '\0')),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           if (info.param.front() == '\0') return std::string("Zeros");
                           return std::string(info.param.back() == '\0' ? "TornFrameAndZeros" : "TornFrame");
                         });

// A tail that open saves but finds no room to cut (a copy-on-write file
// system needs room even to shrink a file): open keeps it in the log, serves
// reads and warns, as when the tail could not be saved; writes and
// checkpoints are refused. Neither they nor a further open save the tail
// again. Once there is room, the next write cuts it and the warning goes.
TEST(FullDiskTornTailCutTest, TailSavedAtOpenIsCutOnceThereIsRoom) {
  test_support::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path wal = dir / kWalFileName;
  const std::string torn = "48|1234567|BEGIN";
  std::map<uint32_t, std::string> acknowledged = WriteNodes(dir, {"first", "second"});
  ASSERT_EQ(acknowledged.size(), 2u);
  const std::string whole = ReadFile(wal);
  WriteFile(wal, whole + torn);
  // Written by the crash well before this open, as a real one would be.
  fs::last_write_time(wal, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  const std::string no_room = "cannot truncate torn WAL tail: " + platform::error_text(ENOSPC);

  VeloraDB db;
  {
    const ScopedFault cut_finds_no_room(Fault::log_resize, std::make_error_code(std::errc::no_space_on_device));
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE("open " + std::to_string(open));
      const Status opened = db.open(dir, Options());
      ASSERT_TRUE(opened.ok()) << opened.message;
      ExpectHolds(db, acknowledged);
      std::string report;
      ASSERT_TRUE(db.inspect(&report).ok());
      EXPECT_NE(report.find("maintenance_warning=torn WAL tail: " + no_room + "\n"), std::string::npos) << report;
      uint32_t id = 0;
      const Status refused = db.put_node(Input("refused"), &id);
      ExpectDiskFull(refused);
      EXPECT_EQ(refused.message, "torn WAL tail still in the log: " + no_room);
      ExpectDiskFull(db.compact());
      ExpectDiskFull(db.put_node(Input("refused"), &id));
      EXPECT_EQ(ReadFile(wal), whole + torn);
      EXPECT_EQ(Saved(dir), std::vector<std::string>{torn});
      if (open == 0) {
        ASSERT_TRUE(db.close().ok());
      }
    }
  }

  uint32_t id = 0;
  ASSERT_TRUE(db.put_node(Input("third"), &id).ok());
  acknowledged[id] = "third";
  EXPECT_EQ(ReadFile(wal).compare(0, whole.size(), whole), 0);
  EXPECT_EQ(ReadFile(wal).find(torn), std::string::npos);
  EXPECT_EQ(Saved(dir), std::vector<std::string>{torn});
  std::string report;
  ASSERT_TRUE(db.inspect(&report).ok());
  EXPECT_NE(report.find("maintenance_required=false\nmaintenance_warning=\n"), std::string::npos) << report;
  ASSERT_TRUE(db.close().ok());

  VeloraDB again;
  ASSERT_TRUE(again.open(dir, Options()).ok());
  ExpectHolds(again, acknowledged);
  EXPECT_EQ(Saved(dir), std::vector<std::string>{torn});
}

// The model world's snapshot on a full disk: the save says why, leaves no
// temporary file, and works once there is room.
TEST(FullDiskModelWorldTest, SaveSaysWhyAndWorksOnceThereIsRoom) {
  std::string refusal;
  const std::unique_ptr<SmallFilesystem> small = SmallFilesystem::Either("400k", &refusal);
  if (!small) GTEST_SKIP() << "the kernel refuses a small file system here: " << refusal;
  const fs::path dir = small->root() / "world";
  fs::create_directory(dir);
  ModelWorld world;
  ModelWorldNode node;
  node.statement = std::string(5000, 's');  // more than a page
  world.add(node, "recorded");
  FillUp(small->root() / "filler");

  const Status status = world.save(dir / "world.mwv");
  EXPECT_EQ(status.message, "failed flushing model-world snapshot: write failed: " + platform::error_text(ENOSPC));
  ExpectDiskFull(status);
  EXPECT_TRUE(fs::is_empty(dir));

  fs::remove(small->root() / "filler");
  ASSERT_TRUE(world.save(dir / "world.mwv").ok());
  ModelWorld loaded;
  ASSERT_TRUE(loaded.load(dir / "world.mwv").ok());
  EXPECT_EQ(loaded.nodes, world.nodes);
}

INSTANTIATE_TEST_SUITE_P(Namespaces, FullDiskTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           return std::string(std::get<0>(info.param) ? "UserAndMountNamespace" : "MountNamespace") +
                                  (std::get<1>(info.param) ? "WithLatticeFile" : "");
                         });

}  // namespace
}  // namespace velora
