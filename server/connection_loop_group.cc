// Starting, stopping and finishing the connection loops together.
#include "server/connection_loop_group.h"

#include <exception>
#include <utility>

namespace velora::server {

ConnectionLoopGroup::ConnectionLoopGroup(ServerContext& context, size_t count) {
  // At least one loop must exist: with none, nothing would accept on the listener, and
  // wait_until_stopped() would find zero stopped loops equal to zero threads and return at once.
  if (count == 0) count = 1;
  loops_.reserve(count);
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<ConnectionLoop>(context));
}

ConnectionLoopGroup::~ConnectionLoopGroup() { end_threads(); }

void ConnectionLoopGroup::start(int listen_fd, BoundedWorkerPool& pool, const std::atomic<int>& stop) {
  threads_.reserve(loops_.size());
  try {
    for (const std::unique_ptr<ConnectionLoop>& loop : loops_) {
      threads_.emplace_back(&ConnectionLoopGroup::run_loop, this, std::ref(*loop), listen_fd, std::ref(pool),
                            std::cref(stop));
    }
  } catch (...) {
    // loops_ holds every loop but threads_ only those started so far, so halting all and joining
    // threads_ ends exactly the started ones before the exception leaves.
    end_threads();
    throw;
  }
}

void ConnectionLoopGroup::run_loop(ConnectionLoop& loop, int listen_fd, BoundedWorkerPool& pool,
                                   const std::atomic<int>& stop) {
  loop.run(listen_fd, pool, stop);
  // The first loop to see the stop tells the others at once, whatever they
  // wait for.
  for (const std::unique_ptr<ConnectionLoop>& other : loops_) {
    if (other.get() != &loop) other->wake();
  }
  {
    // The count changes under the mutex that the waiter holds while testing it, so the
    // notification cannot fall between its test and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    ++stopped_;
  }
  all_stopped_.notify_all();
  // The same thread goes straight on to the answers, so hand-backs are served while the pool is
  // still draining.
  loop.finish(pool_drained_);
}

void ConnectionLoopGroup::wait_until_stopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  all_stopped_.wait(lock, [this] { return stopped_ == threads_.size(); });
}

void ConnectionLoopGroup::finish() {
  // The flag is set before the wake-ups, so a loop that wakes already sees it and can end.
  pool_drained_.store(true);
  for (const std::unique_ptr<ConnectionLoop>& loop : loops_) loop->wake();
  for (std::thread& thread : threads_) thread.join();
  // With threads_ empty, the destructor's end_threads() returns early and joins nothing twice.
  threads_.clear();
}

void ConnectionLoopGroup::end_threads() {
  if (threads_.empty()) return;
  // finish() joins, which would block for as long as a loop is still in run(), so each one is
  // halted first.
  for (const std::unique_ptr<ConnectionLoop>& loop : loops_) loop->halt();
  finish();
}

}  // namespace velora::server
