// The queue of the connection loop's log lines: posting never waits on
// standard error, a full queue drops and counts, and stopping writes out
// what is queued.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "server/log_queue.h"

namespace velora::server {
namespace {

// Everything written to the pipe until all its write ends are closed.
std::string ReadToEnd(int read_fd) {
  std::string out;
  char buffer[8192];
  for (int idle = 0; idle < 300;) {  // gives up after ~30 s without data
    struct pollfd p {read_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      ++idle;
      continue;
    }
    const ssize_t n = ::read(read_fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(LogQueue, AFullStandardErrorNeitherBlocksPostsNorLosesQueuedLines) {
  // This process's standard error becomes a pipe that is already full; it
  // is filled through a description of its own, so the log's writes block.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int saved_stderr = ::dup(2);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(::dup2(pipe_fds[1], 2), 2);
  const int filler = ::open(("/proc/self/fd/" + std::to_string(pipe_fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '#');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  while (::write(filler, "#", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  auto line = [](int i) { return "{\"line\":" + std::to_string(i) + ",\"pad\":\"" + std::string(300, 'p') + "\"}"; };
  std::atomic<uint64_t> dropped{0};
  LogQueue queue(4, dropped);
  for (int i = 0; i < 20; ++i) queue.post(line(i));
  // Four wait, and the writer may have taken one out to its blocked write.
  const uint64_t dropped_while_full = dropped.load();
  EXPECT_GE(dropped_while_full, 15u);
  EXPECT_LE(dropped_while_full, 16u);

  std::string written;
  std::thread reader([&] { written = ReadToEnd(pipe_fds[0]); });
  queue.stop();
  queue.post(line(99));  // after the stop: dropped, not written
  EXPECT_EQ(dropped.load(), dropped_while_full + 1);
  ASSERT_EQ(::dup2(saved_stderr, 2), 2);
  ::close(saved_stderr);
  ::close(pipe_fds[1]);
  ::close(filler);
  reader.join();
  ::close(pipe_fds[0]);

  // The queued lines came out whole, in order, each on a line of its own.
  size_t count = 0;
  size_t at = 0;
  int last = -1;
  while ((at = written.find("{\"line\":", at)) != std::string::npos) {
    const int number = std::stoi(written.substr(at + 8));
    EXPECT_GT(number, last);
    last = number;
    const size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(written.substr(at, end - at), line(number));
    ++count;
    at = end;
  }
  EXPECT_EQ(count, 20 - dropped_while_full);
  EXPECT_EQ(written.find("{\"line\":99"), std::string::npos);
}

}  // namespace
}  // namespace velora::server
