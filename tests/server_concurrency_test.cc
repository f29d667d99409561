// Many clients at once against the real server: parallel writers and
// readers get only success answers, the counters agree with what was
// acknowledged, one idempotency key writes one node however many clients
// race with it, and a writer keeps its pace beside clients looping on searches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_instance.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::HttpReply;
using test_support::ServerInstance;
using test_support::TempDir;

constexpr int kWriters = 8;
constexpr int kReaders = 4;
constexpr int kRequestsPerClient = 40;

// The unsigned number after "key": in a compact JSON answer, or -1.
int64_t Field(const std::string& body, const std::string& key) {
  const size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(body.substr(at + key.size() + 3));
}

// With one connection loop and with several, whose connections the kernel
// spreads among them.
class ServerConcurrencyLoopsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerConcurrencyLoopsTest, ParallelWritersAndReadersKeepCountersConsistent) {
  TempDir dir;
  ServerInstance server;
  ASSERT_TRUE(server.Start(dir, {"--workers", "6", "--connection-loops", GetParam()}));
  ASSERT_EQ(server.Post("/v1/nodes", "{\"text\":\"seed\"}").status, 201);
  std::atomic<int64_t> nodes{1};
  std::atomic<int64_t> edges{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      for (int i = 0; i < kRequestsPerClient; ++i) {
        HttpReply reply;
        if (i % 4 == 3) {
          reply = server.Post("/v1/edges", "{\"from\":0,\"to\":" + std::to_string(w) + "}");
          if (reply.status == 201) ++edges;
        } else if (i % 4 == 2) {
          reply = server.Post("/v1/nodes/bulk", "{\"count\":10,\"prefix\":\"w" + std::to_string(w) + "\"}");
          if (reply.status == 201) nodes += Field(reply.body, "inserted");
        } else {
          reply = server.Post("/v1/nodes", "{\"text\":\"w" + std::to_string(w) + " n" + std::to_string(i) + "\"}");
          if (reply.status == 201) ++nodes;
        }
        if (reply.status != 201) ++unexpected;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    clients.emplace_back([&, r] {
      for (int i = 0; i < kRequestsPerClient; ++i) {
        HttpReply reply;
        if (i % 3 == 0) {
          reply = server.Get("/v1/nodes/0");
        } else if (i % 3 == 1) {
          reply = server.Post("/v1/search/hybrid", "{\"query\":\"w" + std::to_string(r) + " n1\",\"top_k\":20}");
        } else {
          reply = server.Get("/v1/metrics");
        }
        if (reply.status != 200) ++unexpected;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(unexpected.load(), 0);

  // A finished connection is counted just after it is closed, so wait
  // (bounded) until only the metrics request itself is active.
  std::string metrics;
  for (int i = 0; i < 200; ++i) {
    metrics = server.Get("/v1/metrics").body;
    if (Field(metrics, "active") == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Field(metrics, "active"), 1) << metrics;
  EXPECT_EQ(Field(metrics, "requests"), Field(metrics, "completed") + 1) << metrics;
  EXPECT_EQ(Field(metrics, "node_count"), nodes.load()) << metrics;
  EXPECT_EQ(Field(metrics, "node_inserts"), nodes.load()) << metrics;
  EXPECT_EQ(Field(metrics, "edge_count"), edges.load()) << metrics;
  EXPECT_EQ(Field(metrics, "edge_inserts"), edges.load()) << metrics;
  EXPECT_EQ(Field(metrics, "status_5xx"), 0) << metrics;
  EXPECT_EQ(Field(metrics, "queue_depth"), 0) << metrics;
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, ServerConcurrencyLoopsTest, ::testing::Values("1", "4"));

TEST(ServerConcurrencyTest, RacingClientsWithOneIdempotencyKeyWriteOneNode) {
  TempDir dir;
  ServerInstance server;
  ASSERT_TRUE(server.Start(dir, {"--workers", "8"}));
  constexpr int kClients = 16;
  std::atomic<int> created{0};
  std::atomic<int> replayed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      const HttpReply reply = server.Post("/v1/nodes", "{\"text\":\"once only\"}", {"Idempotency-Key: race-1"});
      if (reply.status == 201) ++created;
      if (reply.status == 200 && reply.body == "{\"id\":0,\"idempotent_replay\":true}") ++replayed;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(replayed.load(), kClients - 1);
  EXPECT_EQ(Field(server.Get("/v1/metrics").body, "node_count"), 1);
}

// Six clients whose hybrid searches always overlap must not keep the one
// writing client out.
TEST(ServerConcurrencyTest, WriterProgressesBesideClientsLoopingOnHybridSearch) {
  TempDir dir;
  ServerInstance server;
  // A wide vector makes each flat search long beside the HTTP work around
  // it, so that the six clients' searches always overlap.
  ASSERT_TRUE(server.Start(dir, {"--workers", "8"}, 512));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(server.Post("/v1/nodes/bulk", "{\"count\":4000,\"prefix\":\"seed\"}").status, 201);
  }

  constexpr int kSearchers = 6;
  constexpr int kWrites = 100;
  // Only so that a starved writer fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::atomic<int>> searches(kSearchers);
  std::vector<std::thread> clients;
  for (int c = 0; c < kSearchers; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        const HttpReply reply = server.Post(
            "/v1/search/hybrid", "{\"query\":\"seed " + std::to_string(i * kSearchers + c) + "\",\"top_k\":20}");
        if (reply.status != 200) ++unexpected;
        ++searches[c];
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < kWrites && !stop; ++i) {
      if (server.Post("/v1/nodes", "{\"text\":\"write " + std::to_string(i) + "\"}").status != 201) ++unexpected;
      ++written;
    }
  });
  while (written < kWrites && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int completed = written.load();
  stop = true;
  for (std::thread& t : clients) t.join();
  writer.join();

  EXPECT_EQ(completed, kWrites);
  EXPECT_EQ(unexpected.load(), 0);
  for (int c = 0; c < kSearchers; ++c) EXPECT_GT(searches[c].load(), 0) << "client " << c;
  EXPECT_EQ(Field(server.Get("/v1/metrics").body, "node_count"), 20000 + kWrites);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velora
