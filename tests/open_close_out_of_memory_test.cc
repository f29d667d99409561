// Running out of memory while a handle opens or closes. Whichever allocation
// fails, the process goes on: a close (or the destructor in its place) gives
// the directory back and a caller of close hears of the failure; an open
// fails with a Status or succeeds, and gives the directory back when it
// fails. The next open then finds every acknowledged write.
//
// An exception thrown where none may be ends the process, so each case runs
// in a child process, which reports what it found to the test over a pipe.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "storage/db.h"
#include "storage/file_names.h"
#include "tests/allocation_trap.h"
#include "tests/db_inputs.h"
#include "tests/killed_child.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::AllocationTrap;
using test_support::DescribeWaitStatus;
using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

DBOptions Options() { return OptionsOfDimension(2); }
NodeInput Input(const std::string& content) { return NodeOf(content, {1, 2}); }

// What a child found: "" when all held, else what went wrong; whether the
// failing allocation came at all, and whether the open under test succeeded.
struct ChildReport {
  std::string failure;
  bool fired = false;
  bool opened = false;
};

// Runs `body` in a child process and returns its report; a child that did
// not end by itself (std::terminate aborts it) is reported as a failure.
ChildReport RunInChild(const std::function<ChildReport()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {"fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    const ChildReport report = body();
    const std::string text = std::string(report.fired ? "1" : "0") + (report.opened ? "1" : "0") + report.failure;
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char piece[512];
  for (ssize_t n; (n = ::read(fds[0], piece, sizeof(piece))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(piece, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.size() < 2) {
    return {"child " + DescribeWaitStatus(status)};
  }
  return {text.substr(2), text[0] == '1', text[1] == '1'};
}

// Opens `dir` afresh and checks that it holds exactly the nodes `contents`
// (ids 0 on); "" when it does, else what differs.
std::string ReopenFinds(const fs::path& dir, const std::vector<std::string>& contents) {
  VeloraDB db;
  const Status opened = db.open(dir, Options());
  if (!opened.ok()) return "reopen failed: " + opened.message;
  if (db.node_count() != contents.size()) return "reopen finds " + std::to_string(db.node_count()) + " nodes";
  for (uint32_t id = 0; id < contents.size(); ++id) {
    const std::optional<Node> node = db.get_node(id);
    if (!node || node->content != contents[id]) return "reopen lost node " + std::to_string(id);
  }
  return "";
}

// Each allocation of a close failing in turn, the close called or left to
// the destructor: the process goes on, a close called reports the failure,
// and the same process opens the directory again with every write.
TEST(OpenCloseOutOfMemoryTest, CloseGivesTheDirectoryBackWhereverMemoryRunsOut) {
  for (const bool called : {true, false}) {
    bool fired = true;
    long skip = 0;
    for (; fired && skip < 10000; ++skip) {
      SCOPED_TRACE(std::string(called ? "close" : "destructor") + ", allocation " + std::to_string(skip + 1) +
                   " failing");
      TempDir tmp;
      const ChildReport report = RunInChild([&] {
        ChildReport child;
        auto db = std::make_unique<VeloraDB>();
        if (!db->open(tmp.path(), Options()).ok()) return ChildReport{"open failed"};
        for (const char* content : {"a", "b"}) {
          if (!db->put_node(Input(content), nullptr).ok()) return ChildReport{"put failed"};
        }
        std::optional<Status> closed;
        {
          const AllocationTrap trap(nullptr, skip);
          if (called) {
            try {
              closed = db->close();
            } catch (const std::exception& e) {
              child.failure = std::string("close threw ") + e.what();
            }
          }
          db.reset();
          child.fired = trap.fired();
        }
        if (!child.failure.empty()) return child;
        if (closed && child.fired && closed->message.rfind("cannot write manifest: ", 0) != 0) {
          child.failure = "close reported \"" + closed->message + "\"";
          return child;
        }
        if (closed && !child.fired && !closed->ok()) {
          child.failure = "close failed: " + closed->message;
          return child;
        }
        child.failure = ReopenFinds(tmp.path(), {"a", "b"});
        return child;
      });
      EXPECT_EQ(report.failure, "");
      fired = report.fired;
    }
    EXPECT_FALSE(fired) << "the allocations were not all tried";
    EXPECT_GT(skip, 1);
  }
}

// The files of `dir` named by the engine in its recovery folder.
std::vector<fs::path> Saved(const fs::path& dir) {
  std::vector<fs::path> saved;
  std::error_code ec;
  for (fs::directory_iterator it(dir / kRecoveryDirName, ec), end; !ec && it != end; it.increment(ec)) {
    saved.push_back(it->path());
  }
  return saved;
}

// An open that saves a torn tail of the log, with earlier saved tails in
// the recovery folder, each of its allocations failing in turn: the open
// fails with a Status (having given the directory back) or succeeds, never
// ends the process; the same process opens the directory again, with every
// acknowledged write, the tail saved exactly once and cut from the log.
TEST(OpenCloseOutOfMemoryTest, OpenThatSavesATornTailFailsCleanlyWhereverMemoryRunsOut) {
  const std::string torn = "99999|1234567|PUT_NODE\t" + std::string(100, 'x');
  TempDir source;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(source.path(), Options()).ok());
    for (const char* content : {"a", "b"}) ASSERT_TRUE(db.put_node(Input(content), nullptr).ok());
    ASSERT_TRUE(db.close().ok());
  }
  const std::string log = ReadFile(source / kWalFileName);
  WriteFile(source / kWalFileName, log + torn);
  fs::create_directories(source / kRecoveryDirName);
  for (const char* earlier : {"velora.wal.torn-1-1", "velora.wal.torn-1-2"}) {
    WriteFile(source / kRecoveryDirName / earlier, "earlier");
  }

  bool fired = true;
  long skip = 0;
  long failed = 0;
  for (; fired && skip < 10000; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip + 1) + " failing");
    TempDir tmp;
    fs::copy(source.path(), tmp.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    const ChildReport report = RunInChild([&] {
      ChildReport child;
      {
        VeloraDB db;
        {
          const AllocationTrap trap(nullptr, skip);
          Status opened;
          try {
            opened = db.open(tmp.path(), Options());
          } catch (const std::exception& e) {
            child.failure = std::string("open threw ") + e.what();
          }
          child.fired = trap.fired();
          child.opened = opened.ok();
          if (child.failure.empty() && !opened.ok() && (!child.fired || opened.message.empty())) {
            child.failure = "open failed: \"" + opened.message + "\"";
          }
        }
        if (!child.failure.empty()) return child;
      }
      child.failure = ReopenFinds(tmp.path(), {"a", "b"});
      return child;
    });
    EXPECT_EQ(report.failure, "");
    fired = report.fired;
    failed += report.opened ? 0 : 1;
    if (!report.failure.empty()) continue;
    EXPECT_EQ(ReadFile(tmp / kWalFileName), log);
    size_t copies = 0;
    for (const fs::path& path : Saved(tmp.path())) {
      const std::string name = path.filename().string();
      if (name == "velora.wal.torn-1-1" || name == "velora.wal.torn-1-2") continue;
      EXPECT_EQ(ReadFile(path), torn) << name;
      ++copies;
    }
    EXPECT_EQ(copies, 1u);
  }
  EXPECT_FALSE(fired) << "the allocations were not all tried";
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace velora
