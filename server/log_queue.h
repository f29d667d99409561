// Log lines of threads that must never wait on standard error (the
// connection loop, which alone keeps every client's deadline): a bounded
// queue that one thread of its own writes out through emit_structured_log.
// When standard error does not drain (a pipe nobody reads), only that thread
// waits; the queue fills and further lines are dropped and counted instead
// of stopping the thread that posts them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace velora::server {

class LogQueue {
 public:
  // Starts the writing thread; throws std::system_error when it cannot.
  // `dropped` counts the lines that were not queued.
  LogQueue(size_t capacity, std::atomic<uint64_t>& dropped);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues one line (without its line feed) from any thread; waits only for
  // other posts and for the writer taking a line out, never for a write. A
  // line that finds the queue full or stopped is dropped and counted.
  void post(std::string line);
  // Writes out every queued line, then ends the writing thread. A second
  // call does nothing.
  void stop();

 private:
  void write_lines();

  const size_t capacity_;
  std::atomic<uint64_t>& dropped_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace velora::server
