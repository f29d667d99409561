// Progress of a long command, for a person watching a terminal.
//
// While a Progress lives, a helper thread rewrites one status line on the
// descriptor once a period ("\rveloradb_cli: importing x.tsv... 3s"), and the
// destructor ends that line. Nothing is written before the first period has
// passed, so a quick command shows nothing; and when the descriptor is not a
// terminal nothing is written at all, so scripts and captured output see
// exactly what they saw without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velora::cli {

class Progress {
 public:
  explicit Progress(std::string label, int fd = 2,
                    std::chrono::milliseconds period = std::chrono::milliseconds(1000));
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The text shown from the next line on ("importing x.tsv: writing").
  void set_label(std::string label);

 private:
  void run();

  const int fd_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::string label_;
  bool stop_ = false;
  bool wrote_ = false;
  std::thread thread_;  // not started when fd_ is not a terminal
};

}  // namespace velora::cli
