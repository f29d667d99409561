// The LOCK file on a real file system: who may take a directory, that a LOCK
// nobody holds is taken over whatever it names (a zombie owner included), and
// that two live handles, in one process or in racing processes, never own one
// directory at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "storage/platform_posix.h"
#include "storage/status.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

using velora::test_support::ReadFile;
using velora::test_support::TempDir;
using velora::test_support::WriteFile;

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }

// The id of a process that has exited and been reaped.
uint64_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint64_t>(child);
}

// A child process that lives until the object is destroyed. Given a path,
// it holds an open-file-description write lock on that file, as an owner of
// a LOCK does, from before the constructor returns.
class LiveChild {
 public:
  explicit LiveChild(const fs::path* hold = nullptr) {
    int release[2];
    int ready[2];
    if (::pipe(release) != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      ::close(ready[0]);
      if (hold != nullptr) {
        const int fd = ::open(hold->c_str(), O_RDWR | O_CLOEXEC);
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &request) != 0) ::_exit(1);
      }
      (void)::write(ready[1], "r", 1);
      char byte;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    char byte;
    (void)::read(ready[0], &byte, 1);
    ::close(ready[0]);
    release_fd_ = release[1];
  }
  ~LiveChild() {
    ::close(release_fd_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  uint64_t pid() const { return static_cast<uint64_t>(pid_); }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Each test works in a fresh directory of its own; handles point at it
// directly.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_path_ = dir_ / kLockFileName;
  }

  // A handle aimed at the directory; the caller releases what it takes.
  VeloraDB::Impl* aim(VeloraDB& db, bool recover_stale_lock = true) const {
    VeloraDB::Impl* impl = internal_state(db);
    impl->dir = dir_;
    impl->lock_path = lock_path_;
    impl->options.recover_stale_lock = recover_stale_lock;
    return impl;
  }

  void expect_refused(const Status& status) const {
    EXPECT_EQ(status.code, 11);
    EXPECT_EQ(status.message, "database lock exists: " + lock_path_.string());
  }

  TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  fs::path lock_path_;
};

TEST_F(LockTest, FreshLockHoldsOwnPidUntilReleased) {
  VeloraDB db;
  VeloraDB::Impl* impl = aim(db);
  ASSERT_TRUE(impl->acquire_lock().ok());
  EXPECT_EQ(ReadFile(lock_path_), own_pid_line());
  EXPECT_EQ(fs::status(lock_path_).permissions() & fs::perms::owner_write, fs::perms::owner_write);
  ASSERT_NE(impl->lock_fd, -1);
  // The descriptor must not leak into programs this process starts.
  EXPECT_TRUE(::fcntl(static_cast<int>(impl->lock_fd), F_GETFD) & FD_CLOEXEC);

  // Another open file description sees the whole file write-locked.
  const int probe = ::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(probe, F_OFD_GETLK, &query), 0);
  EXPECT_EQ(query.l_type, F_WRLCK);
  ::close(probe);

  impl->release_lock();
  EXPECT_FALSE(fs::exists(lock_path_));
  EXPECT_EQ(impl->lock_fd, -1);
  impl->release_lock();  // nothing held: nothing happens
}

TEST_F(LockTest, LockHeldByAnotherProcessIsRefused) {
  WriteFile(lock_path_, "12345\n");
  LiveChild child(&lock_path_);
  VeloraDB db;
  VeloraDB::Impl* impl = aim(db);
  expect_refused(impl->acquire_lock());
  EXPECT_EQ(impl->lock_fd, -1);
  EXPECT_EQ(ReadFile(lock_path_), "12345\n");
}

TEST_F(LockTest, DeadOwnerIsTakenOverOnlyWhenRecoveryIsOn) {
  const uint64_t gone = dead_pid();
  ASSERT_FALSE(platform::process_is_alive(gone));
  const std::string stale = std::to_string(gone) + "\n";
  WriteFile(lock_path_, stale);

  VeloraDB refusing;
  expect_refused(aim(refusing, false)->acquire_lock());
  EXPECT_EQ(ReadFile(lock_path_), stale);

  VeloraDB db;
  VeloraDB::Impl* impl = aim(db);
  ASSERT_TRUE(impl->acquire_lock().ok());
  EXPECT_EQ(ReadFile(lock_path_), own_pid_line());
  impl->release_lock();
  EXPECT_FALSE(fs::exists(lock_path_));
}

TEST_F(LockTest, UnheldLockIsTakenOverWhateverItNames) {
  // Only the lock on the file tells ownership. A LOCK nobody holds is taken
  // over (unless recovery is off) even when the process it names runs: ids
  // are reused, and a killed process that was not reaped yet still answers
  // to its id while holding nothing.
  LiveChild live;
  const std::string texts[] = {
      "0\n", "1\n", std::to_string(live.pid()) + "\n", own_pid_line(), "", "not a pid\n",
      "-5\n", "99999999999999999999\n", " \n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("text '" + text + "'");
    WriteFile(lock_path_, text);
    VeloraDB refusing;
    expect_refused(aim(refusing, false)->acquire_lock());
    EXPECT_EQ(ReadFile(lock_path_), text);

    VeloraDB db;
    VeloraDB::Impl* impl = aim(db);
    const Status status = impl->acquire_lock();
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(ReadFile(lock_path_), own_pid_line());
    impl->release_lock();
    EXPECT_FALSE(fs::exists(lock_path_));
  }
}

// Whether process `pid`, not yet reaped, has ended: its state in
// /proc/<pid>/stat (the character after the name's closing parenthesis and a
// space) is Z.
bool is_zombie(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// An owner killed with SIGKILL whose parent has not reaped it yet (a zombie)
// still answers to its id, but it holds no descriptor and so no lock: the
// next open takes the database at once and finds what the owner wrote.
TEST_F(LockTest, ZombieOwnerDoesNotLockTheDatabaseOut) {
  const fs::path db_dir = dir_ / "db";
  DBOptions options;
  options.dimension = 2;
  NodeInput node;
  node.content = "written before the kill";
  node.vector = {1.0f, 0.0f};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    VeloraDB db;
    if (!db.open(db_dir, options).ok() || !db.put_node(node, nullptr).ok()) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool opened = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  bool zombie = false;
  for (int i = 0; i < 500 && !(zombie = is_zombie(child)); ++i) ::usleep(10'000);
  // What an id test sees of it, and what the owner left in the LOCK.
  const bool answers_to_id = platform::process_is_alive(static_cast<uint64_t>(child));
  const std::string lock_text = ReadFile(db_dir / kLockFileName);

  VeloraDB db;
  const Status status = db.open(db_dir, options);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(answers_to_id);
  EXPECT_EQ(lock_text, std::to_string(child) + "\n");
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(db.node_count(), 1u);
  EXPECT_EQ(db.get_node(0)->content, node.content);
  EXPECT_EQ(ReadFile(db_dir / kLockFileName), own_pid_line());
}

TEST_F(LockTest, HeldLockWithUnreadableOwnerIsRefused) {
  VeloraDB first;
  VeloraDB::Impl* a = aim(first);
  ASSERT_TRUE(a->acquire_lock().ok());
  for (const std::string text : {"", "garbled\n"}) {
    WriteFile(lock_path_, text);
    VeloraDB second;
    expect_refused(aim(second)->acquire_lock());
  }
  a->release_lock();
}

// Temporaries of a creator killed before it linked its LOCK are removed by
// the next process to take the directory; one that a creator still holds is
// left alone.
TEST_F(LockTest, StrayTemporariesAreRemovedButHeldOnesKept) {
  const fs::path stray = dir_ / "LOCK.tmp.4194305.0";
  const fs::path held = dir_ / "LOCK.tmp.4194305.1";
  const fs::path unrelated = dir_ / "LOCK.other";
  WriteFile(stray, "");
  WriteFile(held, "4194305\n");
  WriteFile(unrelated, "keep");
  const int held_fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held_fd, F_OFD_SETLK, &request), 0);

  VeloraDB db;
  VeloraDB::Impl* impl = aim(db);
  ASSERT_TRUE(impl->acquire_lock().ok());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(unrelated));
  ::close(held_fd);
  impl->release_lock();

  // The directory holds nothing of ours once the LOCK is released.
  fs::remove(held);
  fs::remove(unrelated);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LockTest, SecondHandleInProcessWaitsForTheFirst) {
  VeloraDB first;
  VeloraDB second;
  VeloraDB::Impl* a = aim(first);
  VeloraDB::Impl* b = aim(second);
  ASSERT_TRUE(a->acquire_lock().ok());
  expect_refused(b->acquire_lock());

  // Whatever the held file's text claims, its holder is alive: even a dead
  // owner's id does not let a second handle in.
  WriteFile(lock_path_, std::to_string(dead_pid()) + "\n");
  expect_refused(b->acquire_lock());
  EXPECT_EQ(b->lock_fd, -1);

  // A handle that never took the LOCK does not remove it.
  b->release_lock();
  EXPECT_TRUE(fs::exists(lock_path_));

  a->release_lock();
  ASSERT_TRUE(b->acquire_lock().ok());
  EXPECT_EQ(ReadFile(lock_path_), own_pid_line());
  b->release_lock();
}

// An open reads nothing of the MANIFEST before it holds the LOCK: until then
// the owner may checkpoint and close, replacing the MANIFEST under it. So a
// second handle meets the LOCK alone, whatever the MANIFEST holds meanwhile
// (here half of one), and once the owner has closed it opens normally.
TEST_F(LockTest, OpenTakesTheLockBeforeItReadsTheManifest) {
  DBOptions options;
  options.dimension = 2;
  VeloraDB owner;
  ASSERT_TRUE(owner.open(dir_, options).ok());
  const std::string manifest = ReadFile(dir_ / kManifestFileName);
  WriteFile(dir_ / kManifestFileName, manifest.substr(0, manifest.size() / 2));

  VeloraDB second;
  expect_refused(second.open(dir_, options));
  EXPECT_FALSE(second.is_open());

  ASSERT_TRUE(owner.close().ok());
  const Status opened = second.open(dir_, options);
  EXPECT_TRUE(opened.ok()) << opened.message;
}

TEST_F(LockTest, CreationFailureIsReported) {
  VeloraDB db;
  VeloraDB::Impl* impl = aim(db);
  impl->lock_path = dir_ / "missing" / kLockFileName;
  const Status status = impl->acquire_lock();
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message, "exclusive create failed: No such file or directory");
  EXPECT_EQ(impl->lock_fd, -1);
}

// Several processes try to take one directory at the same moment, over a
// LOCK that every one of them judges stale, or over none at all. Exactly one
// may win each round; the winners keep holding until every contender has
// made its attempt.
TEST_F(LockTest, RacingProcessesNeverBothWin) {
  constexpr int kRounds = 24;
  constexpr int kContenders = 6;
  // Above the largest pid Linux can hand out (2^22), so never alive.
  const std::string stale = "4194305\n";
  ASSERT_FALSE(platform::process_is_alive(4194305));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool with_stale_lock = round % 3 != 2;
    if (with_stale_lock) WriteFile(lock_path_, stale);
    ASSERT_EQ(fs::exists(lock_path_), with_stale_lock);

    int start[2], results[2], release[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kContenders; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        ::close(results[0]);
        ::close(release[1]);
        char byte;
        (void)::read(start[0], &byte, 1);  // all start together when it closes
        VeloraDB db;
        VeloraDB::Impl* impl = aim(db);
        const Status status = impl->acquire_lock();
        const char verdict = status.ok() ? 'W' : (status.code == 11 ? 'L' : 'E');
        (void)::write(results[1], &verdict, 1);
        if (status.ok()) {
          while (::read(release[0], &byte, 1) > 0) {
          }
          impl->release_lock();
        }
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(release[0]);
    ::close(start[1]);  // go

    std::string verdicts;
    char verdict;
    while (verdicts.size() < kContenders && ::read(results[0], &verdict, 1) == 1) {
      verdicts.push_back(verdict);
    }
    ::close(release[1]);  // every attempt is in: winners may let go
    ::close(results[0]);
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    ASSERT_EQ(verdicts.size(), static_cast<size_t>(kContenders));
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'W'), 1) << verdicts;
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'L'), kContenders - 1) << verdicts;
    EXPECT_FALSE(fs::exists(lock_path_));
  }
}

}  // namespace
}  // namespace velora
