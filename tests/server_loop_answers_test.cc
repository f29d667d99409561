// The answers the real veloradb_server's connection loop gives itself (503
// for a full queue or a spent memory budget, 408 for a request whose time
// ran out) count in the status counters and have their access-log lines,
// like the answers of the workers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::Body;
using test_support::Connect;
using test_support::Exchange;
using test_support::MetricField;
using test_support::ReadAll;
using test_support::SendAll;
using test_support::ServerProcess;
using test_support::StatusLine;
using test_support::TempDir;
using test_support::UnreadBytesAt;

// Access-log lines of the log that carry `status` and `fragment`.
int AccessLines(const std::string& log, int status, const std::string& fragment) {
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.find("\"event\":\"http_request\"") != std::string::npos &&
        line.find("\"status\":" + std::to_string(status) + ",") != std::string::npos &&
        line.find(fragment) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST(ServerLoopAnswers, RefusalsAndTimeOutsAreCountedAndLogged) {
  TempDir dir;
  // One worker and one queue slot: most of a burst of checkpoints is
  // refused by the loop. A budget of one request of the largest size.
  ServerProcess server(dir, {"--workers", "1", "--queue-capacity", "1", "--rate-limit-rps", "0",
                             "--socket-timeout-seconds", "3", "--max-request-bytes", "65536",
                             "--max-request-memory-bytes", "65536"});
  ASSERT_TRUE(server.running());
  const int idle = Connect(server.port());
  ASSERT_GE(idle, 0);

  std::vector<int> fds;
  for (int i = 0; i < 24; ++i) {
    fds.push_back(Connect(server.port()));
    ASSERT_GE(fds.back(), 0);
    SendAll(fds.back(), "POST /v1/admin/compact HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int queue_full = 0;
  for (const int fd : fds) {
    const std::string answer = ReadAll(fd);
    ::close(fd);
    if (StatusLine(answer) == "HTTP/1.1 503 Service Unavailable") ++queue_full;
  }
  EXPECT_GE(queue_full, 1);

  // An unfinished body holds most of the budget; the next request past it
  // is refused before it is read.
  const int holder = Connect(server.port());
  SendAll(holder, "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n" +
                      std::string(50000, ' '));
  for (int i = 0; i < 100 && UnreadBytesAt(server.port()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string body = "{\"text\":\"" + std::string(30000, 'a') + "\"}";
  const std::string over = Exchange(server.port(),
                                    "POST /v1/edges HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(Body(over), "{\"error\":\"server_overloaded\"}");
  // Both the holder and the idle connection run out of time.
  EXPECT_EQ(StatusLine(ReadAll(holder)), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(StatusLine(ReadAll(idle)), "HTTP/1.1 408 Request Timeout");
  ::close(holder);
  ::close(idle);

  const std::string metrics = Body(Exchange(server.port(), "GET /v1/metrics HTTP/1.1\r\n\r\n"));
  const uint64_t refused = static_cast<uint64_t>(queue_full) + 1;
  EXPECT_EQ(MetricField(metrics, "status_5xx"), refused) << metrics;
  EXPECT_EQ(MetricField(metrics, "status_4xx"), 2u) << metrics;
  EXPECT_EQ(MetricField(metrics, "errors"), refused + 2) << metrics;
  EXPECT_EQ(MetricField(metrics, "queue_rejected"), refused) << metrics;
  EXPECT_EQ(server.Stop(), 0);

  const std::string log = server.Log();
  EXPECT_EQ(AccessLines(log, 503, "\"method\":\"POST\",\"path\":\"/v1/admin/compact\""), queue_full) << log;
  EXPECT_EQ(AccessLines(log, 503, "\"method\":\"POST\",\"path\":\"/v1/edges\""), 1) << log;
  EXPECT_EQ(AccessLines(log, 408, "\"path\":\"/v1/nodes\""), 1) << log;
  EXPECT_EQ(AccessLines(log, 408, "\"method\":\"\""), 1) << log;
}

}  // namespace
}  // namespace velora
