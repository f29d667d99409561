// The server on a full disk (its database on a 400 KB tmpfs): writes answer
// 507 insufficient_storage with the store's reason, reads go on, a restart
// while the disk is full starts and serves, and once there is room again
// writes succeed without a restart.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/platform_posix.h"
#include "tests/server_instance.h"
#include "tests/small_filesystem.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::FillUp;
using test_support::HttpReply;
using test_support::ServerInstance;
using test_support::SmallFilesystem;
using test_support::TempDir;
using test_support::WriteFile;

void ExpectInsufficientStorage(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 507) << reply.body;
  const std::string head = "{\"error\":\"insufficient_storage\",\"detail\":\"";
  EXPECT_EQ(reply.body.rfind(head, 0), 0u) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(": " + platform::error_text(ENOSPC) + "\"}")) << reply.body;
}

// Each write is larger than a page, so it never fits in the slack at the end
// of the log's last page.
std::string NodeBody(int i) { return "{\"text\":\"node " + std::to_string(i) + " " + std::string(5000, 'x') + "\"}"; }

TEST(ServerFullDiskTest, WritesAnswer507ReadsGoOnAndRoomAgainNeedsNoRestart) {
  std::string refusal;
  const std::unique_ptr<SmallFilesystem> small = SmallFilesystem::Either("400k", &refusal);
  if (!small) GTEST_SKIP() << "the kernel refuses a small file system here: " << refusal;
  TempDir dir;
  // The server opens <dir>/db: here, the small file system.
  fs::create_directory_symlink(small->root(), dir / "db");
  // Room to give back later: enough for the shutdown checkpoint, which writes
  // a new data file beside the log.
  WriteFile(small->root() / "filler", std::string(240 * 1024, 'f'));

  ServerInstance server;
  ASSERT_TRUE(server.Start(dir));
  std::vector<int> written;
  HttpReply reply;
  for (int i = 0; i < 1000; ++i) {
    reply = server.Post("/v1/nodes", NodeBody(i));
    if (reply.status != 201) break;
    written.push_back(i);
  }
  ASSERT_GT(written.size(), 10u);
  ExpectInsufficientStorage(reply);
  FillUp(small->root() / "topoff");
  ExpectInsufficientStorage(server.Post("/v1/nodes/bulk", "{\"count\":3,\"prefix\":\"" + std::string(4000, 'b') + "\"}"));
  ExpectInsufficientStorage(server.Post("/v1/facts", NodeBody(-3)));
  EXPECT_EQ(server.Get("/v1/nodes/0").status, 200);
  server.Stop();

  // A restart while the disk is still full starts and serves reads.
  FillUp(small->root() / "topoff");
  ServerInstance restarted;
  ASSERT_TRUE(restarted.Start(dir));
  for (int id : {0, static_cast<int>(written.size()) - 1}) {
    const HttpReply read = restarted.Get("/v1/nodes/" + std::to_string(id));
    EXPECT_EQ(read.status, 200);
    EXPECT_NE(read.body.find("node " + std::to_string(written[static_cast<size_t>(id)]) + " "), std::string::npos);
  }
  ExpectInsufficientStorage(restarted.Post("/v1/nodes", NodeBody(-1)));

  // Room again: the same process writes.
  fs::remove(small->root() / "topoff");
  fs::remove(small->root() / "filler");
  const HttpReply after = restarted.Post("/v1/nodes", NodeBody(-2));
  EXPECT_EQ(after.status, 201) << after.body;
  EXPECT_EQ(restarted.Get("/v1/nodes/" + std::to_string(written.size())).status, 200);
  EXPECT_EQ(restarted.Stop(), 0);
}

}  // namespace
}  // namespace velora
