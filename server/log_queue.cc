// The queue of log lines that their posters never wait to see written.
#include "server/log_queue.h"

#include <utility>

#include "server/structured_log.h"

namespace velora::server {

LogQueue::LogQueue(size_t capacity, std::atomic<uint64_t>& dropped)
    : capacity_(capacity == 0 ? 1 : capacity), dropped_(dropped), writer_([this] { write_lines(); }) {}

LogQueue::~LogQueue() { stop(); }

void LogQueue::post(std::string line) {
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || lines_.size() >= capacity_) {
        dropped_.fetch_add(1);
        return;
      }
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  } catch (...) {
    // No memory for the line: it is lost like one that found the queue full.
    dropped_.fetch_add(1);
  }
}

void LogQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void LogQueue::write_lines() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, and everything is written
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    // The write may wait as long as standard error does; posters meanwhile
    // only find the queue fuller.
    lock.unlock();
    try {
      emit_structured_log(line);
    } catch (...) {
      dropped_.fetch_add(1);  // no memory to write it with
    }
    lock.lock();
  }
}

}  // namespace velora::server
