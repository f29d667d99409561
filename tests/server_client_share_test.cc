// What one client address can hold of the real veloradb_server's request
// memory budget: answers kept for clients that never read count against it,
// one address holds at most its share, probes without a body are served
// while it is spent, and a request refused from its header block alone is
// answered before its body is sent. Clients come from several loopback
// addresses (127.0.0.x), which the server tells apart.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/sanitizer.h"
#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::Body;
using test_support::ConnectFrom;
using test_support::EscapedControlBytes;
using test_support::Exchange;
using test_support::ExchangeFrom;
using test_support::MetricField;
using test_support::ReadAll;
using test_support::ResidentKib;
using test_support::SendAll;
using test_support::ServerProcess;
using test_support::StatusLine;
using test_support::TempDir;
using test_support::UnreadBytesAt;
using Clock = std::chrono::steady_clock;

constexpr char kHealth[] = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr uint64_t kBudget = uint64_t{16} << 20;  // a client's share: 4 MiB

std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits (at most ~10 s) until `source` gets `status` for a health probe.
bool HealthAnswers(int port, const char* source, const std::string& status) {
  for (int i = 0; i < 200; ++i) {
    if (StatusLine(ExchangeFrom(port, source, kHealth)) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ServerClientShare, AnswersKeptForClientsThatNeverReadStayWithinTheBudget) {
  TempDir dir;
  // The smallest budget these nodes allow: one request of the largest size.
  ServerProcess server(dir, {"--workers", "1", "--rate-limit-rps", "0", "--socket-timeout-seconds", "30",
                             "--max-request-memory-bytes", "4194304"});
  ASSERT_TRUE(server.running());
  // Three nodes whose texts come back as some 3.6 MB each in every search
  // answer: each control byte is sent escaped and answered escaped.
  const std::string text = EscapedControlBytes(600000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(StatusLine(Exchange(server.port(), Post("/v1/nodes", "{\"text\":\"" + text + "\"}"))),
              "HTTP/1.1 201 Created");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t before_kib = ResidentKib(server.pid());
  ASSERT_GT(before_kib, 0u) << "no /proc";

  // Clients from four addresses ask for the 11 MB answer and never read it:
  // all but what the sockets take waits in the server until the write
  // time-out.
  const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const std::string search = Post("/v1/search/hybrid", "{\"query\":\"x\",\"top_k\":3}");
  constexpr int kClients = 24;
  std::vector<int> silent;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectFrom(server.port(), sources[i % 4], 10, 4096);
    ASSERT_GE(fd, 0) << "cannot connect from " << sources[i % 4];
    SendAll(fd, search);
    silent.push_back(fd);
  }
  // Until every one has its answer's first bytes (or ~20 s).
  int with_answer = 0;
  for (int round = 0; round < 400 && with_answer < kClients; ++round) {
    with_answer = 0;
    for (const int fd : silent) {
      int available = 0;
      if (::ioctl(fd, FIONREAD, &available) == 0 && available > 0) ++with_answer;
    }
    if (with_answer < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(with_answer, kClients);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t held_kib = ResidentKib(server.pid());
  // A probe without a body from elsewhere is served meanwhile, and another
  // search is not started.
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.9", kHealth)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.9", search)), "HTTP/1.1 503 Service Unavailable");

  int served = 0;
  int refused = 0;
  for (const int fd : silent) {
    char head[12] = {0};
    if (::recv(fd, head, sizeof(head), MSG_PEEK) == sizeof(head)) {
      const std::string status(head, sizeof(head));
      if (status == "HTTP/1.1 200") ++served;
      if (status == "HTTP/1.1 503") ++refused;
    }
  }
  // 24 answers kept would be some 200 MB; the budget is 4 MiB, and the one
  // worker may finish one more answer past it. (The sanitizer's allocator
  // keeps freed memory in quarantine.)
#ifdef VELORADB_TEST_SANITIZED
  (void)held_kib;
#else
  EXPECT_LT(held_kib - before_kib, uint64_t{100} << 10)
      << "resident size grew from " << before_kib << " KiB to " << held_kib << " KiB; served " << served;
#endif
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  // Once the clients are gone, what their answers held is free again.
  for (const int fd : silent) ::close(fd);
  for (const char* source : sources) EXPECT_TRUE(HealthAnswers(server.port(), source, "HTTP/1.1 200 OK")) << source;
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.9", search)), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerClientShare, OneAddressHoldingUnfinishedBodiesLeavesOthersServed) {
  TempDir dir;
  ServerProcess server(dir, {"--rate-limit-rps", "0", "--socket-timeout-seconds", "30",
                             "--max-request-memory-bytes", std::to_string(kBudget)});
  ASSERT_TRUE(server.running());
  // One address sends most of 24 bodies of a megabyte each, one after the
  // other, and then waits: together more than the whole budget. Each part
  // fills the buffer it grows into, so the address's share is full.
  const std::string head = "POST /v1/nodes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1100000\r\n\r\n";
  const std::string part(1040000, ' ');
  std::vector<int> holders;
  for (int i = 0; i < 24; ++i) {
    const int fd = ConnectFrom(server.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    struct timeval tv {};
    tv.tv_sec = 2;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // A refused connection ends part-way; the others are read and held.
    if (SendAll(fd, head)) SendAll(fd, part);
    holders.push_back(fd);
    for (int wait = 0; wait < 200 && UnreadBytesAt(server.port()) > 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Another address writes a node of a fair size and probes health.
  const std::string body = "{\"text\":\"" + std::string(1000000, 'a') + "\"}";
  const std::string written = ExchangeFrom(server.port(), "127.0.0.2", Post("/v1/nodes", body));
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 201 Created") << Body(written);
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.2", kHealth)), "HTTP/1.1 200 OK");
  // The holding address was refused past its share: a quarter of the
  // budget holds four of these bodies, not five.
  int still_read = 0;
  for (const int fd : holders) {
    char byte = 0;
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++still_read;
  }
  EXPECT_GE(still_read, 1);
  EXPECT_LE(still_read, 4);
  for (const int fd : holders) ::close(fd);
  EXPECT_TRUE(HealthAnswers(server.port(), "127.0.0.1", "HTTP/1.1 200 OK"));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerClientShare, RequestRefusedFromItsHeaderBlockIsAnsweredBeforeItsBody) {
  TempDir dir;
  // One token per address, never refilled within the test.
  ServerProcess server(dir, {"--rate-limit-rps", "0.0001", "--rate-limit-burst", "1", "--socket-timeout-seconds", "30",
                             "--api-key", "right-key"});
  ASSERT_TRUE(server.running());
  // The address of the 429 case spends its token first.
  ASSERT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.15",
                                    "GET /v1/metrics HTTP/1.1\r\nX-API-Key: right-key\r\n\r\n")),
            "HTTP/1.1 200 OK");
  const struct {
    const char* name;
    const char* source;
    std::string head;
    const char* status;
    const char* body;
  } cases[] = {
      {"wrong key", "127.0.0.11",
       "POST /v1/nodes HTTP/1.1\r\nX-API-Key: wrong\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", "{\"error\":\"unauthorized\"}"},
      {"not JSON", "127.0.0.12",
       "POST /v1/nodes HTTP/1.1\r\nX-API-Key: right-key\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type", "{\"error\":\"application_json_required\"}"},
      {"unknown route", "127.0.0.13",
       "POST /v1/nowhere HTTP/1.1\r\nX-API-Key: right-key\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 404 Not Found",
       "{\"error\":\"unknown endpoint\"}"},
      {"too large", "127.0.0.14",
       "POST /v1/nodes HTTP/1.1\r\nX-API-Key: right-key\r\nContent-Type: application/json\r\n"
       "Content-Length: 99999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", nullptr},
      {"rate limited", "127.0.0.15",
       "POST /v1/nodes HTTP/1.1\r\nX-API-Key: right-key\r\nContent-Type: application/json\r\n"
       "Content-Length: 100000\r\n\r\n",
       "HTTP/1.1 429 Too Many Requests", "{\"error\":\"rate_limited\"}"},
  };
  for (const auto& c : cases) {
    // The body is never sent: the answer must come from the header block.
    const std::string answer = ExchangeFrom(server.port(), c.source, c.head, 5);
    EXPECT_EQ(StatusLine(answer), c.status) << c.name;
    if (c.body != nullptr) {
      EXPECT_EQ(Body(answer), c.body) << c.name;
    }
  }
  // A servable header block waits for its body and spends its address's one
  // token only once.
  const std::string body = "{\"text\":\"late body\"}";
  const int fd = ConnectFrom(server.port(), "127.0.0.16", 5);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /v1/nodes HTTP/1.1\r\nX-API-Key: right-key\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SendAll(fd, body);
  const std::string stored = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(stored), "HTTP/1.1 201 Created") << Body(stored);
  // Answered by the loop, counted and logged like any answer.
  const std::string metrics =
      Body(ExchangeFrom(server.port(), "127.0.0.17", "GET /v1/metrics HTTP/1.1\r\nX-API-Key: right-key\r\n\r\n"));
  EXPECT_EQ(MetricField(metrics, "status_4xx"), 5u) << metrics;
  EXPECT_EQ(MetricField(metrics, "auth_failures"), 1u) << metrics;
  EXPECT_EQ(MetricField(metrics, "rate_limited"), 1u) << metrics;
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"client_ip\":\"127.0.0.11\",\"method\":\"POST\",\"path\":\"/v1/nodes\",\"status\":401,"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace velora
