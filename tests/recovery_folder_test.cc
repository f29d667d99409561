// What open leaves behind after crashes: the temporary files of interrupted
// checkpoints are deleted, and the recovery folder, which keeps the bytes cut
// from torn log tails, stays bounded however many crashes come.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/file_names.h"
#include "tests/db_inputs.h"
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
using test_support::TempDir;
using test_support::WriteFile;

constexpr size_t kKeptFiles = 8;
constexpr uintmax_t kKeptBytes = uintmax_t{64} << 20;

DBOptions Options() { return OptionsOfDimension(16); }
NodeInput Input(const std::string& content) { return NodeOf(content, std::vector<float>(16, 0.25f)); }

struct Folder {
  size_t files = 0;
  size_t orphans = 0;
  size_t torn = 0;
  uintmax_t bytes = 0;
};

Folder Recovery(const fs::path& db) {
  Folder folder;
  std::error_code ec;
  for (fs::directory_iterator it(db / kRecoveryDirName, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    ++folder.files;
    folder.bytes += fs::file_size(it->path());
    if (name.find(".orphan-") != std::string::npos) ++folder.orphans;
    if (name.rfind("velora.wal.torn-", 0) == 0) ++folder.torn;
  }
  return folder;
}

// Every acknowledged node is there with its content.
void ExpectHolds(const VeloraDB& db, const std::map<uint32_t, std::string>& acknowledged) {
  for (const auto& [id, content] : acknowledged) {
    const std::optional<Node> node = db.get_node(id);
    ASSERT_TRUE(node.has_value()) << id;
    EXPECT_EQ(node->content, content) << id;
  }
}

// Appends the beginning of a frame line to the log, as an append cut short
// leaves it, when the log ends with a whole line (or is empty).
bool TearLogTail(const fs::path& wal) {
  const std::string content = ReadFile(wal);
  if (!content.empty() && content.back() != '\n') return false;
  std::ofstream out(wal, std::ios::binary | std::ios::app);
  out << "48|1234567|BEGIN";
  return true;
}

// A child process writes nodes and checkpoints after each one, reporting
// every acknowledged node; it is killed as a checkpoint's temporary data file
// appears, or at a random moment. Before the next open the log also gets a torn
// tail. Every open must keep every acknowledged node, delete the
// checkpoint's temporary files and keep the recovery folder within bounds.
TEST(RecoveryFolderTest, RepeatedKillsDuringCheckpointsLeaveItBounded) {
  TempDir tmp;
  const fs::path db_dir = tmp / "db";
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(db_dir, Options()).ok());
    BatchInput batch;
    for (int i = 0; i < 3000; ++i) batch.nodes.push_back(Input("preloaded node " + std::to_string(i)));
    ASSERT_TRUE(db.put_batch(batch, nullptr).ok());
    ASSERT_TRUE(db.close().ok());
  }
  std::mt19937 rng(20261217);
  std::map<uint32_t, std::string> acknowledged;
  int kills_inside_checkpoint = 0;
  int torn_tails = 0;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() < give_up_at; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KilledChild child([&](int ack_fd) {
      VeloraDB db;
      if (!db.open(db_dir, Options()).ok()) ::_exit(3);
      for (uint32_t seq = 0;; ++seq) {
        uint32_t id = 0;
        const std::string content = std::to_string(round) + "-" + std::to_string(seq);
        if (!db.put_node(Input(content), &id).ok()) ::_exit(4);
        const uint32_t ack[2] = {id, seq};
        if (::write(ack_fd, ack, sizeof(ack)) != sizeof(ack)) ::_exit(5);
        if (!db.compact().ok()) ::_exit(6);
      }
    });
    ASSERT_TRUE(child.started());
    auto read_ack = [&] {
      uint32_t ack[2];
      if (!child.Read(&ack)) return false;
      acknowledged[ack[0]] = std::to_string(round) + "-" + std::to_string(ack[1]);
      return true;
    };
    const int wanted = 1 + static_cast<int>(rng() % 3);
    for (int acked = 0; acked < wanted && read_ack(); ++acked) {
    }
    if (round % 2 == 0) {
      // The moment a checkpoint's temporary data file shows (bounded wait).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!fs::exists(db_dir / "velora.data.tmp") && std::chrono::steady_clock::now() < until) {
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    }
    const int status = child.KillAndReap();
    while (read_ack()) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << DescribeWaitStatus(status);
    if (fs::exists(db_dir / "velora.data.tmp")) ++kills_inside_checkpoint;
    if (TearLogTail(db_dir / kWalFileName)) ++torn_tails;

    VeloraDB db;
    const Status s = db.open(db_dir, Options());
    ASSERT_TRUE(s.ok()) << s.message;
    ExpectHolds(db, acknowledged);
    EXPECT_FALSE(fs::exists(db_dir / "velora.data.tmp"));
    EXPECT_FALSE(fs::exists(db_dir / "MANIFEST.tmp"));
    const Folder folder = Recovery(db_dir);
    EXPECT_EQ(folder.orphans, 0u);
    EXPECT_LE(folder.files, kKeptFiles);
    EXPECT_LE(folder.bytes, kKeptBytes);
    ASSERT_TRUE(db.close().ok());
  }
  // The kills did land inside checkpoints, and more torn tails were cut than
  // the folder keeps: the newest of them are still there.
  EXPECT_GT(kills_inside_checkpoint, 0);
  ASSERT_GT(torn_tails, static_cast<int>(kKeptFiles));
  EXPECT_EQ(Recovery(db_dir).torn, kKeptFiles);
}

// A crash in the middle of saving a torn tail (the child passes its file
// size limit part-way through the copy and SIGXFSZ ends it) leaves no part of
// the tail under a name that passes for a whole saved tail. The next open
// saves the whole tail and removes what the crash left.
TEST(RecoveryFolderTest, CrashInsideTheSaveLeavesNoPartOfTheTailUnderAFinalName) {
  TempDir tmp;
  const fs::path db_dir = tmp / "db";
  const fs::path wal = db_dir / kWalFileName;
  std::map<uint32_t, std::string> acknowledged;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(db_dir, Options()).ok());
    uint32_t id = 0;
    ASSERT_TRUE(db.put_node(Input("acknowledged"), &id).ok());
    acknowledged[id] = "acknowledged";
    ASSERT_TRUE(db.close().ok());
  }
  // A torn frame much larger than the limit, which no other file of the
  // open comes near.
  const std::string torn = "99999|1234567|PUT_NODE\t" + std::string(60000, 'x');
  constexpr rlim_t kFileSizeLimit = 16384;
  WriteFile(wal, ReadFile(wal) + torn);

  KilledChild child([&](int) {
    const struct rlimit no_core = {0, 0};
    const struct rlimit file_size = {kFileSizeLimit, kFileSizeLimit};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(5);
    VeloraDB db;
    ::_exit(db.open(db_dir, Options()).ok() ? 0 : 3);
  });
  ASSERT_TRUE(child.started());
  char ack = 0;
  while (child.Read(&ack)) {
  }
  const int status = child.KillAndReap();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << DescribeWaitStatus(status);
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(db_dir / kRecoveryDirName)) {
    const std::string name = entry.path().filename().string();
    left.push_back(name);
    EXPECT_TRUE(name.ends_with(".tmp")) << name << " holds " << fs::file_size(entry.path()) << " of "
                                        << torn.size() << " bytes";
  }
  EXPECT_EQ(left.size(), 1u);

  VeloraDB db;
  const Status s = db.open(db_dir, Options());
  ASSERT_TRUE(s.ok()) << s.message;
  ExpectHolds(db, acknowledged);
  std::vector<fs::path> saved;
  for (const fs::directory_entry& entry : fs::directory_iterator(db_dir / kRecoveryDirName)) {
    saved.push_back(entry.path());
  }
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].filename().string().rfind("velora.wal.torn-", 0), 0u) << saved[0];
  EXPECT_FALSE(saved[0].filename().string().ends_with(".tmp")) << saved[0];
  EXPECT_TRUE(ReadFile(saved[0]) == torn) << fs::file_size(saved[0]) << " bytes";
}

// The folder keeps the newest of the files the engine named, by modification
// time: at most eight, and at most 64 MB together; older ones go, including
// files an earlier version left there. The tail this open cut is kept
// whatever the clock says, even when it was set back behind the files
// already there. Files named otherwise are not the engine's to delete.
TEST(RecoveryFolderTest, KeepsTheNewestFilesWithinCountAndSize) {
  struct Planted {
    std::string name;
    uintmax_t bytes;
    int age_minutes;
  };
  struct Case {
    const char* what;
    std::vector<Planted> planted;
    std::vector<std::string> kept;  // besides the torn tail this open cuts
  };
  std::vector<Planted> ten_small;
  std::vector<std::string> newest_seven;
  std::vector<Planted> eight_from_later;
  std::vector<std::string> latest_seven;
  for (int i = 0; i < 10; ++i) {
    ten_small.push_back({"velora.wal.torn-1-" + std::to_string(i), 100, 10 - i});
    if (i >= 3) newest_seven.push_back("velora.wal.torn-1-" + std::to_string(i));
  }
  for (int i = 0; i < 8; ++i) {
    // Dated up to an hour ahead of this open's clock.
    eight_from_later.push_back({"velora.wal.torn-2-" + std::to_string(i), 100, -60 + i});
    if (i < 7) latest_seven.push_back("velora.wal.torn-2-" + std::to_string(i));
  }
  // Files the engine did not name (an operator's notes, a copy renamed by
  // hand) are neither deleted nor counted, however old or large; a temporary
  // that a save interrupted by a crash left goes.
  std::vector<Planted> among_other_files = eight_from_later;
  among_other_files.push_back({"notes.txt", uintmax_t{70} << 20, 600});
  among_other_files.push_back({"velora.wal.torn-1-1.kept", 100, 500});
  among_other_files.push_back({"velora.wal.torn-1-2.tmp", 100, 400});
  std::vector<std::string> latest_seven_and_others = latest_seven;
  latest_seven_and_others.insert(latest_seven_and_others.begin(), {"notes.txt", "velora.wal.torn-1-1.kept"});
  const Case cases[] = {
      {"count", ten_small, newest_seven},
      {"files the engine did not name", among_other_files, latest_seven_and_others},
      {"clock set back", eight_from_later, latest_seven},
      {"size",
       {{"velora.data.tmp.orphan-1-1", 30 << 20, 30},
        {"velora.wal.torn-1-2", 30 << 20, 20},
        {"velora.wal.torn-1-3", 30 << 20, 10},
        {"velora.wal.torn-1-4", 10, 40}},
       {"velora.wal.torn-1-2", "velora.wal.torn-1-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path db_dir = tmp / "db";
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(db_dir, Options()).ok());
      ASSERT_TRUE(db.put_node(Input("kept"), nullptr).ok());
      ASSERT_TRUE(db.close().ok());
    }
    fs::create_directories(db_dir / kRecoveryDirName);
    const auto now = fs::file_time_type::clock::now();
    for (const Planted& p : c.planted) {
      const fs::path path = db_dir / kRecoveryDirName / p.name;
      WriteFile(path, "");
      fs::resize_file(path, p.bytes);  // sparse: the size counts, not the blocks
      fs::last_write_time(path, now - std::chrono::minutes(p.age_minutes));
    }
    ASSERT_TRUE(TearLogTail(db_dir / kWalFileName));

    VeloraDB db;
    const Status s = db.open(db_dir, Options());
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_EQ(db.node_count(), 1u);
    std::vector<std::string> kept;
    size_t cut_now = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(db_dir / kRecoveryDirName)) {
      const std::string name = entry.path().filename().string();
      bool planted = false;
      for (const Planted& p : c.planted) planted = planted || p.name == name;
      if (planted) {
        kept.push_back(name);
      } else {
        ++cut_now;
        EXPECT_EQ(ReadFile(entry.path()), "48|1234567|BEGIN");
      }
    }
    EXPECT_EQ(cut_now, 1u);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace velora
