// Writes over HTTP survive the server's end: clients post nodes, bulk
// batches and edges while the real server is killed (SIGKILL) or stopped
// (SIGTERM); after a restart on the same directory every write answered 201
// must be there and the database must open and validate.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::ServerProcess;
using test_support::TempDir;

constexpr int kWriters = 4;
constexpr int kMaxRequestsPerWriter = 400;

struct Reply {
  int status = 0;
  std::string body;
};

Reply Send(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  const std::string answer = test_support::Exchange(port, request);
  Reply reply;
  const std::string line = test_support::StatusLine(answer);
  if (line.compare(0, 9, "HTTP/1.1 ") == 0 && line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
  reply.body = test_support::Body(answer);
  return reply;
}

// The unsigned number after "key": in a compact JSON answer, or -1.
int64_t Field(const std::string& body, const std::string& key) {
  const size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(body.substr(at + key.size() + 3));
}

// Every write the server acknowledged with 201.
struct Acknowledged {
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::string>> nodes;  // id, content
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> edges;  // id, (from, to)
  size_t total() {
    std::lock_guard<std::mutex> lock(mu);
    return nodes.size() + edges.size();
  }
};

// One writer: single nodes, bulk batches and edges between its own nodes
// (the first writer also checkpoints now and then),
// until `stop` or the first request that gets no answer (the server is gone).
void Writer(int port, int writer, int round, std::atomic<bool>* stop, Acknowledged* acked) {
  std::vector<uint32_t> mine;
  for (int i = 0; i < kMaxRequestsPerWriter && !stop->load(); ++i) {
    const std::string tag = "r" + std::to_string(round) + "w" + std::to_string(writer) + "i" + std::to_string(i);
    Reply reply;
    if (writer == 0 && i % 5 == 4) {
      // Checkpoints among the writes, so kills also land inside one.
      reply = Send(port, "POST", "/v1/admin/checkpoint", "{}");
      if (reply.status == 200) continue;
    } else if (i % 3 == 0 || mine.size() < 2) {
      const std::string text = "node " + tag;
      reply = Send(port, "POST", "/v1/nodes", "{\"text\":\"" + text + "\",\"service\":\"crash\"}");
      if (reply.status == 201) {
        const uint32_t id = static_cast<uint32_t>(Field(reply.body, "id"));
        mine.push_back(id);
        std::lock_guard<std::mutex> lock(acked->mu);
        acked->nodes.emplace_back(id, text);
      }
    } else if (i % 3 == 1) {
      const std::string prefix = "bulk " + tag;
      reply = Send(port, "POST", "/v1/nodes/bulk", "{\"count\":25,\"prefix\":\"" + prefix + "\"}");
      if (reply.status == 201) {
        const uint32_t first = static_cast<uint32_t>(Field(reply.body, "first_id"));
        const uint32_t last = static_cast<uint32_t>(Field(reply.body, "last_id"));
        std::lock_guard<std::mutex> lock(acked->mu);
        for (uint32_t id = first; id <= last; ++id) {
          acked->nodes.emplace_back(id, prefix + " " + std::to_string(id - first));
        }
      }
    } else {
      const uint32_t from = mine[static_cast<size_t>(i) % mine.size()];
      const uint32_t to = mine[(static_cast<size_t>(i) + 1) % mine.size()];
      reply = Send(port, "POST", "/v1/edges",
                   "{\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) + ",\"confidence\":0.7}");
      if (reply.status == 201) {
        const uint32_t id = static_cast<uint32_t>(Field(reply.body, "id"));
        std::lock_guard<std::mutex> lock(acked->mu);
        acked->edges.push_back({id, {from, to}});
      }
    }
    if (reply.status == 0) return;
    // Anything but a success or an answer from a stopping server is a fault.
    EXPECT_TRUE(reply.status == 201 || reply.status == 503) << reply.status << " " << reply.body;
  }
}

// Runs the writers against `server`, ends it with `end` once at least
// `wanted` writes were acknowledged (waiting at most ~20 s), and joins them.
void LoadAndEnd(ServerProcess& server, int round, size_t wanted, Acknowledged* acked,
                const std::function<void()>& end) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  const size_t before = acked->total();
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(Writer, server.port(), w, round, &stop, acked);
  for (int i = 0; i < 2000 && acked->total() < before + wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  end();
  stop = true;
  for (std::thread& t : writers) t.join();
}

// Every acknowledged node reads back over HTTP with its content.
void ExpectNodesServed(const ServerProcess& server, Acknowledged& acked) {
  for (const auto& [id, content] : acked.nodes) {
    const Reply reply = Send(server.port(), "GET", "/v1/nodes/" + std::to_string(id));
    ASSERT_EQ(reply.status, 200) << "node " << id << " lost: " << reply.body;
    EXPECT_NE(reply.body.find("\"content\":\"" + content + "\""), std::string::npos) << reply.body;
  }
}

// The stopped server's directory opens, validates and holds every edge.
void ExpectDatabaseWhole(const TempDir& dir, Acknowledged& acked) {
  VeloraDB db;
  DBOptions options;
  options.dimension = 8;
  ASSERT_TRUE(db.open(dir / "db", options).ok());
  std::string report;
  EXPECT_TRUE(db.validate(&report).ok()) << report;
  for (const auto& [id, ends] : acked.edges) {
    const std::optional<Edge> edge = db.get_edge(id);
    ASSERT_TRUE(edge.has_value()) << "edge " << id << " lost";
    EXPECT_EQ(edge->from, ends.first);
    EXPECT_EQ(edge->to, ends.second);
  }
  EXPECT_GE(db.node_count(), acked.nodes.size());
}

// Plain, and with the log checkpointed and truncated every few writes, so
// that kills also land in the middle of a rotation.
class ServerKillTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServerKillTest, KilledDuringWritesKeepsEveryAcknowledgedWrite) {
  std::vector<std::string> options = {"--rate-limit-rps", "0"};
  options.insert(options.end(), GetParam().begin(), GetParam().end());
  TempDir dir;
  Acknowledged acked;
  for (int round = 0; round < 3; ++round) {
    ServerProcess server(dir, options);
    ASSERT_TRUE(server.running()) << server.Log();
    // Every earlier round's writes are still there after the kill.
    ExpectNodesServed(server, acked);
    LoadAndEnd(server, round, 60, &acked, [&] { server.Kill(); });
  }
  ASSERT_GT(acked.nodes.size(), 0u);
  ServerProcess server(dir, options);
  ASSERT_TRUE(server.running()) << server.Log();
  ExpectNodesServed(server, acked);
  ASSERT_EQ(server.Stop(), 0) << server.Log();
  ExpectDatabaseWhole(dir, acked);
}

INSTANTIATE_TEST_SUITE_P(LogModes, ServerKillTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--wal-rotate-bytes", "16384"}));

// With and without the checkpoint at shutdown: without it the restart
// replays the log.
class ServerTerminateTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServerTerminateTest, TerminatedDuringWritesDrainsAndExitsCleanly) {
  std::vector<std::string> options = {"--rate-limit-rps", "0"};
  options.insert(options.end(), GetParam().begin(), GetParam().end());
  TempDir dir;
  Acknowledged acked;
  int code = -1;
  {
    ServerProcess server(dir, options);
    ASSERT_TRUE(server.running()) << server.Log();
    LoadAndEnd(server, 0, 60, &acked, [&] { code = server.Stop(); });
    EXPECT_NE(server.Log().find("\"shutdown_complete\""), std::string::npos) << server.Log();
  }
  EXPECT_EQ(code, 0);
  ExpectDatabaseWhole(dir, acked);
  ServerProcess server(dir, {"--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running()) << server.Log();
  ExpectNodesServed(server, acked);
}

INSTANTIATE_TEST_SUITE_P(ShutdownModes, ServerTerminateTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--no-shutdown-checkpoint"}));

}  // namespace
}  // namespace velora
