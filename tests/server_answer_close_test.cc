// Every answer of the real veloradb_server ends with an orderly close: bytes
// the client sent beyond its request (a trailing CRLF after the body, a
// pipelined request) must not turn the close into a reset that cuts off a
// large answer still on its way.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::AnswerHeader;
using test_support::Body;
using test_support::Connect;
using test_support::EscapedControlBytes;
using test_support::Exchange;
using test_support::SendAll;
using test_support::ServerProcess;
using test_support::StatusLine;
using test_support::TempDir;

// A whole answer read until the server's end, with how the read ended.
struct Received {
  std::string bytes;
  int error = 0;  // 0: an orderly end of stream
};

// Sends `request`, waits for the answer's first bytes, sends `trailing`
// (which the server never reads as a request), then reads to the end.
Received ExchangeWithTrailingBytes(int port, const std::string& request, const std::string& trailing) {
  Received out;
  const int fd = Connect(port, 10);
  if (fd < 0) return out;
  SendAll(fd, request);
  char buffer[65536];
  bool sent_trailing = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.error = n < 0 ? errno : 0;
      break;
    }
    out.bytes.append(buffer, static_cast<size_t>(n));
    if (!sent_trailing) {
      // The server has read the request and is answering: these bytes stay
      // unread in its socket.
      SendAll(fd, trailing);
      sent_trailing = true;
    }
  }
  ::close(fd);
  return out;
}

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ServerAnswerClose, LargeAnswerArrivesWholeDespiteUnreadClientBytes) {
  TempDir dir;
  ServerProcess server(dir, {"--rate-limit-rps", "0", "--socket-timeout-seconds", "10"});
  ASSERT_TRUE(server.running());
  // A node whose text comes back as some 3.6 MB: each control byte is sent
  // escaped and answered escaped.
  const std::string text = EscapedControlBytes(600000);
  const std::string stored = Exchange(server.port(), Post("/v1/nodes", "{\"text\":\"" + text + "\"}"));
  ASSERT_EQ(StatusLine(stored), "HTTP/1.1 201 Created") << Body(stored).substr(0, 200);

  const struct {
    const char* name;
    std::string request;
    std::string trailing;
  } cases[] = {
      {"search answer, CRLF after the body", Post("/v1/search/hybrid", "{\"query\":\"x\",\"top_k\":3}"), "\r\n"},
      {"node answer, pipelined request", "GET /v1/nodes/0 HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Received answer = ExchangeWithTrailingBytes(server.port(), c.request, c.trailing);
    ASSERT_EQ(StatusLine(answer.bytes), "HTTP/1.1 200 OK") << c.name;
    const size_t declared = std::stoull(AnswerHeader(answer.bytes, "Content-Length"));
    EXPECT_GT(declared, 3000000u) << c.name;
    EXPECT_EQ(Body(answer.bytes).size(), declared) << c.name << ": the answer was cut off";
    EXPECT_EQ(answer.error, 0) << c.name << ": " << std::strerror(answer.error);
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velora
