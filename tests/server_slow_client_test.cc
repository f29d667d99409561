// Clients that send slowly must not hold a worker for ever: the receive
// time-out bounds the whole request, so a peer that drips a byte now and
// then is answered 408 once the time-out has passed, and the single worker
// is free again for everyone else.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::ServerProcess;
using test_support::TempDir;

// What the server has sent so far, without waiting.
std::string Pending(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(ServerSlowClientTest, DrippingClientIsAnsweredWithinTheTimeOut) {
  struct Case {
    const char* name;
    std::string prefix;  // sent at once
    char drip;           // then this byte, one at a time
  };
  const Case cases[] = {
      {"header", "GET /v1/health HTTP/1.1\r\nX-Slow: ", 'a'},
      {"body", "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
               "{\"text\":\"",
       'b'},
  };
  TempDir dir;
  ServerProcess server(dir, {"--socket-timeout-seconds", "1", "--workers", "1", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running()) << server.Log();
  for (const Case& c : cases) {
    const int fd = test_support::Connect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_support::SendAll(fd, c.prefix));
    // A byte every 100 ms for at most 8 s: each read alone is well within
    // the 1 s time-out, the request as a whole is not.
    std::string answer;
    for (int i = 0; i < 80 && answer.empty(); ++i) {
      test_support::SendAll(fd, std::string(1, c.drip));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      answer = Pending(fd);
    }
    ::close(fd);
    EXPECT_EQ(test_support::StatusLine(answer), "HTTP/1.1 408 Request Timeout") << c.name;
    EXPECT_EQ(test_support::Body(answer), "{\"error\":\"request_timeout\"}") << c.name;
  }
  // The one worker serves again, and the dripped body stored nothing.
  const std::string metrics = test_support::Exchange(server.port(), "GET /v1/metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(test_support::Body(metrics).find("\"node_count\":0"), std::string::npos) << metrics;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velora
