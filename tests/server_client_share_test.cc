// What one client address can hold of the real veloradb_server's request
// memory budget: answers kept for clients that never read count against it,
// one address holds at most its share (and one answer past it), probes
// without a body are served while it is spent, behind a trusted proxy each
// client the proxy names has a share of its own, and a request refused from
// its header block alone is answered before its body is sent. Clients come
// from several loopback addresses (127.0.0.x), which the server tells apart.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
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

// Waits (at most ~10 s and the answers' time) until `source` gets `status`
// for `request`, a health probe unless said otherwise.
bool Answers(int port, const char* source, const std::string& status, const std::string& request = kHealth) {
  for (int i = 0; i < 200; ++i) {
    if (StatusLine(ExchangeFrom(port, source, request, 30)) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Stores three nodes whose texts come back as some 3.6 MB each in every
// search answer: each control byte is sent escaped and answered escaped.
bool StoreNodesForLargeAnswers(int port) {
  const std::string text = EscapedControlBytes(600000);
  for (int i = 0; i < 3; ++i) {
    if (StatusLine(Exchange(port, Post("/v1/nodes", "{\"text\":\"" + text + "\"}"))) != "HTTP/1.1 201 Created") {
      return false;
    }
  }
  return true;
}

// Waits until every one of `fds` has the first bytes of an answer (or
// ~20 s); how many have.
int WaitForAnswers(const std::vector<int>& fds) {
  int with_answer = 0;
  for (int round = 0; round < 400; ++round) {
    with_answer = 0;
    for (const int fd : fds) {
      int available = 0;
      if (::ioctl(fd, FIONREAD, &available) == 0 && available > 0) ++with_answer;
    }
    if (with_answer == static_cast<int>(fds.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return with_answer;
}

// How many of the answers waiting on `fds`, left unread, are 200 and how
// many 503.
struct Statuses {
  int served = 0;
  int refused = 0;
};
Statuses PeekStatuses(const std::vector<int>& fds) {
  Statuses statuses;
  for (const int fd : fds) {
    char head[12] = {0};
    if (::recv(fd, head, sizeof(head), MSG_PEEK) != sizeof(head)) continue;
    const std::string status(head, sizeof(head));
    if (status == "HTTP/1.1 200") ++statuses.served;
    if (status == "HTTP/1.1 503") ++statuses.refused;
  }
  return statuses;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(ServerClientShare, AnswersKeptForClientsThatNeverReadStayWithinTheBudget) {
  TempDir dir;
  // The smallest budget these nodes allow: one request of the largest size.
  ServerProcess server(dir, {"--workers", "1", "--rate-limit-rps", "0", "--socket-timeout-seconds", "30",
                             "--max-request-memory-bytes", "4194304"});
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(StoreNodesForLargeAnswers(server.port()));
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
  EXPECT_EQ(WaitForAnswers(silent), kClients);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t held_kib = ResidentKib(server.pid());
  // A probe without a body from elsewhere is served meanwhile, and another
  // search is not started.
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.9", kHealth)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.9", search)), "HTTP/1.1 503 Service Unavailable");

  const auto [served, refused] = PeekStatuses(silent);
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
  for (const char* source : sources) EXPECT_TRUE(Answers(server.port(), source, "HTTP/1.1 200 OK")) << source;
  // Probes are served while an address is at its share, so they do not
  // wait for the loops to see the clients gone; the search does.
  EXPECT_TRUE(Answers(server.port(), "127.0.0.9", "HTTP/1.1 200 OK", search));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerClientShare, OneAddressKeepsAtMostOneAnswerPastItsShareWhileOthersAreServed) {
  TempDir dir;
  // Four workers build four answers at once, each past the check before a
  // route while nothing is kept yet.
  ServerProcess server(dir, {"--workers", "4", "--rate-limit-rps", "0", "--socket-timeout-seconds", "30",
                             "--max-request-memory-bytes", std::to_string(kBudget)});
  ASSERT_TRUE(server.running());
  // Every search answer is some 11 MB: more than the address's share of
  // 4 MiB, and more than the sockets take.
  ASSERT_TRUE(StoreNodesForLargeAnswers(server.port()));
  const std::string search = Post("/v1/search/hybrid", "{\"query\":\"x\",\"top_k\":3}");
  constexpr int kSilent = 4;
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    const int fd = ConnectFrom(server.port(), "127.0.0.2", 10, 4096);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (const int fd : silent) SendAll(fd, search);
  EXPECT_EQ(WaitForAnswers(silent), kSilent);
  // One answer is kept past the share; any other would pass it beside that
  // one, so the others get the 503 before a byte of them is written.
  const auto [kept, refused] = PeekStatuses(silent);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(refused, kSilent - 1);

  // Meanwhile another address writes and reads, and the holding address's
  // own probe, whose small answer the socket takes whole, is served.
  const std::string written =
      ExchangeFrom(server.port(), "127.0.0.3", Post("/v1/nodes", "{\"text\":\"served meanwhile\"}"));
  ASSERT_EQ(StatusLine(written), "HTTP/1.1 201 Created") << Body(written);
  const std::string id = std::to_string(MetricField(Body(written), "id"));
  const std::string read = ExchangeFrom(server.port(), "127.0.0.3", "GET /v1/nodes/" + id + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(read), "HTTP/1.1 200 OK") << Body(read);
  EXPECT_NE(Body(read).find("served meanwhile"), std::string::npos);
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), "127.0.0.2", kHealth)), "HTTP/1.1 200 OK");

  // The counters and the access log agree with the 503s sent.
  const std::string metrics = Body(ExchangeFrom(server.port(), "127.0.0.4", "GET /v1/metrics HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(MetricField(metrics, "status_5xx"), static_cast<uint64_t>(refused)) << metrics;
  EXPECT_EQ(MetricField(metrics, "errors"), static_cast<uint64_t>(refused)) << metrics;
  const std::string refusal_line =
      "\"client_ip\":\"127.0.0.2\",\"method\":\"POST\",\"path\":\"/v1/search/hybrid\",\"status\":503,";
  for (int wait = 0; wait < 100 && Count(server.Log(), refusal_line) < static_cast<size_t>(refused); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Count(server.Log(), refusal_line), static_cast<size_t>(refused)) << server.Log();
  // Once the holder is gone, its address is served whole again.
  for (const int fd : silent) ::close(fd);
  EXPECT_TRUE(Answers(server.port(), "127.0.0.2", "HTTP/1.1 200 OK", search));
  EXPECT_EQ(server.Stop(), 0);
}

// Spends what the client of `extra`'s header lines from `source` may hold:
// connections that declare a body of 4,000,000 bytes and send only part of
// it, the part halved whenever the server refuses one, down to one byte.
// What is left of the share is then less than one such header block.
// Returns the connections held.
std::vector<int> SpendShare(int port, const char* source, const std::string& extra) {
  const std::string head = "POST /v1/nodes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
                           "Content-Length: 4000000\r\n\r\n";
  std::vector<int> held;
  size_t part = size_t{1} << 20;
  for (int attempt = 0; attempt < 200 && part > 0; ++attempt) {
    const int fd = ConnectFrom(port, source);
    if (fd < 0) break;
    struct timeval tv {};
    tv.tv_sec = 2;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SendAll(fd, head + std::string(part, ' '));
    for (int wait = 0; wait < 200 && UnreadBytesAt(port) > 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A refused one has its 503 by now; a held one hears nothing.
    struct pollfd answer {};
    answer.fd = fd;
    answer.events = POLLIN;
    if (::poll(&answer, 1, 100) == 0) {
      held.push_back(fd);
      continue;
    }
    ::close(fd);
    part /= 2;
  }
  return held;
}

// A client whose share is spent, from its own address or behind a trusted
// proxy that names it: its probes without a body are served from the
// reserve, its writes are refused, and another client, from the same proxy
// too, writes as ever.
struct SpentShareCase {
  const char* name;
  std::vector<std::string> options;
  const char* spender_source;
  std::string spender_line;
  const char* other_source;
  std::string other_line;
  friend void PrintTo(const SpentShareCase& c, std::ostream* out) { *out << c.name; }
};

class ServerSpentShare : public testing::TestWithParam<SpentShareCase> {};

TEST_P(ServerSpentShare, ProbesAreServedAndOtherClientsWrite) {
  const SpentShareCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> options = {"--rate-limit-rps", "0", "--socket-timeout-seconds", "60",
                                      "--max-request-memory-bytes", std::to_string(kBudget)};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ServerProcess server(dir, options);
  ASSERT_TRUE(server.running());
  const std::vector<int> held = SpendShare(server.port(), c.spender_source, c.spender_line);
  EXPECT_GE(held.size(), 1u);
  const std::string small_write = Post("/v1/nodes", "{\"text\":\"small\"}", c.spender_line);
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), c.spender_source, small_write)),
            "HTTP/1.1 503 Service Unavailable");
  // Probes as a load balancer sends them, header lines of its own included:
  // more than the share has left.
  for (const char* target : {"/v1/health", "/v1/ready"}) {
    const std::string probe = std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n" + c.spender_line +
                              "User-Agent: probe/" + std::string(400, 'p') + "\r\n\r\n";
    const std::string answer = ExchangeFrom(server.port(), c.spender_source, probe);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << target << " " << Body(answer);
  }
  const std::string body = "{\"text\":\"" + std::string(1000000, 'a') + "\"}";
  const std::string written = ExchangeFrom(server.port(), c.other_source, Post("/v1/nodes", body, c.other_line));
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 201 Created") << Body(written);
  // A probe of the other address, or behind the proxy its own, naming no
  // client.
  EXPECT_EQ(StatusLine(ExchangeFrom(server.port(), c.other_source, kHealth)), "HTTP/1.1 200 OK");
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ServerSpentShare,
    testing::Values(SpentShareCase{"OwnAddress", {}, "127.0.0.6", "", "127.0.0.7", ""},
                    SpentShareCase{"BehindATrustedProxy",
                                   {"--trust-proxy", "--behind-tls-proxy"},
                                   "127.0.0.5",
                                   "X-Forwarded-For: 10.1.1.1\r\n",
                                   "127.0.0.5",
                                   "X-Forwarded-For: 10.1.1.2\r\n"}),
    [](const testing::TestParamInfo<SpentShareCase>& info) { return std::string(info.param.name); });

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
  EXPECT_TRUE(Answers(server.port(), "127.0.0.1", "HTTP/1.1 200 OK"));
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
