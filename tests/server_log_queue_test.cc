// The one queue of the server's log lines: posting never waits on standard
// error, a queue full in lines or in bytes drops and counts, stopping writes
// out what is queued, and gives up on a descriptor that takes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
  LogQueue queue(4, 1 << 20, dropped, STDERR_FILENO);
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

TEST(LogQueue, BoundedInBytesAndStoppedWithinItsWaitWhenNothingIsRead) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Full to the last byte, so that the queue's blocking write waits.
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, '#');
  while (::write(pipe_fds[1], block.data(), block.size()) > 0) {
  }
  while (::write(pipe_fds[1], "#", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);

  std::atomic<uint64_t> dropped{0};
  {
    // Lines are no bound here; 1,000 bytes are: three lines of 300 wait.
    LogQueue queue(1000, 1000, dropped, pipe_fds[1]);
    const std::string line(300, 'x');
    for (int i = 0; i < 20; ++i) queue.post(line);
    // One more may have gone to the writer's blocked write.
    EXPECT_GE(dropped.load(), 16u);
    EXPECT_LE(dropped.load(), 17u);
    queue.post(std::string(1001, 'y'));  // larger than the whole queue
    EXPECT_GE(dropped.load(), 17u);

    const auto begun = std::chrono::steady_clock::now();
    queue.stop(std::chrono::milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    // Nothing was written: every line is counted, the blocked one too.
    EXPECT_EQ(dropped.load(), 21u);
  }
  // Room for the write of the writer left behind, which then ends. The pipe
  // stays open for it, however late it comes.
  char room[8192];
  ASSERT_GT(::read(pipe_fds[0], room, sizeof(room)), 0);
}

}  // namespace
}  // namespace velora::server
