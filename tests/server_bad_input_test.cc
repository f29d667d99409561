// Hostile or broken bodies sent to the real server: each gets a clear
// answer, nothing of a refused write is stored, and every answer that
// carries stored text stays valid UTF-8.
#include <gtest/gtest.h>
#include <iconv.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/request_fields.h"
#include "server/text_embedding.h"
#include "storage/db.h"
#include "tests/server_instance.h"
#include "tests/server_process.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

using test_support::HttpReply;
using test_support::ServerInstance;
using test_support::TempDir;

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and
// server, and node ids begin at 0 again. Members are destroyed in reverse order of declaration:
// keep dir_ first so that it outlives the server using it.
class ServerBadInputTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.Start(dir_)); }
  // Returns the field as text, key included and up to the next comma, for example
  // `"node_count":2`. The tests only compare two such slices for equality, so the number is not
  // parsed. The result is empty when the key is absent.
  std::string NodeCount() {
    const std::string body = server_.Get("/v1/metrics").body;
    const size_t at = body.find("\"node_count\":");
    return at == std::string::npos ? "" : body.substr(at, body.find(',', at) - at);
  }

  TempDir dir_;
  ServerInstance server_;
};

TEST_F(ServerBadInputTest, BodiesAndKeysThatAreNotUtf8AreRefusedWhole) {
  // Two nodes, ids 0 and 1, must exist so that the edge body below names real endpoints and can be
  // refused only for its bad byte.
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"anchor\"}").status, 201);
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"other\"}").status, 201);
  struct Case {
    const char* target;
    std::string body;
  };
  // The bodies cover the separate ways to break UTF-8: bytes that never occur in it (FF, FE), a
  // lead byte without its continuation, an overlong form of "/" (C0 AF), the surrogate U+D800 (ED
  // A0 80), a value one past U+10FFFF (F4 90 80 80) and a lone continuation byte. A hex escape in
  // C++ runs on over following hex digits, so each one must be followed by some other character.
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
  // The body is valid here and only the header holds bad bytes, so the key needs a check of its
  // own, with its own error.
  const HttpReply keyed = server_.Post("/v1/nodes", "{\"text\":\"keyed\"}", {"Idempotency-Key: k\xff\xfe"});
  EXPECT_EQ(keyed.status, 400);
  EXPECT_EQ(keyed.body, "{\"error\":\"invalid_idempotency_key\"}");
  EXPECT_EQ(NodeCount(), before);
  // The comma is part of the searched text, so the match covers the whole field and the count is
  // exactly zero.
  EXPECT_NE(server_.Get("/v1/metrics").body.find("\"edge_count\":0,"), std::string::npos);
}

TEST_F(ServerBadInputTest, MultiByteTextIsStoredAndReadBackUnchanged) {
  // Sequences of two, three and four bytes, then U+FFFF (EF BF BF), the highest code point that
  // three bytes can hold.
  const std::vector<std::string> texts = {"caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80 smile",
                                          "\xef\xbf\xbf edge"};
  for (size_t i = 0; i < texts.size(); ++i) {
    const HttpReply write = server_.Post("/v1/nodes", "{\"text\":\"" + texts[i] + "\"}");
    ASSERT_EQ(write.status, 201) << write.body;
    // The loop index doubles as the node id: the database starts empty, and each accepted write
    // takes the next id from 0.
    const HttpReply read = server_.Get("/v1/nodes/" + std::to_string(i));
    EXPECT_EQ(read.status, 200);
    EXPECT_NE(read.body.find("\"content\":\"" + texts[i] + "\""), std::string::npos) << read.body;
  }
}

// A lenient route takes only one well-formed JSON object, and a value of the
// wrong kind for its key is unreadable: no body below writes anything.
TEST_F(ServerBadInputTest, MalformedLenientBodiesWriteNothing) {
  // With nodes 0 and 1 in place, the edge bodies further down cannot fail merely because a node is
  // missing.
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"anchor\"}").status, 201);
  ASSERT_EQ(server_.Post("/v1/nodes", "{\"text\":\"other\"}").status, 201);
  const char* const routes[] = {"/v1/nodes",          "/v1/facts",           "/v1/nodes/bulk",
                                "/v1/edges",          "/v1/edges/provenance", "/v1/retrieve/bundle",
                                "/v1/retrieve/explain", "/v1/retrieve/temporal", "/v1/search/hybrid",
                                "/v1/reason/dialectic", "/v1/reason/runtime",  "/v1/admin/backup"};
  struct Malformed {
    std::string body;
    std::string detail;  // the strict parser's message
  };
  // The offsets count bytes from 0 and point at where parsing stopped. `{"from":01}` stops at byte
  // 9, because a leading 0 is already a complete number and the 1 after it is unexpected. For the
  // repeated key the offset is 22, the closing brace, so the duplicate is reported only after its
  // value has been read.
  const Malformed malformed[] = {
      {"", "unexpected end of JSON at byte 0"},
      {"{\"text\":\"abc", "unterminated JSON string at byte 12"},
      {"{\"count\":5", "expected ',' or '}' in object at byte 10"},
      {"[]", "request body must be a JSON object"},
      {"\"text\"", "request body must be a JSON object"},
      {"{\"a\":1} {\"b\":2}", "unexpected trailing JSON data at byte 8"},
      {"{\"a\":1,}", "expected JSON string at byte 7"},
      {"{\"from\":01}", "expected ',' or '}' in object at byte 9"},
      {"{\"count\":1e}", "invalid JSON exponent at byte 11"},
      {"{\"text\":\"a\",\"text\":\"b\"}", "duplicate object key at byte 22"},
      {"{\"text\":\"x\",\"to\":1x}", "expected ',' or '}' in object at byte 18"},
  };
  const std::string before = NodeCount();
  // Each body goes to each route and must give the same answer, so the syntax check has to come
  // before a route looks at its fields. Otherwise the bulk route could act on the count in the
  // unfinished `{"count":5`.
  for (const char* route : routes) {
    for (const Malformed& m : malformed) {
      const HttpReply reply = server_.Post(route, m.body);
      EXPECT_EQ(reply.status, 400) << route << " " << m.body;
      EXPECT_EQ(reply.body, "{\"error\":\"invalid_json\",\"detail\":\"" + m.detail + "\"}") << route;
    }
  }

  // Well-formed, but the value is of the wrong kind for its key.
  struct WrongKind {
    const char* target;
    std::string body;
    // 0 stands for any status of 400 or above, used where the exact answer is not pinned.
    int status;
    std::string answer;  // the answer body, or "" for any body
  };
  const std::string text_required = "{\"error\":\"text/content is required\"}";
  // Cut off before the maximum's value on purpose: answers are compared by prefix, so the limit
  // can change without breaking this test.
  const std::string count_range = "{\"error\":\"count_out_of_range\",\"minimum\":1,\"maximum\":";
  // None of these values may be coerced. 2.9 must not become 2, 1e3 must not be read as 1, and a
  // "from" of 0.5 must not become node 0. Even 1e0, which equals 1, is refused as a node id. In
  // the facts case the inner "text" must not be taken for the outer one, as a plain search for the
  // key would do.
  const WrongKind wrong[] = {
      {"/v1/nodes", "{\"text\":{\"x\":1}}", 400, text_required},
      {"/v1/nodes", "{\"text\":[\"a\",\"b\"]}", 400, text_required},
      {"/v1/nodes", "{\"content\":[]}", 400, text_required},
      {"/v1/facts", "{\"text\":{\"text\":\"inner\"}}", 400, text_required},
      {"/v1/nodes/bulk", "{\"count\":1e3}", 400, count_range},
      {"/v1/nodes/bulk", "{\"count\":2.9}", 400, count_range},
      {"/v1/nodes/bulk", "{\"count\":[2]}", 400, count_range},
      {"/v1/nodes/bulk", "{\"count\":{\"n\":2}}", 400, count_range},
      {"/v1/edges", "{\"from\":0.5,\"to\":1}", 0, ""},
      {"/v1/edges", "{\"from\":0,\"to\":1e0}", 0, ""},
      {"/v1/edges/provenance", "{\"from\":[0],\"to\":1}", 0, ""},
      {"/v1/search/hybrid", "{\"query\":{\"q\":\"anchor\"}}", 400, "{\"error\":\"query is required\"}"},
      {"/v1/reason/dialectic", "{\"query\":[\"why\"]}", 400, "{\"error\":\"query is required\"}"},
      {"/v1/reason/runtime", "{\"query\":{}}", 400, "{\"error\":\"query is required\"}"},
      {"/v1/admin/backup", "{\"destination\":{\"x\":1}}", 400, "{\"error\":\"destination is required\"}"},
  };
  for (const WrongKind& w : wrong) {
    const HttpReply reply = server_.Post(w.target, w.body);
    if (w.status != 0) {
      EXPECT_EQ(reply.status, w.status) << w.target << " " << w.body;
      EXPECT_EQ(reply.body.substr(0, w.answer.size()), w.answer) << w.target << " " << w.body;
    } else {
      EXPECT_GE(reply.status, 400) << w.target << " " << w.body << " " << reply.body;
    }
  }
  // One comparison after all the loops covers both groups of bodies, since a single stray write
  // would change the count.
  EXPECT_EQ(NodeCount(), before);
  EXPECT_NE(server_.Get("/v1/metrics").body.find("\"edge_count\":0,"), std::string::npos);
  // The node and edge counts would not reveal a backup, so the backup route is checked through the
  // file system.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.backups")) << "no backup was started";

  // A quoted decimal number reads as it always did.
  const HttpReply quoted = server_.Post("/v1/nodes/bulk", "{\"count\":\"2\"}");
  EXPECT_EQ(quoted.status, 201) << quoted.body;
  EXPECT_NE(quoted.body.find("\"inserted\":2,"), std::string::npos) << quoted.body;
}

// A strict decoder independent of the server: iconv refuses any byte
// sequence that is not UTF-8.
bool DecodesAsUtf8(const std::string& text) {
  // UTF-32LE names its byte order, so iconv writes no byte order mark and the output holds the
  // converted characters alone.
  const iconv_t decoder = ::iconv_open("UTF-32LE", "UTF-8");
  // If the converter is unavailable the function returns false, so the calling test fails instead
  // of passing unchecked.
  if (decoder == reinterpret_cast<iconv_t>(-1)) return false;
  // iconv takes a pointer to non-const input and advances it, hence the copy.
  std::string in = text;
  // Each code point takes at least one input byte and exactly four output bytes, so this size is
  // always enough and a failed conversion cannot be due to lack of room.
  std::string out(text.size() * 4 + 4, '\0');
  char* in_pos = in.data();
  char* out_pos = out.data();
  size_t in_left = in.size();
  size_t out_left = out.size();
  const size_t converted = ::iconv(decoder, &in_pos, &in_left, &out_pos, &out_left);
  ::iconv_close(decoder);
  // iconv returns -1 both for an invalid sequence and for one cut off at the end of the input;
  // in_left confirms that all bytes were consumed.
  return converted != static_cast<size_t>(-1) && in_left == 0;
}

// Content and metadata stored by the library may hold bytes that are not
// UTF-8; every route that prints them still answers valid UTF-8 JSON, with
// U+FFFD in place of each such byte.
TEST(ServerOutputTest, StoredBytesThatAreNotUtf8PrintAsReplacementCharacters) {
  TempDir dir;
  {
    // The node is written through the library because the HTTP routes refuse such bytes. The
    // database is closed before the server starts on the same directory.
    VeloraDB db;
    DBOptions options;
    // The stored vector must have the dimension the server works with.
    options.dimension = test_support::kServerDimension;
    ASSERT_TRUE(db.open(dir / "db", options).ok());
    NodeInput input;
    // FF and FE are invalid, while C3 A9 is a valid pair that must come through untouched. The
    // metadata note ends in a C3 with no continuation byte.
    input.content = "raw \xFF\xFE bytes \xC3\xA9";
    // Embedding "raw bytes" with the server's own function gives the node the vector of the search
    // query sent below.
    input.vector = server::embed_text("raw bytes", options.dimension);
    input.metadata["note"] = "tail \xC3";
    uint32_t id = 0;
    ASSERT_TRUE(db.put_node(input, &id).ok());
    // The GET target below has id 0 written into it.
    ASSERT_EQ(id, 0u);
    ASSERT_TRUE(db.close().ok());
  }
  ServerInstance server;
  ASSERT_TRUE(server.Start(dir));
  const std::string r = "\xEF\xBF\xBD";
  // Two bad bytes become two replacement characters: a run of them is not merged into one.
  const std::string content = "raw " + r + r + " bytes \xC3\xA9";
  struct Read {
    std::string method;
    std::string target;
    std::string body;
  };
  const Read reads[] = {
      {"GET", "/v1/nodes/0", ""},
      {"POST", "/v1/retrieve/temporal", "{}"},
      {"POST", "/v1/search/hybrid", "{\"query\":\"raw bytes\"}"},
  };
  for (const Read& read : reads) {
    const HttpReply reply = server.Request(read.method, read.target, read.body);
    ASSERT_EQ(reply.status, 200) << read.target << " " << reply.body;
    EXPECT_TRUE(DecodesAsUtf8(reply.body)) << read.target;
    server::JsonDocument document;
    std::string error;
    // Valid UTF-8 alone does not make valid JSON, so the body is also parsed by the server's
    // strict parser.
    EXPECT_TRUE(server::parse_json_object(reply.body, &document, &error)) << read.target << " " << error;
    EXPECT_NE(reply.body.find("\"content\":\"" + content + "\""), std::string::npos) << read.target;
  }
  EXPECT_NE(server.Get("/v1/nodes/0").body.find("\"note\":\"tail " + r + "\""), std::string::npos);
  EXPECT_NE(server.Post("/v1/retrieve/temporal", "{}").body.find("\"note\":\"tail " + r + "\""),
            std::string::npos);
}

// The access log is one JSON object per line, so request text that is not
// UTF-8 is logged with U+FFFD in place of each stray byte.
TEST(ServerLogTest, RequestTextThatIsNotUtf8IsLoggedAsUtf8) {
  TempDir dir;
  test_support::ServerProcess server(dir, {"--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running()) << server.Log();
  // One request has the stray bytes in its path and the other in its method, so both logged fields
  // are covered.
  const std::string requests[] = {"GET /v1/nodes/\xff\xfe HTTP/1.1\r\n\r\n", "G\xc0T /v1/health HTTP/1.1\r\n\r\n"};
  for (const std::string& request : requests) {
    // Only the presence of an answer matters; its status is left open because this test is about
    // the log.
    EXPECT_FALSE(test_support::Exchange(server.port(), request).empty());
  }
  // The server is stopped before its log is read, so the entries of both requests are expected to
  // be there.
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"path\":\"/v1/nodes/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"method\":\"G\xEF\xBF\xBDT\""), std::string::npos) << log;
  // The replacement character is EF BF BD and shares no byte with these three, so finding one of
  // them would mean that a raw request byte reached the log.
  for (const char stray : {'\xff', '\xfe', '\xc0'}) EXPECT_EQ(log.find(stray), std::string::npos);
}

}  // namespace
}  // namespace velora
