// Hostile or broken bodies sent to the real server: each gets a clear
// answer, nothing of a refused write is stored, and every answer that
// carries stored text stays valid UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server_instance.h"
#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::HttpReply;
using test_support::ServerInstance;
using test_support::TempDir;

class ServerBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start(dir_)); }
  std::string NodeCount() {
    const std::string body = server_.Get("/v1/metrics").body;
    const size_t at = body.find("\"node_count\":");
    return at == std::string::npos ? "" : body.substr(at, body.find(',', at) - at);
  }

  TempDir dir_;
  ServerInstance server_;
};

TEST_F(ServerBadInputTest, BodiesAndKeysThatAreNotUtf8AreRefusedWhole) {
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"anchor\"}").status, 201);
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"other\"}").status, 201);
  struct Case {
    const char* target;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/nodes", "{\"text\":\"bad \xff\xfe byte\"}"},
      {"/v1/nodes", "{\"text\":\"ok\",\"service\":\"\xc3\"}"},          // cut sequence at the end of a value
      {"/v1/facts", "{\"text\":\"overlong \xc0\xaf slash\"}"},
      {"/v1/nodes", "{\"text\":\"surrogate \xed\xa0\x80 half\"}"},
      {"/v1/nodes", "{\"text\":\"beyond \xf4\x90\x80\x80 range\"}"},
      {"/v1/nodes/bulk", "{\"count\":3,\"prefix\":\"\x80\"}"},
      {"/v1/edges", "{\"from\":0,\"to\":1,\"evidence_ref\":\"\xfe\"}"},
      {"/v1/search/hybrid", "{\"query\":\"\xff\"}"},
  };
  const std::string before = NodeCount();
  for (const Case& c : cases) {
    const HttpReply reply = server_.Post(c.target, c.body);
    EXPECT_EQ(reply.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(reply.body, "{\"error\":\"invalid_utf8_body\"}") << c.target;
  }
  const HttpReply keyed = server_.Post("/v1/nodes", "{\"text\":\"keyed\"}", {"Idempotency-Key: k\xff\xfe"});
  EXPECT_EQ(keyed.status, 400);
  EXPECT_EQ(keyed.body, "{\"error\":\"invalid_idempotency_key\"}");
  EXPECT_EQ(NodeCount(), before);
  EXPECT_NE(server_.Get("/v1/metrics").body.find("\"edge_count\":0,"), std::string::npos);
}

TEST_F(ServerBadInputTest, MultiByteTextIsStoredAndReadBackUnchanged) {
  const std::vector<std::string> texts = {"caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80 smile",
                                          "\xef\xbf\xbf edge"};
  for (size_t i = 0; i < texts.size(); ++i) {
    const HttpReply write = server_.Post("/v1/nodes", "{\"text\":\"" + texts[i] + "\"}");
    ASSERT_EQ(write.status, 201) << write.body;
    const HttpReply read = server_.Get("/v1/nodes/" + std::to_string(i));
    EXPECT_EQ(read.status, 200);
    EXPECT_NE(read.body.find("\"content\":\"" + texts[i] + "\""), std::string::npos) << read.body;
  }
}

// The access log is one JSON object per line, so request text that is not
// UTF-8 is logged with U+FFFD in place of each stray byte.
TEST(ServerLogTest, RequestTextThatIsNotUtf8IsLoggedAsUtf8) {
  TempDir dir;
  test_support::ServerProcess server(dir, {"--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running()) << server.Log();
  const std::string requests[] = {"GET /v1/nodes/\xff\xfe HTTP/1.1\r\n\r\n", "G\xc0T /v1/health HTTP/1.1\r\n\r\n"};
  for (const std::string& request : requests) {
    EXPECT_FALSE(test_support::Exchange(server.port(), request).empty());
  }
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"path\":\"/v1/nodes/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"method\":\"G\xEF\xBF\xBDT\""), std::string::npos) << log;
  for (const char stray : {'\xff', '\xfe', '\xc0'}) EXPECT_EQ(log.find(stray), std::string::npos);
}

}  // namespace
}  // namespace velora
