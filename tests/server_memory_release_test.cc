// The server hands the heap memory of large requests back to the system:
// after concurrent bulk writes of large texts its resident size falls back
// near that of a fresh server on the same database, instead of staying at
// the requests' peak in the allocator's free lists.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/sanitizer.h"
#include "tests/server_instance.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::ResidentKib;
using test_support::ServerInstance;
using test_support::TempDir;

constexpr int kClients = 2;
constexpr int kNodesPerRequest = 5000;

TEST(ServerMemoryReleaseTest, ResidentSizeFallsBackAfterLargeBulkWrites) {
#ifdef VELORADB_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  TempDir dir;
  ServerInstance server;
  ASSERT_TRUE(server.Start(dir, {"--max-bulk-nodes", std::to_string(kNodesPerRequest)}));
  ASSERT_GT(ResidentKib(server.pid()), 0u) << "no /proc";
  // About 4 KB a text: each request builds some 20 MB of nodes, vectors and
  // log frames that are all dropped when it ends.
  const std::string body =
      "{\"count\":" + std::to_string(kNodesPerRequest) + ",\"prefix\":\"" + std::string(4000, 'x') + "\"}";
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] { statuses[c] = server.Post("/v1/nodes/bulk", body).status; });
  }
  for (std::thread& t : clients) t.join();
  for (int status : statuses) ASSERT_EQ(status, 201);

  // The release follows the answer: give it a moment.
  uint64_t after_requests = 0;
  for (int i = 0; i < 40; ++i) {
    after_requests = ResidentKib(server.pid());
    if (after_requests < 60 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(server.Stop(), 0);

  ServerInstance fresh;
  ASSERT_TRUE(fresh.Start(dir, {"--max-bulk-nodes", std::to_string(kNodesPerRequest)}));
  const uint64_t fresh_open = ResidentKib(fresh.pid());
  ASSERT_GT(fresh_open, 0u);
  // Generous: about 1.1x is usual, the memory kept without the release ~2.7x.
  EXPECT_LT(after_requests, 2 * fresh_open) << "after requests " << after_requests << " KiB, fresh open "
                                            << fresh_open << " KiB";
}

}  // namespace
}  // namespace velora
