// Progress of a long command, for a person watching a terminal.
#include "cli/progress.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velora::cli {
namespace {

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a status line is not worth failing the command for
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Progress::Progress(std::string label, int fd, std::chrono::milliseconds period)
    : fd_(fd), period_(period), label_(std::move(label)) {
  if (::isatty(fd_) == 1) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (wrote_) write_all(fd_, "\n");
}

void Progress::set_label(std::string label) {
  std::lock_guard<std::mutex> lock(mu_);
  label_ = std::move(label);
}

void Progress::run() {
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  for (auto next = started + period_;; next += period_) {
    if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    // Clears the rest of the line, so a shorter label leaves no remains.
    write_all(fd_, "\r\033[Kveloradb_cli: " + label_ + "... " + std::to_string(seconds) + "s");
    wrote_ = true;
  }
}

}  // namespace velora::cli
