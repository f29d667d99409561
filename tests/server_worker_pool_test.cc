// The worker pool, the counters it moves and the log timestamp, called
// directly.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/structured_log.h"
#include "server/worker_pool.h"

namespace veloradb::server {
namespace {

using velora::server::FileDescriptor;

// A task named by its client_ip, so the handler can record the order; it
// owns `fd` when one is given.
ConnectionTask Task(const char* name, int fd = -1) {
  ConnectionTask task;
  task.socket.reset(fd);
  task.client_ip = name;
  return task;
}

bool Submit(BoundedWorkerPool& pool, const char* name) {
  ConnectionTask task = Task(name);
  return pool.submit(task);
}

// Holds every handler call until opened, and records the order of calls.
// The task, and with it its socket, goes when the call returns.
class Gate {
 public:
  void handle(ConnectionTask task) {
    std::unique_lock<std::mutex> lock(mutex_);
    seen_.push_back(task.client_ip);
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
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> seen_;
};

TEST(WorkerPool, FullQueueRefusesAndCounts) {
  RuntimeMetrics metrics;
  Gate gate;
  BoundedWorkerPool pool(1, 2, [&](ConnectionTask t) { gate.handle(std::move(t)); }, metrics);
  ASSERT_TRUE(Submit(pool, "1"));
  gate.wait_entered(1);  // the one worker is busy now
  EXPECT_TRUE(Submit(pool, "2"));
  EXPECT_TRUE(Submit(pool, "3"));
  EXPECT_FALSE(Submit(pool, "4"));
  EXPECT_EQ(metrics.queue_rejected.load(), 1u);
  EXPECT_EQ(metrics.queue_depth.load(), 2u);
  gate.open();
  pool.shutdown();
  // One worker handles tasks in submission order; shutdown drained the queue.
  EXPECT_EQ(gate.seen(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(metrics.queue_depth.load(), 0u);
}

TEST(WorkerPool, ZeroWorkersAndZeroCapacityStillServeOne) {
  RuntimeMetrics metrics;
  Gate gate;
  BoundedWorkerPool pool(0, 0, [&](ConnectionTask t) { gate.handle(std::move(t)); }, metrics);
  ASSERT_TRUE(Submit(pool, "1"));
  gate.wait_entered(1);
  EXPECT_TRUE(Submit(pool, "2"));  // capacity 0 is taken as 1
  EXPECT_FALSE(Submit(pool, "3"));
  gate.open();
  pool.shutdown();
  EXPECT_EQ(gate.seen(), (std::vector<std::string>{"1", "2"}));
}

TEST(WorkerPool, SubmitAfterShutdownIsRefusedAndSecondShutdownReturns) {
  RuntimeMetrics metrics;
  int handled = 0;
  BoundedWorkerPool pool(2, 4, [&](ConnectionTask) { ++handled; }, metrics);
  pool.shutdown();
  EXPECT_FALSE(Submit(pool, "7"));
  EXPECT_EQ(metrics.queue_rejected.load(), 1u);
  pool.shutdown();
  EXPECT_EQ(handled, 0);
}

// The far end of a socket pair reads end-of-file once the task's end is
// closed, and would-block while it is open.
bool Closed(const FileDescriptor& peer) {
  char byte;
  return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(WorkerPool, EachTaskClosesItsSocketWhereItEnds) {
  // One worker, one place in the queue: the first task is being handled,
  // the second waits in the queue through shutdown, the third is refused.
  FileDescriptor peers[3];
  ConnectionTask tasks[3];
  for (int i = 0; i < 3; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    tasks[i] = Task(std::to_string(i).c_str(), pair[0]);
    peers[i].reset(pair[1]);
  }
  const int refused_fd = tasks[2].socket.get();
  RuntimeMetrics metrics;
  Gate gate;
  BoundedWorkerPool pool(1, 1, [&](ConnectionTask t) { gate.handle(std::move(t)); }, metrics);
  ASSERT_TRUE(pool.submit(tasks[0]));
  gate.wait_entered(1);
  ASSERT_TRUE(pool.submit(tasks[1]));
  EXPECT_FALSE(tasks[0].socket.valid());  // the pool took them
  EXPECT_FALSE(tasks[1].socket.valid());
  // Refused: the caller still holds the socket, open, to answer on it.
  ASSERT_FALSE(pool.submit(tasks[2]));
  EXPECT_EQ(tasks[2].socket.get(), refused_fd);
  EXPECT_EQ(tasks[2].client_ip, "2");
  for (const FileDescriptor& peer : peers) EXPECT_FALSE(Closed(peer));

  gate.open();
  pool.shutdown();  // drains the queued task
  EXPECT_TRUE(Closed(peers[0]));
  EXPECT_TRUE(Closed(peers[1]));
  EXPECT_FALSE(Closed(peers[2]));
  tasks[2] = ConnectionTask{};  // letting the refused task go closes it
  EXPECT_TRUE(Closed(peers[2]));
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
