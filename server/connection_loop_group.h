// The server's connection loops, each on a thread of its own and all taking
// connections from the one listener, and the order in which they stop: every
// loop stops accepting and closes its unread connections, the pool is drained
// while the loops go on finishing the answers handed back to them, and the
// loops end once their last answer is out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/connection_loop.h"
#include "server/request_pipeline.h"
#include "server/worker_pool.h"

namespace velora::server {

class ConnectionLoopGroup {
 public:
  // Creates `count` loops (at least one); throws std::system_error when the
  // system refuses what one of them needs.
  ConnectionLoopGroup(ServerContext& context, size_t count);
  // Ends and joins whatever threads still run.
  ~ConnectionLoopGroup();
  ConnectionLoopGroup(const ConnectionLoopGroup&) = delete;
  ConnectionLoopGroup& operator=(const ConnectionLoopGroup&) = delete;

  // Starts every loop on a thread of its own, accepting on `listen_fd` and
  // handing requests to `pool` until `stop` is set. Throws std::system_error
  // when a thread cannot be started; the loops already started are then
  // ended and joined.
  void start(int listen_fd, BoundedWorkerPool& pool, const std::atomic<int>& stop);
  // Returns once every loop has stopped accepting and closed the connections
  // whose request it had not read.
  void wait_until_stopped();
  // After the pool has been drained: every loop writes out the answers
  // handed back to it, side by side with the others; returns once all of
  // them are done.
  void finish();

 private:
  void run_loop(ConnectionLoop& loop, int listen_fd, BoundedWorkerPool& pool, const std::atomic<int>& stop);
  void end_threads();

  std::vector<std::unique_ptr<ConnectionLoop>> loops_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable all_stopped_;
  size_t stopped_ = 0;  // loops that have stopped accepting
  std::atomic<bool> pool_drained_{false};
};

}  // namespace velora::server
