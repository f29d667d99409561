// Spreading the engine's work over threads: one group of started threads
// that is joined as a whole, and the common form on top of it that runs a
// list of independent tasks, the calling thread taking part.
//
// How many threads a site uses is its own choice, bounded by
// platform::usable_cpu_count(), which honours the process's CPU affinity (a
// container or taskset may allow fewer processors than the machine has).
// A thread that cannot be started is never an error: its work falls back to
// the calling thread, so a process short of threads still gets its results.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velora {

// Threads started one by one and joined together (at the latest when the
// group goes). The exception a task ends with is kept, the first one
// (in the order the tasks finished) being reported by failure().
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Runs `task` on a new thread; false, with nothing started, when the
  // system has no thread (or no memory for one) to give.
  bool start(std::function<void()> task) {
    try {
      threads_.emplace_back([this, task = std::move(task)] {
        try {
          task();
        } catch (...) {
          keep_failure(std::current_exception());
        }
      });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Threads started and not yet joined.
  size_t size() const { return threads_.size(); }
  bool empty() const { return threads_.empty(); }

  // Waits for every started thread.
  void join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // After join: the first exception a task ended with, or null.
  std::exception_ptr failure() const { return failure_; }

 private:
  void keep_failure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (!failure_) failure_ = std::move(failure);
  }

  std::vector<std::thread> threads_;
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

// Runs `tasks`, which touch disjoint state, on up to `max_threads` threads
// (the calling thread, which takes the first task, among them) and returns
// once all have finished. Tasks without a thread of their own run on the
// calling thread after the first, in order. A task's exception is rethrown
// here once all have finished, the first task's first.
inline void run_in_parallel(std::vector<std::function<void()>>& tasks, size_t max_threads) {
  std::vector<std::exception_ptr> errors(tasks.size());
  auto run = [&tasks, &errors](size_t i) {
    try {
      tasks[i]();
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  ThreadGroup helpers;
  std::vector<size_t> inline_tasks;
  for (size_t i = 1; i < tasks.size(); ++i) {
    if (i < max_threads && helpers.start([&run, i] { run(i); })) continue;
    inline_tasks.push_back(i);
  }
  if (!tasks.empty()) run(0);
  for (size_t i : inline_tasks) run(i);
  helpers.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace velora
