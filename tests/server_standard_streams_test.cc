// The real veloradb_server with standard streams a careless start gives it:
// closed at start (their numbers must not go to database files), a standard
// error that nobody reads (requests, deadlines and the shutdown must go on
// while the log cannot be written), one that its reader made non-blocking
// (every line must still come out whole), or one that fails every write
// (every line lost is counted).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/file_names.h"
#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::Connect;
using test_support::Exchange;
using test_support::FreePort;
using test_support::StatusLine;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr char kHealth[] = "GET /v1/health HTTP/1.1\r\n\r\n";

// The server on <dir>/db (dimension 8) and a free port, its standard streams
// set up by `prepare` in the child just before the program starts.
struct Started {
  pid_t pid = -1;
  int port = 0;
};

Started StartServer(const TempDir& dir, const std::vector<std::string>& options,
                    const std::function<void()>& prepare) {
  // A free port can be taken between the probe and the bind; try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    std::vector<std::string> args = {VELORADB_SERVER_PATH, (dir / "db").string(), "8", std::to_string(port)};
    const std::vector<std::string> chosen = test_support::WithTestConnectionLoops(options);
    args.insert(args.end(), chosen.begin(), chosen.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::unsetenv("VELORADB_API_KEY");
      prepare();
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 400; ++i) {  // at most ~10 s
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (StatusLine(Exchange(port, kHealth)) == "HTTP/1.1 200 OK") return {pid, port};
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return {};
}

// SIGTERM, then the exit code; -1 when the program had to be killed after
// `bound` or did not exit normally.
int StopServer(pid_t pid, std::chrono::seconds bound) {
  ::kill(pid, SIGTERM);
  const Clock::time_point give_up = Clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServerStandardStreams, ClosedStreamsNeverBecomeDatabaseFiles) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"standard error closed", {2}},
      {"standard input and error closed", {0, 2}},
      {"all three closed", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Started server = StartServer(dir, {"--rate-limit-rps", "0"}, [&] {
      for (const int fd : c.closed) ::close(fd);
    });
    ASSERT_GT(server.pid, 0) << c.name;
    const std::string write =
        "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"text\":\"kept\"}";
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(StatusLine(Exchange(server.port, write)), "HTTP/1.1 201 Created") << c.name;
      EXPECT_EQ(StatusLine(Exchange(server.port, "GET /v1/nope HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
    }
    // No log line went into any file of the database, running or stopped,
    // and the LOCK holds no more than a lock file's few bytes.
    auto expect_no_log_in_files = [&](const char* when) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "db")) {
        if (!entry.is_regular_file()) continue;
        const std::string content = test_support::ReadFile(entry.path());
        EXPECT_EQ(content.find("\"event\""), std::string::npos) << c.name << ", " << when << ": " << entry.path();
      }
    };
    EXPECT_LT(std::filesystem::file_size(dir / "db" / kLockFileName), 64u) << c.name;
    expect_no_log_in_files("running");
    EXPECT_EQ(StopServer(server.pid, std::chrono::seconds(30)), 0) << c.name;
    expect_no_log_in_files("stopped");
    // Everything written is there after a reopen.
    VeloraDB db;
    DBOptions options;
    options.dimension = 8;
    ASSERT_TRUE(db.open(dir / "db", options).ok()) << c.name;
    EXPECT_EQ(db.node_count(), 20u) << c.name;
  }
}

// Reads the pipe's read end into `*out` until every write end is closed,
// `until` is found in what was read, or `bound` has passed.
void DrainPipe(int read_fd, std::string* out, std::chrono::seconds bound, const std::string& until = "") {
  const Clock::time_point give_up = Clock::now() + bound;
  char buffer[8192];
  while (Clock::now() < give_up) {
    if (!until.empty() && out->find(until) != std::string::npos) return;
    struct pollfd p {read_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(read_fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Standard error is a pipe nobody reads. Once it is full the log's writer
// blocks, and the loop runs out of descriptors, which it logs. Deadlines
// must still be kept: the idle connections are answered once their time-out
// passes (408, or 503 when a full queue refuses the 408), and after the pipe
// is drained the server stops cleanly.
TEST(ServerStandardStreams, BlockedStandardErrorDoesNotStopDeadlines) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int read_end = pipe_fds[0];
  const int write_end = pipe_fds[1];
  const Started server = StartServer(
      dir, {"--workers", "1", "--queue-capacity", "1", "--socket-timeout-seconds", "1", "--rate-limit-rps", "0"},
      [&] {
        ::dup2(write_end, 2);
        const struct rlimit limit {24, 24};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      });
  ASSERT_GT(server.pid, 0);
  // The one health probe that found the server ready has been logged: the
  // worker is free, not about to wait on the pipe with that line.
  std::string log;
  DrainPipe(read_end, &log, std::chrono::seconds(10), "\"event\":\"http_request\"");
  ASSERT_NE(log.find("\"event\":\"http_request\""), std::string::npos) << log;

  // Fill the pipe through a description of its own, so that the server's
  // standard error stays blocking.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(write_end)).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string filler_line = std::string(127, '#') + "\n";
  while (::write(filler, filler_line.data(), filler_line.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // Answered, then the worker waits on the full pipe with its log line.
  EXPECT_EQ(StatusLine(Exchange(server.port, kHealth)), "HTTP/1.1 200 OK");

  // More idle connections than the server lets in at its descriptor limit,
  // fewer than those and its listen backlog (16) together, so that each
  // connects at once.
  std::vector<int> idle;
  for (int i = 0; i < 28; ++i) {
    const int fd = Connect(server.port, 1);
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_GE(idle.size(), 24u);
  // Each connection the server took is answered after its time-out; then
  // the ones that waited to be accepted take their place. Bounded at 20 s
  // in all, far beyond what this needs.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  std::vector<std::string> answers(idle.size());
  std::vector<bool> done(idle.size(), false);
  size_t answered = 0;
  while (answered < 10 && Clock::now() < give_up) {
    std::vector<struct pollfd> polls;
    for (size_t i = 0; i < idle.size(); ++i) polls.push_back({idle[i], static_cast<short>(done[i] ? 0 : POLLIN), 0});
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (size_t i = 0; i < idle.size(); ++i) {
      if (done[i] || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(idle[i], buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        answers[i].append(buffer, static_cast<size_t>(n));
        continue;
      }
      done[i] = true;
      if (!answers[i].empty()) ++answered;
    }
  }
  EXPECT_GE(answered, 10u) << "deadlines stopped while standard error was blocked";
  for (size_t i = 0; i < idle.size(); ++i) {
    if (answers[i].empty()) continue;
    const std::string status = StatusLine(answers[i]);
    EXPECT_TRUE(status == "HTTP/1.1 408 Request Timeout" || status == "HTTP/1.1 503 Service Unavailable")
        << status;
  }
  for (const int fd : idle) ::close(fd);

  // Drained, the server finishes what waited on the log and stops cleanly.
  ::close(filler);
  ::close(write_end);
  std::thread drain([&] { DrainPipe(read_end, &log, std::chrono::seconds(60)); });
  const int exit_code = StopServer(server.pid, std::chrono::seconds(30));
  drain.join();
  ::close(read_end);
  EXPECT_EQ(exit_code, 0);
  // Every line the server wrote is one JSON object; the time-outs the loop
  // answered while standard error was blocked among them, once it drained.
  std::istringstream lines(log);
  std::string line;
  size_t server_lines = 0;
  while (std::getline(lines, line)) {
    if (line == filler_line.substr(0, filler_line.size() - 1)) continue;
    ++server_lines;
    EXPECT_EQ(line.rfind("{\"timestamp\":\"", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_GT(server_lines, 0u);
  EXPECT_NE(log.find("\"status\":408,"), std::string::npos) << log;
  EXPECT_NE(log.find("\"event\":\"shutdown_complete\",\"exit_code\":0}"), std::string::npos);
}

// True when `line` looks like one whole log object: the head, one of it,
// and the closing brace. Glued fragments of two lines, or a line cut off,
// fail it.
bool WholeLogLine(const std::string& line) {
  return line.rfind("{\"timestamp\":\"", 0) == 0 && line.find("{\"timestamp\":\"", 1) == std::string::npos &&
         !line.empty() && line.back() == '}';
}

// Standard error is a full pipe that nobody reads (a stalled log shipper).
// No request may wait on it: health is answered every time, by every worker
// in turn, and SIGTERM ends the server within a bound, its log dropped.
TEST(ServerStandardStreams, UnreadStandardErrorStopsNeitherRequestsNorShutdown) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int read_end = pipe_fds[0];
  const int write_end = pipe_fds[1];
  const Started server = StartServer(dir, {"--workers", "2", "--rate-limit-rps", "0"}, [&] { ::dup2(write_end, 2); });
  ASSERT_GT(server.pid, 0);
  std::string log;
  DrainPipe(read_end, &log, std::chrono::seconds(10), "\"event\":\"http_request\"");
  // Full to the last byte, through a description of its own, so that the
  // server's standard error stays blocking and its next write waits.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(write_end)).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '#');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  while (::write(filler, "#", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  // Each probe's access line finds the pipe full. Bounded: a probe that
  // waits 2 s for its answer ends the loop.
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const int fd = Connect(server.port, 2);
    ASSERT_GE(fd, 0);
    test_support::SendAll(fd, kHealth);
    const std::string answer = test_support::ReadAll(fd);
    ::close(fd);
    if (StatusLine(answer) != "HTTP/1.1 200 OK") break;
    ++answered;
  }
  EXPECT_EQ(answered, 20) << "a request waited on standard error";

  const Clock::time_point stopping = Clock::now();
  const int exit_code = StopServer(server.pid, std::chrono::seconds(20));
  EXPECT_EQ(exit_code, 0) << "the shutdown waited on standard error";
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(20));
  ::close(filler);
  ::close(write_end);
  // What the server wrote before the pipe filled is whole.
  DrainPipe(read_end, &log, std::chrono::seconds(10));
  ::close(read_end);
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t own = line.find("{\"timestamp\"");
    if (line.find('#') != std::string::npos && own == std::string::npos) continue;  // the filler
    EXPECT_TRUE(WholeLogLine(line.substr(own == std::string::npos ? 0 : own))) << line.substr(0, 300);
  }
}

// Standard error fails every write: a full disk (ENOSPC), or a pipe whose
// reader has gone (EPIPE). Requests are served, every line the server posts
// is counted in log_dropped, and SIGTERM ends it.
TEST(ServerStandardStreams, LinesLostToAFailingStandardErrorAreCounted) {
  struct Case {
    const char* name;
    std::function<int()> open;  // the descriptor that becomes standard error
  };
  const Case cases[] = {
      {"full disk", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"pipe without a reader",
       [] {
         int fds[2];
         if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
         ::close(fds[0]);
         return fds[1];
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const int standard_error = c.open();
    ASSERT_GE(standard_error, 0) << c.name;
    const Started server = StartServer(dir, {"--workers", "2", "--rate-limit-rps", "0"}, [&] {
      ::dup2(standard_error, 2);
      // The open-file limit at its hard one already, so that the only line
      // before the first request's is server_started.
      struct rlimit limit {};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    ::close(standard_error);
    ASSERT_GT(server.pid, 0) << c.name;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(StatusLine(Exchange(server.port, i % 2 == 0 ? kHealth : "GET /v1/nope HTTP/1.1\r\n\r\n")),
                i % 2 == 0 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found")
          << c.name;
    }
    // Lost so far: server_started and the access line of every request
    // before this one, which `requests` counts with itself. The writer may
    // still be failing the last of them: asked again for at most 10 s.
    uint64_t requests = 0;
    uint64_t dropped = 0;
    for (int i = 0; i < 500 && (requests == 0 || dropped < requests); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string metrics = Exchange(server.port, "GET /v1/metrics HTTP/1.1\r\n\r\n");
      ASSERT_EQ(StatusLine(metrics), "HTTP/1.1 200 OK") << c.name;
      requests = test_support::MetricField(metrics, "requests");
      dropped = test_support::MetricField(metrics, "log_dropped");
    }
    EXPECT_GE(requests, 101u) << c.name;
    EXPECT_EQ(dropped, requests) << c.name;
    EXPECT_EQ(StopServer(server.pid, std::chrono::seconds(20)), 0) << c.name;
  }
}

// The access line shows at most 1 KiB of a request's target and method,
// then a mark of what was cut, never inside a UTF-8 sequence, and stays one
// JSON object.
TEST(ServerLog, LongRequestTextIsCutInItsAccessLine) {
  TempDir dir;
  test_support::ServerProcess server(dir, {"--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  const std::string long_target = "/v1/unknown/" + std::string(1000000, 'a');
  std::string accented = "/";
  while (accented.size() < 3000) accented += "\xC3\xA9";  // é, two bytes each
  const std::string long_method(5000, 'M');
  EXPECT_EQ(StatusLine(Exchange(server.port(), "GET " + long_target + " HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Exchange(server.port(), "GET " + accented + " HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Exchange(server.port(), long_method + " /v1/health HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  const struct {
    const char* name;
    std::string member;
  } cases[] = {
      {"ASCII target", "\"path\":\"" + long_target.substr(0, 1024) + "...[cut from 1000012 bytes]\""},
      // Byte 1024 is the second of an é: the cut comes before that letter.
      {"UTF-8 target", "\"path\":\"" + accented.substr(0, 1023) + "...[cut from " + std::to_string(accented.size()) +
                           " bytes]\""},
      {"method", "\"method\":\"" + long_method.substr(0, 1024) + "...[cut from 5000 bytes]\""},
  };
  std::istringstream lines(log);
  std::string line;
  std::vector<std::string> access;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(WholeLogLine(line)) << line.substr(0, 300);
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 300);
    if (line.find("\"event\":\"http_request\"") != std::string::npos) access.push_back(line);
  }
  for (const auto& c : cases) {
    bool found = false;
    for (const std::string& a : access) found = found || a.find(c.member) != std::string::npos;
    EXPECT_TRUE(found) << c.name;
  }
  EXPECT_EQ(log.find("\xEF\xBF\xBD"), std::string::npos) << "a letter was cut in two";
}

// The reader of standard error made it non-blocking (the description is
// shared, so the server's writes see it too) and reads slowly: the server
// must wait for room and write every line whole, never glue two fragments.
TEST(ServerStandardStreams, NonBlockingStandardErrorGetsOnlyWholeLines) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int read_end = pipe_fds[0];
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const Started server =
      StartServer(dir, {"--workers", "4", "--rate-limit-rps", "0"}, [&] { ::dup2(pipe_fds[1], 2); });
  ::close(pipe_fds[1]);
  ASSERT_GT(server.pid, 0);
  // 4 KiB every 5 ms, until every writer is gone.
  std::string log;
  std::thread reader([&] {
    char buffer[4096];
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < give_up) {
      struct pollfd p {read_end, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(read_end, buffer, sizeof(buffer));
      if (n <= 0) return;
      log.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // 320 requests whose access lines are about 1.3 KB each, from four
  // clients at once: far more than the pipe holds.
  constexpr int kClients = 4;
  constexpr int kEach = 80;
  std::vector<std::thread> clients;
  std::atomic<int> not_found{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string target = "/v1/missing/" + std::to_string(c) + "/" + std::to_string(i) + "/" +
                                   std::string(9000, 'x');
        if (StatusLine(Exchange(server.port, "GET " + target + " HTTP/1.1\r\n\r\n")) == "HTTP/1.1 404 Not Found") {
          ++not_found;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(not_found.load(), kClients * kEach);
  EXPECT_EQ(StopServer(server.pid, std::chrono::seconds(60)), 0);
  reader.join();
  ::close(read_end);

  std::istringstream lines(log);
  std::string line;
  size_t missing = 0;
  size_t total = 0;
  while (std::getline(lines, line)) {
    ++total;
    EXPECT_TRUE(WholeLogLine(line)) << line.substr(0, 200) << " ... " << line.substr(line.size() > 200 ? line.size() - 200 : 0);
    if (line.find("\"path\":\"/v1/missing/") != std::string::npos) ++missing;
  }
  // None was lost either: the queue holds far more than these.
  EXPECT_EQ(missing, static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(log.back(), '\n');
  EXPECT_NE(log.find("\"event\":\"shutdown_complete\",\"exit_code\":0}"), std::string::npos);
  EXPECT_GT(total, missing);
}

}  // namespace
}  // namespace velora
