// Clients that could exhaust what the real veloradb_server shares between
// them: the memory of requests being read or waiting for a worker, the
// descriptors the database needs beside the connections, and the worker
// queue when many idle connections expire at once. Each is answered or kept
// waiting; none of them ends the server or fails another client's work.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/sanitizer.h"
#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::AnswerHeader;
using test_support::Body;
using test_support::Connect;
using test_support::Exchange;
using test_support::MetricField;
using test_support::ProcessLimits;
using test_support::ReadAll;
using test_support::SendAll;
using test_support::ServerProcess;
using test_support::StatusLine;
using test_support::TempDir;
using test_support::UnreadBytesAt;
using Clock = std::chrono::steady_clock;

constexpr char kHealth[] = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

// The header block of a node write announcing `length` body bytes.
std::string NodeWriteHead(size_t length) {
  return "POST /v1/nodes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Waits (at most ~10 s) until a health probe is answered 200.
bool AnswersHealth(int port) {
  for (int i = 0; i < 200; ++i) {
    if (StatusLine(Exchange(port, kHealth)) == "HTTP/1.1 200 OK") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---- The memory of requests being read ----

TEST(ServerRequestMemory, RequestPastTheBudgetIsAnswered503) {
  TempDir dir;
  // The smallest budget: one request of the largest size.
  ServerProcess server(dir, {"--rate-limit-rps", "0", "--max-request-bytes", "65536",
                             "--max-request-memory-bytes", "1000"});
  ASSERT_TRUE(server.running());
  // An unfinished body holds most of the budget while it is read...
  const int holder = Connect(server.port());
  ASSERT_TRUE(SendAll(holder, NodeWriteHead(60000) + std::string(40000, ' ')));
  for (int i = 0; i < 500 && UnreadBytesAt(server.port()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // ...so a second request that needs more than what is left is refused at
  // once, as a full queue is.
  const std::string body = "{\"text\":\"" + std::string(30000, 'a') + "\"}";
  const std::string request = NodeWriteHead(body.size()) + body;
  const std::string refused = Exchange(server.port(), request);
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(Body(refused), "{\"error\":\"server_overloaded\"}");
  EXPECT_EQ(AnswerHeader(refused, "Retry-After"), "1");
  // Once the holder is gone, the same request is served.
  ::close(holder);
  std::string served;
  for (int i = 0; i < 100 && StatusLine(served) != "HTTP/1.1 201 Created"; ++i) {
    served = Exchange(server.port(), request);
    if (StatusLine(served) != "HTTP/1.1 201 Created") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(StatusLine(served), "HTTP/1.1 201 Created") << Body(served);
  const std::string metrics = Body(Exchange(server.port(), "GET /v1/metrics HTTP/1.1\r\n\r\n"));
  EXPECT_GE(MetricField(metrics, "queue_rejected"), 1u) << metrics;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerRequestMemory, ManyLargeUnfinishedBodiesUnderAnAddressSpaceLimit) {
#ifdef VELORADB_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  const struct {
    const char* name;
    uint64_t budget;
  } cases[] = {
      {"the budget refuses first", uint64_t{32} << 20},
      {"allocations fail first", uint64_t{4} << 30},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProcessLimits limits;
    limits.address_space = rlim_t{320} << 20;
    ServerProcess server(dir, {"--workers", "2", "--rate-limit-rps", "0", "--socket-timeout-seconds", "30",
                               "--max-request-memory-bytes", std::to_string(c.budget)},
                         limits);
    ASSERT_TRUE(server.running()) << c.name << server.Log();
    // Each connection announces a body just under the size limit and sends
    // nearly all of it: held while it is read, together more than the
    // address space allows.
    constexpr size_t kBody = 4000000;
    const std::string head = NodeWriteHead(kBody);
    const std::string part(kBody - 100000, ' ');
    std::vector<int> unfinished;
    const Clock::time_point begun = Clock::now();
    for (int i = 0; i < 100 && Clock::now() - begun < std::chrono::seconds(20); ++i) {
      const int fd = Connect(server.port());
      if (fd < 0) break;
      struct timeval tv {};
      tv.tv_sec = 2;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      // A refused connection ends part-way; the others are read and held.
      if (SendAll(fd, head)) SendAll(fd, part);
      unfinished.push_back(fd);
    }
    // Until the server has taken in all it reads (or has ended).
    for (int i = 0; i < 200 && UnreadBytesAt(server.port()) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // It answers while they are held, and serves again once they are gone.
    const std::string during = Exchange(server.port(), kHealth);
    EXPECT_TRUE(StatusLine(during) == "HTTP/1.1 200 OK" || Body(during) == "{\"error\":\"server_overloaded\"}")
        << c.name << ": " << during;
    for (const int fd : unfinished) ::close(fd);
    EXPECT_TRUE(AnswersHealth(server.port())) << c.name;
    EXPECT_EQ(server.Stop(), 0) << c.name;
    const std::string log = server.Log();
    EXPECT_EQ(log.find("fatal"), std::string::npos) << c.name << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_NE(log.find("\"event\":\"shutdown_checkpoint\",\"ok\":true"), std::string::npos) << c.name;
  }
}

// ---- Descriptors ----

// The number of descriptors below `limit` that `pid` holds open, from /proc
// (one inherited above the limit takes no place under it); -1 when unknown.
int OpenDescriptors(pid_t pid, rlim_t limit) {
  DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.' && std::stoull(entry->d_name) < limit) ++count;
  }
  ::closedir(fds);
  return count;
}

// The cap applied, from the server_started line of `log`; 0 when missing.
uint64_t AppliedConnectionCap(const std::string& log) {
  const size_t at = log.find("\"max_connections\":");
  return at == std::string::npos ? 0 : std::stoull(log.substr(at + 18));
}

// The descriptors `pid` holds below `limit` once they number `expected`
// (connections that ended may take a moment to close), or the last count.
int SettledDescriptors(pid_t pid, rlim_t limit, int expected) {
  int count = OpenDescriptors(pid, limit);
  for (int i = 0; i < 100 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = OpenDescriptors(pid, limit);
  }
  return count;
}

TEST(ServerDescriptors, CheckpointBesideIdleConnectionsAtALowOpenFileLimit) {
  TempDir dir;
  constexpr rlim_t kLimit = 96;
  ProcessLimits limits;
  limits.open_files = kLimit;
  ServerProcess server(dir, {"--workers", "2", "--rate-limit-rps", "0", "--socket-timeout-seconds", "2"}, limits);
  ASSERT_TRUE(server.running()) << server.Log();
  ASSERT_GT(OpenDescriptors(server.pid(), kLimit), 0) << "no /proc";
  // Something for the checkpoint to write.
  const std::string body = "{\"text\":\"disk full on db-1\"}";
  ASSERT_EQ(StatusLine(Exchange(server.port(), NodeWriteHead(body.size()) + body)), "HTTP/1.1 201 Created");
  // Silent connections, one at a time, as long as the server takes them in:
  // up to its last descriptor but one when nothing holds descriptors back.
  std::vector<int> idle;
  for (rlim_t i = 0; i < kLimit; ++i) {
    const int before = OpenDescriptors(server.pid(), kLimit);
    if (before >= static_cast<int>(kLimit) - 1) break;
    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    bool taken = false;
    for (int wait = 0; wait < 60 && !taken; ++wait) {  // at most ~300 ms
      taken = OpenDescriptors(server.pid(), kLimit) > before;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!taken) break;  // the server stopped accepting: the rest wait
  }
  // The checkpoint opens files of its own; at worst it waits until idle
  // connections have timed out.
  const int fd = Connect(server.port(), 15);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /v1/admin/checkpoint HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << Body(answer);
  EXPECT_EQ(Body(answer), "{\"ok\":true}");
  for (const int c : idle) ::close(c);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerDescriptors, SoftOpenFileLimitIsRaisedToTheHardOne) {
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 400) GTEST_SKIP() << "the hard open-file limit here is below 400";
  TempDir dir;
  ProcessLimits limits;
  limits.open_files = 400;
  limits.open_files_soft = 100;
  ServerProcess server(dir, {}, limits);
  ASSERT_TRUE(server.running()) << server.Log();
  const uint64_t cap = AppliedConnectionCap(server.Log());
  const int held = SettledDescriptors(server.pid(), 400, static_cast<int>(400 - 6 - cap));
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"level\":\"info\",\"event\":\"open_file_limit_raised\",\"from\":100,\"to\":400}"),
            std::string::npos)
      << log;
  // What the connections may take of it: all that the server does not hold
  // once it runs (idle, it holds what it held at start), but the headroom.
  EXPECT_NE(log.find("\"max_connections\":" + std::to_string(400 - held - 6) + ","), std::string::npos)
      << "held " << held << ": " << log;
}

// At the lowest open-file limits, with one loop and with four, and every
// connection that the cap allows open: a checkpoint and a backup still find
// the descriptors they open, since the cap was derived from what the server
// held once the database and its loops were open.
TEST(ServerDescriptors, CheckpointAndBackupSucceedAtTheConnectionCap) {
  const struct {
    rlim_t limit;
    const char* loops;
  } cases[] = {{16, "1"}, {24, "1"}, {24, "4"}};
  for (const auto& c : cases) {
    const std::string name = "limit " + std::to_string(c.limit) + ", " + c.loops + " loops";
    TempDir dir;
    ProcessLimits limits;
    limits.open_files = c.limit;
    ServerProcess server(dir, {"--connection-loops", c.loops, "--workers", "2", "--rate-limit-rps", "0"}, limits);
    ASSERT_TRUE(server.running()) << name << ": " << server.Log();
    const uint64_t cap = AppliedConnectionCap(server.Log());
    ASSERT_GE(cap, 1u) << name;
    const std::string body = "{\"text\":\"disk full on db-1\"}";
    ASSERT_EQ(StatusLine(Exchange(server.port(), NodeWriteHead(body.size()) + body)), "HTTP/1.1 201 Created");
    // Idle, the server holds what it held at start: all but the cap and the
    // headroom.
    const int idle_count = SettledDescriptors(server.pid(), c.limit, static_cast<int>(c.limit - 6 - cap));
    EXPECT_EQ(idle_count, static_cast<int>(c.limit - 6 - cap)) << name;
    // Every connection the cap allows but one, each taken in before the next.
    std::vector<int> idle;
    for (uint64_t i = 0; i + 1 < cap; ++i) {
      idle.push_back(Connect(server.port()));
      ASSERT_GE(idle.back(), 0);
      ASSERT_EQ(SettledDescriptors(server.pid(), c.limit, idle_count + static_cast<int>(idle.size())),
                idle_count + static_cast<int>(idle.size()))
          << name;
    }
    // The last one under the cap asks for a checkpoint, then the next one
    // (once that one is closed) for a backup.
    const std::string checkpoint = Exchange(server.port(), "POST /v1/admin/checkpoint HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusLine(checkpoint), "HTTP/1.1 200 OK") << name << ": " << Body(checkpoint);
    EXPECT_EQ(Body(checkpoint), "{\"ok\":true}") << name;
    const std::string destination = "{\"destination\":\"copy\"}";
    const std::string backup = Exchange(
        server.port(), "POST /v1/admin/backup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(destination.size()) + "\r\n\r\n" + destination);
    EXPECT_EQ(StatusLine(backup), "HTTP/1.1 200 OK") << name << ": " << Body(backup);
    for (const int fd : idle) ::close(fd);
    EXPECT_EQ(server.Stop(), 0) << name;
  }
}

// A limit that leaves no descriptor for a connection beside what the
// database and the loops hold and the headroom: the start is refused with a
// message that names the limit, and nothing else is written.
TEST(ServerDescriptors, TooLowAnOpenFileLimitIsRefusedAtStart) {
  const struct {
    rlim_t limit;
    const char* loops;
  } cases[] = {{14, "1"}, {20, "4"}};
  for (const auto& c : cases) {
    TempDir dir;
    ProcessLimits limits;
    limits.open_files = c.limit;
    const std::string db = (dir / "db").string();
    const test_support::Exit refused =
        test_support::RunServerProgram({db, "8", "0", "--connection-loops", c.loops}, dir, nullptr, limits);
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_EQ(refused.err.rfind("too few descriptors: the open-file limit of " + std::to_string(c.limit) +
                                    " leaves none for client connections (",
                                0),
              0u)
        << refused.err;
    EXPECT_NE(refused.err.find("; raise it to at least "), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
    // The database was closed in order: a server with room starts on it.
    ServerProcess again(dir, {"--connection-loops", c.loops});
    EXPECT_TRUE(again.running()) << again.Log();
  }
}

// ---- Idle connections expiring together ----

TEST(ServerIdleTimeouts, ABurstOfExpiringConnectionsLeavesTheQueueToRealRequests) {
  TempDir dir;
  // One worker and one queue slot: a time-out answered through the queue
  // would take the slot that real requests need.
  ServerProcess server(dir, {"--workers", "1", "--queue-capacity", "1", "--rate-limit-rps", "0",
                             "--socket-timeout-seconds", "1"});
  ASSERT_TRUE(server.running());
  constexpr int kIdle = 48;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(Connect(server.port(), 10));
    ASSERT_GE(idle.back(), 0);
  }
  // Real requests, one after another, from before the idle ones expire
  // until after.
  std::atomic<int> real_answers{0};
  std::vector<std::string> unexpected;
  std::thread real([&] {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(1800);
    while (Clock::now() < end) {
      const std::string answer = Exchange(server.port(), kHealth);
      if (StatusLine(answer) == "HTTP/1.1 200 OK") {
        ++real_answers;
      } else {
        unexpected.push_back(answer);
      }
    }
  });
  int timed_out = 0;
  for (const int fd : idle) {
    const std::string answer = ReadAll(fd);
    ::close(fd);
    if (StatusLine(answer) == "HTTP/1.1 408 Request Timeout" && Body(answer) == "{\"error\":\"request_timeout\"}") {
      ++timed_out;
    } else {
      ADD_FAILURE() << "idle connection answered: " << answer;
    }
  }
  real.join();
  EXPECT_EQ(timed_out, kIdle);
  EXPECT_GT(real_answers.load(), 0);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " real requests answered otherwise, first: "
                                  << unexpected.front();
  const std::string metrics = Body(Exchange(server.port(), "GET /v1/metrics HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(MetricField(metrics, "queue_rejected"), 0u) << metrics;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velora
