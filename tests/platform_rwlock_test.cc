// The database's reader-writer lock: readers share it, a waiting writer goes
// before readers that arrive after it, and a nested acquisition is reported
// instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include "storage/platform_rwlock.h"

namespace velora::platform {
namespace {

using std::chrono::milliseconds;

TEST(SharedMutexTest, ReadersShareTheLock) {
  SharedMutex lock;
  std::shared_lock first(lock);
  std::atomic<bool> second_in{false};
  std::thread other([&] {
    std::shared_lock second(lock);
    second_in = true;
  });
  other.join();
  EXPECT_TRUE(second_in.load());
}

// A reader holds the lock; a writer comes and waits; a reader that comes
// after the writer must wait until the writer is done.
TEST(SharedMutexTest, AWaitingWriterGoesBeforeLaterReaders) {
  SharedMutex lock;
  std::mutex order_mutex;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> hold(order_mutex);
    order += c;
  };

  std::shared_lock first_reader(lock);
  std::thread writer([&] {
    std::unique_lock exclusive(lock);
    note('W');
  });
  // Give the writer time to block on the held lock.
  std::this_thread::sleep_for(milliseconds(200));
  std::thread later_reader([&] {
    std::shared_lock shared(lock);
    note('R');
  });
  std::this_thread::sleep_for(milliseconds(200));
  {
    std::lock_guard<std::mutex> hold(order_mutex);
    EXPECT_EQ(order, "") << "the later reader was let in beside the first while the writer waited";
  }
  first_reader.unlock();
  writer.join();
  later_reader.join();
  EXPECT_EQ(order, "WR");
}

TEST(SharedMutexTest, WriterExcludesReaders) {
  SharedMutex lock;
  std::unique_lock exclusive(lock);
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    std::shared_lock shared(lock);
    reader_in = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(reader_in.load());
  exclusive.unlock();
  reader.join();
  EXPECT_TRUE(reader_in.load());
}

TEST(SharedMutexTest, ReleasedLockCanBeTakenAgainByTheSameThread) {
  SharedMutex lock;
  { std::shared_lock first(lock); }
  { std::unique_lock second(lock); }
  { std::shared_lock third(lock); }
  SUCCEED();
}

// A handle closed by an exit handler (a static database object) still takes
// its lock after the thread's own thread-locals are gone.
SharedMutex& LockUsedAtExit() {
  static SharedMutex* lock = new SharedMutex;
  return *lock;
}

TEST(SharedMutexDeathTest, LockTakenByAnExitHandlerWorks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { std::unique_lock first(LockUsedAtExit()); }
        std::atexit([] {
          { std::unique_lock writer(LockUsedAtExit()); }
          { std::shared_lock reader(LockUsedAtExit()); }
        });
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

#ifndef NDEBUG
// With assertions on, every nested acquisition aborts loudly, whichever side
// either acquisition takes.
TEST(SharedMutexDeathTest, NestedAcquisitionAbortsInADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kMessage = "nested acquisition of a reader-writer lock";
  EXPECT_DEATH(
      {
        SharedMutex lock;
        std::shared_lock outer(lock);
        std::shared_lock inner(lock);
      },
      kMessage);
  EXPECT_DEATH(
      {
        SharedMutex lock;
        std::shared_lock outer(lock);
        std::unique_lock inner(lock);
      },
      kMessage);
  EXPECT_DEATH(
      {
        SharedMutex lock;
        std::unique_lock outer(lock);
        std::shared_lock inner(lock);
      },
      kMessage);
}
#else
// Without assertions the system still reports a writer that asks again for
// the lock it holds: thrown as a system error, as a standard shared mutex does.
TEST(SharedMutexTest, NestedExclusiveAcquisitionThrowsADeadlockError) {
  SharedMutex lock;
  std::unique_lock outer(lock);
  try {
    lock.lock();
    ADD_FAILURE() << "nested lock() returned";
    lock.unlock();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
  }
}
#endif

}  // namespace
}  // namespace velora::platform
