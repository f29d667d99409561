// The bounded worker pool: the acceptor submits, N workers drain FIFO.
#include "server/worker_pool.h"

#include <utility>

namespace veloradb::server {

// Runs tasks on a fixed set of threads behind a bounded queue, and raises atomic maxima with a
// retry loop. Submitters and workers share the queue and the stop flag under one mutex. Workers
// leave only when the pool is stopping and the queue is empty, so shutdown() waits for queued
// tasks to be handled.
void raise_to(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

BoundedWorkerPool::BoundedWorkerPool(uint64_t workers, uint64_t capacity,
                                     ConnectionHandlerFn handler, RuntimeMetrics& metrics)
    : capacity_(capacity == 0 ? 1 : capacity), handler_(std::move(handler)), metrics_(metrics) {
  const uint64_t count = workers == 0 ? 1 : workers;
  // A throwing constructor skips the destructor, and destroying a joinable std::thread terminates
  // the process.
  try {
    workers_.reserve(count);
    for (uint64_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // Leave no thread running behind a pool that was never built.
    shutdown();
    throw;
  }
}

BoundedWorkerPool::~BoundedWorkerPool() { shutdown(); }

bool BoundedWorkerPool::submit(ConnectionTask& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Capacity counts waiting tasks only, not those being handled.
    if (stopping_ || queue_.size() >= capacity_) {
      metrics_.queue_rejected.fetch_add(1);
      return false;
    }
    queue_.push_back(std::move(task));
    metrics_.queue_depth.store(queue_.size());
  }
  wake_.notify_one();
  return true;
}

void BoundedWorkerPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    // Set under the mutex so that a worker about to sleep cannot miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void BoundedWorkerPool::work() {
  for (;;) {
    ConnectionTask task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to drain
      task = std::move(queue_.front());
      queue_.pop_front();
      metrics_.queue_depth.store(queue_.size());
    }
    // Runs without the lock, so other workers and submit() can go on meanwhile.
    handler_(std::move(task));
  }
}

}  // namespace veloradb::server
