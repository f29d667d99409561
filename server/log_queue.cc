// The queue of log lines that their posters never wait to see written, and
// its writer, which writes whole lines only.
#include "server/log_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "server/file_descriptor.h"

namespace velora::server {

// Everything the writer touches lives here, so that a writer left blocked
// in a write by stop() never reaches into a destroyed queue. The one thing
// outside it, the count of dropped lines, the writer touches only under
// `mutex` and only until stop() has given up on it.
struct LogQueue::State {
  State(size_t lines, size_t bytes, std::atomic<uint64_t>& dropped_lines, int descriptor)
      : max_lines(lines), max_bytes(bytes), dropped(dropped_lines), fd(descriptor) {}

  const size_t max_lines;
  const size_t max_bytes;
  std::atomic<uint64_t>& dropped;
  const int fd;
  std::mutex mutex;
  std::condition_variable wake;     // the writer: lines came, or the stop
  std::condition_variable written;  // stop(): the writer has ended
  std::deque<std::string> lines;
  size_t bytes = 0;        // of `lines`
  size_t in_writing = 0;   // lines taken out that are not yet written whole
  bool stopping = false;
  bool ended = false;
  bool writer_idle = false;  // the writer sleeps until a poster wakes it
  std::atomic<bool> given_up{false};  // stop() waited long enough
};

namespace {

// The writer takes up to this many bytes of lines for one write.
constexpr size_t kBatchBytes = 64 * 1024;
// A descriptor that is full (non-blocking, its reader slow) is waited on in
// slices this long, so that a stop that gives up is seen.
constexpr int kWritableWaitMs = 100;
// How long the writer, having written, waits for more lines before it goes
// idle. Lines posted meanwhile wake nobody: under a steady stream of
// requests the writer wakes once per pause, not once per line.
constexpr std::chrono::milliseconds kGatherWait{1};

// Writes all of `batch`, whole lines only, and returns how many of its
// lines were not written whole; `line_ends` holds the offset just past each
// line's line feed. A non-blocking descriptor that takes part of it is
// waited on until it takes the rest: starting the next line before this one
// is finished would glue two fragments together. Meanwhile `in_writing`
// follows what is left, so a stop that gives up counts only that.
size_t write_whole(LogQueue::State& state, const std::string& batch, const std::vector<size_t>& line_ends) {
  size_t done = 0;
  for (;;) {
    const WriteOutcome outcome = write_all(state.fd, batch, &done, WriteTarget::stream);
    const size_t unfinished =
        static_cast<size_t>(line_ends.end() - std::upper_bound(line_ends.begin(), line_ends.end(), done));
    // A failed write loses the rest; nothing is retried.
    if (outcome != WriteOutcome::would_block || state.given_up.load()) return unfinished;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.in_writing = unfinished;
    }
    wait_until_writable(state.fd, kWritableWaitMs);
  }
}

void write_lines(std::shared_ptr<LogQueue::State> state) {
  std::string batch;
  std::vector<size_t> line_ends;
  std::unique_lock<std::mutex> lock(state->mutex);
  const auto has_work = [&] { return state->stopping || !state->lines.empty(); };
  for (;;) {
    if (!has_work()) {
      state->wake.wait_for(lock, kGatherWait, has_work);
      state->writer_idle = !has_work();
      state->wake.wait(lock, has_work);
      state->writer_idle = false;
    }
    if (state->lines.empty()) break;  // stopping, and everything is written
    batch.clear();
    line_ends.clear();
    while (!state->lines.empty() &&
           (batch.empty() || batch.size() + state->lines.front().size() < kBatchBytes)) {
      std::string& line = state->lines.front();
      state->bytes -= line.size();
      batch += line;
      batch += '\n';
      line_ends.push_back(batch.size());
      state->lines.pop_front();
      ++state->in_writing;
    }
    // The write may wait as long as the descriptor does; posters meanwhile
    // only find the queue fuller.
    lock.unlock();
    const size_t lost = write_whole(*state, batch, line_ends);
    lock.lock();
    // Lines a failed write cut off or never began are dropped, unless a stop
    // that gave up on them has counted them already.
    if (lost != 0 && !state->given_up.load()) state->dropped.fetch_add(lost);
    state->in_writing = 0;
  }
  state->ended = true;
  state->written.notify_all();
}

}  // namespace

LogQueue::LogQueue(size_t max_lines, size_t max_bytes, std::atomic<uint64_t>& dropped, int fd)
    : state_(std::make_shared<State>(max_lines == 0 ? 1 : max_lines, max_bytes, dropped, fd)) {
  writer_ = std::thread(write_lines, state_);
}

LogQueue::~LogQueue() { stop(); }

void LogQueue::post(std::string line) {
  State& state = *state_;
  bool wake_writer = false;
  try {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping || state.lines.size() >= state.max_lines || line.size() > state.max_bytes - state.bytes) {
      state.dropped.fetch_add(1);
      return;
    }
    state.bytes += line.size();
    state.lines.push_back(std::move(line));
    wake_writer = state.writer_idle && state.lines.size() == 1;
  } catch (...) {
    // No memory for the line: it is lost like one that found the queue full.
    state.dropped.fetch_add(1);
    return;
  }
  // A writer that is not idle looks at the queue again before it sleeps.
  if (wake_writer) state.wake.notify_one();
}

void LogQueue::stop(std::chrono::milliseconds wait) {
  State& state = *state_;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.stopping) return;
    state.stopping = true;
    state.wake.notify_all();
    ended = state.written.wait_for(lock, wait, [&] { return state.ended; });
    if (!ended) {
      state.dropped.fetch_add(state.lines.size() + state.in_writing);
      state.lines.clear();
      state.bytes = 0;
      state.in_writing = 0;
      state.given_up.store(true);
    }
  }
  if (ended) {
    writer_.join();
  } else {
    writer_.detach();  // it holds the state, and ends on its own if ever it can
  }
}

}  // namespace velora::server
