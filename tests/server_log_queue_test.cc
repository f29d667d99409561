// The one queue of the server's log lines: posting never waits on standard
// error, a queue full in lines or in bytes drops and counts, stopping writes
// out what is queued, and gives up on a descriptor that takes nothing; the
// lines a failing descriptor does not take whole are counted once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "server/log_queue.h"
#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"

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

TEST(LogQueue, LinesAFailingDescriptorDoesNotTakeWholeAreCounted) {
  // The server ignores SIGPIPE; so does this test of a pipe without a reader.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  test_support::TempDir dir;
  const std::string line(300, 'x');  // 301 bytes with its line feed
  struct Case {
    const char* name;
    std::function<int()> open;  // the descriptor the queue writes to
    uint64_t size_limit;        // of the file written, 0 for none
    uint64_t whole;             // lines the descriptor takes whole
  };
  const Case cases[] = {
      {"full disk (ENOSPC)", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, 0, 0},
      {"pipe whose reader has gone (EPIPE)",
       [] {
         int fds[2];
         if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
         ::close(fds[0]);
         return fds[1];
       },
       0, 0},
      // 1,000 bytes: three lines whole, the fourth cut in its middle, then
      // nothing more (EFBIG).
      {"file that reaches its size limit",
       [&] { return ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }, 1000, 3},
  };
  for (const Case& c : cases) {
    const int fd = c.open();
    ASSERT_GE(fd, 0) << c.name;
    std::atomic<uint64_t> dropped{0};
    {
      std::optional<test_support::ScopedFileSizeLimit> limit;
      if (c.size_limit != 0) {
        limit.emplace(c.size_limit);
        ASSERT_TRUE(limit->set()) << c.name;
      }
      LogQueue queue(1000, 1 << 20, dropped, fd);
      for (int i = 0; i < 20; ++i) queue.post(line);
      queue.stop();
    }
    EXPECT_EQ(dropped.load(), 20 - c.whole) << c.name;
    ::close(fd);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
  std::string expected_file;
  for (int i = 0; i < 3; ++i) expected_file += line + "\n";
  EXPECT_EQ(test_support::ReadFile(dir / "log"), expected_file + line.substr(0, 1000 - expected_file.size()));
}

// A non-blocking descriptor that took part of a batch when the stop gives
// up: the lines it took whole are written, not dropped; only the rest count.
TEST(LogQueue, StopThatGivesUpCountsOnlyLinesNotWrittenWhole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // A pipe of one page, full, so that the first line waits for room.
  const int pipe_size = ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipe_size, 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(static_cast<size_t>(pipe_size), '#');
  ASSERT_EQ(::write(pipe_fds[1], filler.data(), filler.size()), pipe_size);

  std::atomic<uint64_t> dropped{0};
  LogQueue queue(1000, 1 << 20, dropped, pipe_fds[1]);
  // Twenty lines hold more than the pipe does.
  const std::string line(filler.size() / 16, 'x');
  // The first line goes alone to the writer; the other 19 then make one
  // batch larger than the pipe takes.
  queue.post(line);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 1; i < 20; ++i) queue.post(line);
  std::string buffer(filler.size(), '\0');
  ASSERT_EQ(::read(pipe_fds[0], buffer.data(), buffer.size()), pipe_size);
  // Until the writer has written part of the batch and waits for room that
  // does not come: what the pipe holds stays the same for 300 ms.
  int held = 0;
  for (int i = 0, unchanged = 0; i < 500 && unchanged < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int now = 0;
    ASSERT_EQ(::ioctl(pipe_fds[0], FIONREAD, &now), 0);
    unchanged = now == held && now > 0 ? unchanged + 1 : 0;
    held = now;
  }
  queue.stop(std::chrono::milliseconds(200));

  // Only what was written before the give-up: room made now lets the writer
  // left behind write on until it sees the stop.
  ASSERT_GT(held, 0);
  ASSERT_EQ(::read(pipe_fds[0], buffer.data(), static_cast<size_t>(held)), held);
  const auto whole = static_cast<uint64_t>(std::count(buffer.begin(), buffer.begin() + held, '\n'));
  // The first line and at least one of the batch, not all of it.
  EXPECT_GE(whole, 2u);
  EXPECT_LT(whole, 20u);
  EXPECT_EQ(dropped.load(), 20 - whole);
  // The pipe stays open for the writer left behind, however late it ends.
}

}  // namespace
}  // namespace velora::server
