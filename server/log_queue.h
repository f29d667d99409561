// The one queue of the server's log lines. Every thread that logs (the
// workers with their access lines, the connection loops, the start-up and
// shutdown in main) posts its line here, and one thread of the queue's own
// writes the lines out to standard error in the order they were posted. A
// poster never waits on standard error: when it does not drain (a pipe that
// nobody reads), only the writer waits, the queue fills up to its bound in
// lines and bytes, and further lines are dropped and counted instead of
// stopping the thread that posts them. Lines that a failing standard error
// (full disk, a pipe whose reader has gone) does not take whole are counted
// by the writer as dropped too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace velora::server {

// How long stopping the queue waits for standard error to take what is
// queued before the rest is dropped, so that a log nobody reads cannot hold
// up the end of the process.
inline constexpr std::chrono::milliseconds kLogStopWait{3000};

class LogQueue {
 public:
  // Starts the writer on descriptor `fd`; throws std::system_error when it
  // cannot. At most `max_lines` lines of at most `max_bytes` bytes together
  // wait at once; `dropped` counts the lines that were not written whole.
  LogQueue(size_t max_lines, size_t max_bytes, std::atomic<uint64_t>& dropped, int fd);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues one line (without its line feed) from any thread; waits only for
  // other posts and for the writer taking lines out, never for a write. A
  // line that finds the queue full or stopped is dropped and counted.
  void post(std::string line);
  // Writes out every queued line, waiting for the descriptor at most
  // `wait`, then ends the writer. Lines still waiting then, and one cut off
  // in the middle, are dropped and counted; a writer held in a write that
  // never returns is left to end with the process. A second call does
  // nothing.
  void stop(std::chrono::milliseconds wait = kLogStopWait);

  struct State;  // shared with the writer, which may outlive the queue

 private:
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace velora::server
