// The worker pool, the counters it moves and the log timestamp, called
// directly.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/structured_log.h"
#include "server/worker_pool.h"

namespace veloradb::server {
namespace {

// Holds every handler call until opened, and records the order of calls.
class Gate {
 public:
  void handle(ConnectionTask task) {
    std::unique_lock<std::mutex> lock(mutex_);
    seen_.push_back(task.fd);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<int> seen_;
};

TEST(WorkerPool, FullQueueRefusesAndCounts) {
  RuntimeMetrics metrics;
  Gate gate;
  BoundedWorkerPool pool(1, 2, [&](ConnectionTask t) { gate.handle(std::move(t)); }, metrics);
  ASSERT_TRUE(pool.submit({1, "a"}));
  gate.wait_entered(1);  // the one worker is busy now
  EXPECT_TRUE(pool.submit({2, "a"}));
  EXPECT_TRUE(pool.submit({3, "a"}));
  EXPECT_FALSE(pool.submit({4, "a"}));
  EXPECT_EQ(metrics.queue_rejected.load(), 1u);
  EXPECT_EQ(metrics.queue_depth.load(), 2u);
  gate.open();
  pool.shutdown();
  // One worker handles tasks in submission order; shutdown drained the queue.
  EXPECT_EQ(gate.seen(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(metrics.queue_depth.load(), 0u);
}

TEST(WorkerPool, ZeroWorkersAndZeroCapacityStillServeOne) {
  RuntimeMetrics metrics;
  Gate gate;
  BoundedWorkerPool pool(0, 0, [&](ConnectionTask t) { gate.handle(std::move(t)); }, metrics);
  ASSERT_TRUE(pool.submit({1, "a"}));
  gate.wait_entered(1);
  EXPECT_TRUE(pool.submit({2, "a"}));   // capacity 0 is taken as 1
  EXPECT_FALSE(pool.submit({3, "a"}));
  gate.open();
  pool.shutdown();
  EXPECT_EQ(gate.seen(), (std::vector<int>{1, 2}));
}

TEST(WorkerPool, SubmitAfterShutdownIsRefusedAndSecondShutdownReturns) {
  RuntimeMetrics metrics;
  int handled = 0;
  BoundedWorkerPool pool(2, 4, [&](ConnectionTask) { ++handled; }, metrics);
  pool.shutdown();
  EXPECT_FALSE(pool.submit({7, "a"}));
  EXPECT_EQ(metrics.queue_rejected.load(), 1u);
  pool.shutdown();
  EXPECT_EQ(handled, 0);
}

TEST(WorkerPool, RaiseToNeverLowers) {
  std::atomic<uint64_t> max{10};
  raise_to(max, 5);
  EXPECT_EQ(max.load(), 10u);
  raise_to(max, 12);
  EXPECT_EQ(max.load(), 12u);
}

TEST(UtcTimestamp, Forms) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      // 2024-03-05T07:08:09 UTC plus 45.678 ms: milliseconds are truncated.
      {1709622489LL * 1000000000 + 45678000, "2024-03-05T07:08:09.045Z"},
      {1709622489LL * 1000000000, "2024-03-05T07:08:09.000Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400LL * 1000000000 + 999999999, "2000-02-29T00:00:00.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_timestamp(c.nanos), c.text) << c.nanos;
  EXPECT_EQ(utc_timestamp().size(), 24u);
}

}  // namespace
}  // namespace veloradb::server
