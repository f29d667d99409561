// The queue of log lines that their posters never wait to see written, and
// its writer, which writes whole lines only.
#include "server/log_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "server/file_descriptor.h"

namespace velora::server {

// Everything the writer touches lives here, so that a writer left blocked
// in a write by stop() never reaches into a destroyed queue.
struct LogQueue::State {
  State(size_t lines, size_t bytes, int descriptor) : max_lines(lines), max_bytes(bytes), fd(descriptor) {}

  const size_t max_lines;
  const size_t max_bytes;
  const int fd;
  std::mutex mutex;
  std::condition_variable wake;     // the writer: lines came, or the stop
  std::condition_variable written;  // stop(): the writer has ended
  std::deque<std::string> lines;
  size_t bytes = 0;        // of `lines`
  size_t in_writing = 0;   // lines taken out that the writer has not finished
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

// Writes all of `text`, whole lines only. A non-blocking descriptor that
// takes part of it is waited on until it takes the rest: starting the next
// line before this one is finished would glue two fragments together.
void write_whole(LogQueue::State& state, const std::string& text) {
  size_t done = 0;
  for (;;) {
    const WriteOutcome outcome = write_all(state.fd, text, &done, WriteTarget::stream);
    // A failed write loses the rest; nothing is retried.
    if (outcome != WriteOutcome::would_block || state.given_up.load()) return;
    wait_until_writable(state.fd, kWritableWaitMs);
  }
}

void write_lines(std::shared_ptr<LogQueue::State> state) {
  std::string batch;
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
    while (!state->lines.empty() &&
           (batch.empty() || batch.size() + state->lines.front().size() < kBatchBytes)) {
      std::string& line = state->lines.front();
      state->bytes -= line.size();
      batch += line;
      batch += '\n';
      state->lines.pop_front();
      ++state->in_writing;
    }
    // The write may wait as long as the descriptor does; posters meanwhile
    // only find the queue fuller.
    lock.unlock();
    write_whole(*state, batch);
    lock.lock();
    state->in_writing = 0;
  }
  state->ended = true;
  state->written.notify_all();
}

}  // namespace

LogQueue::LogQueue(size_t max_lines, size_t max_bytes, std::atomic<uint64_t>& dropped, int fd)
    : dropped_(dropped), state_(std::make_shared<State>(max_lines == 0 ? 1 : max_lines, max_bytes, fd)) {
  writer_ = std::thread(write_lines, state_);
}

LogQueue::~LogQueue() { stop(); }

void LogQueue::post(std::string line) {
  State& state = *state_;
  bool wake_writer = false;
  try {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping || state.lines.size() >= state.max_lines || line.size() > state.max_bytes - state.bytes) {
      dropped_.fetch_add(1);
      return;
    }
    state.bytes += line.size();
    state.lines.push_back(std::move(line));
    wake_writer = state.writer_idle && state.lines.size() == 1;
  } catch (...) {
    // No memory for the line: it is lost like one that found the queue full.
    dropped_.fetch_add(1);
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
      dropped_.fetch_add(state.lines.size() + state.in_writing);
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
