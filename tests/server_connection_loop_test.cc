// Idle, slow and overloading clients against the real veloradb_server: none
// of them may hold a worker or stop the service, a full queue is answered
// 503 on every refused connection without a reset, and shutdown does not wait
// for idle connections. Also the request-text faults found beside them: a
// header block that never ends, a proxy's own X-Forwarded-For line, and the
// request bytes a metrics answer reports.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::AnswerHeader;
using test_support::Body;
using test_support::Connect;
using test_support::EscapedControlBytes;
using test_support::Exchange;
using test_support::MetricField;
using test_support::ReadAll;
using test_support::SendAll;
using test_support::ServerProcess;
using test_support::StatusLine;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr char kHealth[] = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

// One request on a connection whose answer must come within `seconds`
// (far below the server's socket time-out in these tests).
std::string ExchangeWithin(int port, const std::string& request, int seconds) {
  const int fd = Connect(port, seconds);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string answer = ReadAll(fd);
  ::close(fd);
  return answer;
}

TEST(ServerConnections, IdleConnectionsHoldNoWorker) {
  TempDir dir;
  ServerProcess server(dir, {"--workers", "2", "--socket-timeout-seconds", "30"});
  ASSERT_TRUE(server.running());
  // As many silent connections as workers, and some beside them with half a
  // request line: once each of them took a worker for the whole time-out.
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(Connect(server.port()));
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect(server.port()));
    SendAll(idle.back(), "GET /v1/he");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(StatusLine(ExchangeWithin(server.port(), kHealth, 5)), "HTTP/1.1 200 OK") << i;
  }
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerConnections, SlowlorisBesideNormalTraffic) {
  TempDir dir;
  ServerProcess server(dir, {"--workers", "1", "--socket-timeout-seconds", "2", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  // One header byte every 100 ms: every read is quick, the request never
  // completes. Meanwhile ordinary requests on the one worker are answered.
  const int slow = Connect(server.port(), 5);
  ASSERT_GE(slow, 0);
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    SendAll(slow, "GET /v1/metrics HTTP/1.1\r\nX-Slow: ");
    for (int i = 0; i < 40 && dripping.load(); ++i) {
      if (!SendAll(slow, "a")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const Clock::time_point begun = Clock::now();
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string answer = ExchangeWithin(server.port(), kHealth, 1);
    if (StatusLine(answer) == "HTTP/1.1 200 OK") ++answered;
  }
  const bool during_drip = Clock::now() - begun < std::chrono::seconds(2);
  EXPECT_EQ(answered, 10);
  // The dripping client itself gets 408 once the time-out since its
  // connection passed.
  const std::string timed_out = ReadAll(slow);
  dripping.store(false);
  drip.join();
  ::close(slow);
  EXPECT_EQ(StatusLine(timed_out), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(Body(timed_out), "{\"error\":\"request_timeout\"}");
  EXPECT_TRUE(during_drip) << "ordinary requests were not served while the slow client dripped";
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerConnections, FullQueueAnswers503OnEveryRefusedConnection) {
  TempDir dir;
  ServerProcess server(dir, {"--workers", "1", "--queue-capacity", "1", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  // Checkpoints keep the one worker busy for a while; the requests arrive
  // together, so most of them find the one queue slot taken. Each refused
  // client has sent its request: closing on top of it unread would reset
  // the connection, and the answer with it.
  constexpr int kClients = 24;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect(server.port()));
    ASSERT_GE(fds.back(), 0);
    SendAll(fds.back(), "POST /v1/admin/compact HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int ok = 0;
  int refused = 0;
  for (int fd : fds) {
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    const int error = n < 0 ? errno : 0;
    ::close(fd);
    EXPECT_EQ(n, 0) << "connection ended with errno " << error << " after " << answer.size() << " bytes";
    if (StatusLine(answer) == "HTTP/1.1 200 OK") {
      ++ok;
      EXPECT_EQ(Body(answer), "{\"ok\":true}");
      continue;
    }
    ++refused;
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(Body(answer), "{\"error\":\"server_overloaded\"}");
    EXPECT_EQ(AnswerHeader(answer, "Retry-After"), "1");
    EXPECT_EQ(AnswerHeader(answer, "X-Request-ID"), "");
  }
  EXPECT_EQ(ok + refused, kClients);
  // The first request is served; the second may find the first still in the
  // queue slot.
  EXPECT_GE(ok, 1);
  EXPECT_GE(refused, 1);
  const std::string metrics = Body(Exchange(server.port(), "GET /v1/metrics HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(MetricField(metrics, "queue_rejected"), static_cast<uint64_t>(refused)) << metrics;
  EXPECT_EQ(MetricField(metrics, "checkpoint_calls"), static_cast<uint64_t>(ok)) << metrics;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerConnections, SlowReaderOfAnAnswerHoldsNoWorker) {
  TempDir dir;
  ServerProcess server(dir, {"--workers", "1", "--socket-timeout-seconds", "3", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  // A node whose answer is several megabytes: the body sends each control
  // byte escaped (a bare one is not JSON), and the answer writes it back
  // escaped as well.
  const std::string text = EscapedControlBytes(600000);
  const std::string body = "{\"text\":\"" + text + "\"}";
  const std::string stored = Exchange(server.port(),
                                      "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(StatusLine(stored), "HTTP/1.1 201 Created") << Body(stored).substr(0, 200);

  const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(reader, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  SendAll(reader, "GET /v1/nodes/0 HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The answer waits on the unread socket; the one worker is free.
  EXPECT_EQ(StatusLine(ExchangeWithin(server.port(), kHealth, 2)), "HTTP/1.1 200 OK");

  // Past the time-out the server gives the write up: what arrives is less
  // than the whole answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  struct timeval tv {};
  tv.tv_sec = 5;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const std::string partial = ReadAll(reader);
  ::close(reader);
  ASSERT_EQ(StatusLine(partial), "HTTP/1.1 200 OK");
  const size_t declared = std::stoull(AnswerHeader(partial, "Content-Length"));
  EXPECT_GT(declared, 3000000u);
  EXPECT_LT(Body(partial).size(), declared);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerConnections, SigtermWithIdleConnectionsExitsPromptly) {
  TempDir dir;
  ServerProcess server(dir, {"--socket-timeout-seconds", "30"});
  ASSERT_TRUE(server.running());
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(Connect(server.port()));
  SendAll(idle.back(), "POST /v1/nodes HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Clock::time_point stopping = Clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));
  for (int fd : idle) ::close(fd);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"event\":\"shutdown_complete\",\"exit_code\":0"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"event\":\"http_request\",\"request_id\"", log.find("shutdown_started")),
            std::string::npos)
      << "an idle connection was answered during shutdown";
}

// SIGTERM with several loops while requests wait in the queue, run on the
// workers and are being read: the loops stop accepting at once, close the
// connections whose request had not arrived, and every request that had is
// answered whole (a large answer to a slow reader included) before the
// server exits cleanly.
TEST(ServerConnections, ShutdownAnswersEveryRequestInFlightOnEveryLoop) {
  TempDir dir;
  ServerProcess server(dir, {"--connection-loops", "4", "--workers", "1", "--rate-limit-rps", "0",
                             "--socket-timeout-seconds", "30"});
  ASSERT_TRUE(server.running());
  // A node whose answer is several megabytes, for the slow reader.
  const std::string text = EscapedControlBytes(400000);
  const std::string big = "{\"text\":\"" + text + "\"}";
  ASSERT_EQ(StatusLine(Exchange(server.port(), "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\n"
                                               "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big)),
            "HTTP/1.1 201 Created");

  // Bulk writes that keep the worker busy while the rest wait in the
  // queue, spread over the loops by the kernel.
  constexpr int kWrites = 12;
  const std::string bulk = "{\"count\":10000,\"prefix\":\"drain\"}";
  std::vector<int> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(Connect(server.port(), 60));
    ASSERT_GE(writes.back(), 0);
    SendAll(writes.back(), "POST /v1/nodes/bulk HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(bulk.size()) + "\r\n\r\n" + bulk);
  }
  const int slow = Connect(server.port(), 60);
  ASSERT_GE(slow, 0);
  SendAll(slow, "GET /v1/nodes/0 HTTP/1.1\r\n\r\n");
  std::vector<int> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(Connect(server.port(), 60));
    SendAll(unread.back(), "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{");
  }
  // Every byte sent has been read by the server.
  for (int i = 0; i < 500 && test_support::UnreadBytesAt(server.port()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.Signal(SIGTERM);
  // The listener is gone at once, though the queue is still being drained.
  int refused = 0;
  for (int i = 0; i < 100 && refused == 0; ++i) {
    const int late = Connect(server.port(), 1);
    if (late < 0) ++refused;
    else ::close(late);
    if (refused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused, 1) << "still accepting after SIGTERM";

  for (int i = 0; i < kWrites; ++i) {
    const std::string answer = ReadAll(writes[i]);
    ::close(writes[i]);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 201 Created") << i << ": " << answer.substr(0, 200);
  }
  const std::string large = ReadAll(slow);
  ::close(slow);
  ASSERT_EQ(StatusLine(large), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(large).size(), std::stoull(AnswerHeader(large, "Content-Length"))) << "cut off";
  for (const int fd : unread) {
    EXPECT_EQ(ReadAll(fd), "") << "an unread request was answered";
    ::close(fd);
  }
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"connection_loops\":4}"), std::string::npos) << log.substr(0, 600);
  EXPECT_NE(log.find("\"event\":\"shutdown_complete\",\"exit_code\":0"), std::string::npos);
  // Each bulk write's line comes before the checkpoint.
  size_t bulk_lines = 0;
  for (size_t at = log.find("\"path\":\"/v1/nodes/bulk\""); at != std::string::npos;
       at = log.find("\"path\":\"/v1/nodes/bulk\"", at + 1)) {
    EXPECT_LT(at, log.find("\"event\":\"shutdown_checkpoint\"")) << log;
    ++bulk_lines;
  }
  EXPECT_EQ(bulk_lines, static_cast<size_t>(kWrites));
}

TEST(ServerRequestText, UnterminatedHeaderBlockIsMalformed) {
  TempDir dir;
  ServerProcess server(dir, {});
  ASSERT_TRUE(server.running());
  const int fd = Connect(server.port());
  SendAll(fd, "GET /v1/metrics HTTP/1.1\r\nX-A: b");
  ::shutdown(fd, SHUT_WR);
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Body(answer), "{\"error\":\"malformed_request_line\"}");
}

TEST(ServerRequestText, TheProxysOwnForwardedForLineChoosesTheBucket) {
  TempDir dir;
  ServerProcess server(dir, {"--trust-proxy", "--behind-tls-proxy", "--rate-limit-rps", "0.001",
                             "--rate-limit-burst", "1"});
  ASSERT_TRUE(server.running());
  // The client sends a line of its own; the proxy adds its line after it.
  auto request = [](const std::string& forged) {
    return "GET /v1/metrics HTTP/1.1\r\nX-Forwarded-For: " + forged + "\r\nX-Forwarded-For: 192.0.2.9\r\n\r\n";
  };
  EXPECT_EQ(StatusLine(Exchange(server.port(), request("10.0.0.1"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Exchange(server.port(), request("10.0.0.2"))), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"client_ip\":\"192.0.2.9\""), std::string::npos);
  EXPECT_EQ(log.find("\"client_ip\":\"10.0.0"), std::string::npos);
}

TEST(ServerRequestText, MetricsCountTheirOwnRequestBytes) {
  TempDir dir;
  // The readiness wait of the test harness sends health probes first; a
  // fresh count starts from whatever they added.
  ServerProcess server(dir, {});
  ASSERT_TRUE(server.running());
  const std::string first = Body(Exchange(server.port(), "GET /v1/metrics HTTP/1.1\r\n\r\n"));
  const std::string request = "GET /v1/metrics HTTP/1.1\r\nX-Pad: abcdefghij\r\n\r\n";
  const std::string second = Body(Exchange(server.port(), request));
  EXPECT_EQ(MetricField(second, "request_bytes") - MetricField(first, "request_bytes"), request.size())
      << first << "\n" << second;
}

}  // namespace
}  // namespace velora
