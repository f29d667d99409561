// The real veloradb_server over raw HTTP: the exact answer form, every
// rejection of the pipeline, admission, the route table, overload, and the
// access log.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/server_process.h"

namespace velora {
namespace {

using test_support::AnswerHeader;
using test_support::Body;
using test_support::Connect;
using test_support::EscapedControlBytes;
using test_support::Exchange;
using test_support::ReadAll;
using test_support::SendAll;
using test_support::ServerProcess;
using test_support::StatusLine;
using test_support::TempDir;

// Starts the server as a process of its own in a temporary directory, sends it raw HTTP text and
// compares the answers, the metrics and the log with exact expected text. Get and PostJson build
// ordinary requests, while tests about framing or time-outs write the bytes themselves. Exchange
// handles a whole request and answer; the tests that need control over timing use Connect, SendAll
// and a read function on an open socket. Requests within a test meet the same server, so tokens,
// stored nodes and counters carry over from one to the next and their order matters. Log checks on
// shutdown come after Stop, which also yields the exit code.
constexpr char kHealthBody[] =
    "{\"status\":\"ok\",\"engine\":\"physical-hex-lattice\",\"server_version\":\"0.6.0-rc1\","
    "\"api_version\":1}";

// Extra headers are given as complete lines, each with its own CRLF, because the final CRLF here
// is the empty line that ends the block. A missing CRLF would merge the last field with it and
// leave the request unfinished.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// Content-Length is computed from the body, so a caller that wants a false length has to write its
// request by hand.
std::string PostJson(const std::string& target, const std::string& body, const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

TEST(ServerAnswers, HealthHasTheFixedHeaderBlockInOrder) {
  TempDir dir;
  ServerProcess server(dir, {});
  ASSERT_TRUE(server.running());
  const std::string answer = Exchange(server.port(), "GET /v1/health HTTP/1.1\r\n\r\n");
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
  // The request ID differs between requests, so it is read from the answer and put back into the
  // expected text. Everything else in the block is compared literally, including the order of the
  // fields.
  const std::string id = AnswerHeader(answer, "X-Request-ID");
  ASSERT_NE(id.find('-'), std::string::npos);
  // The array size of kHealthBody includes its terminating NUL, which is not sent; hence the minus
  // one.
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(sizeof(kHealthBody) - 1) +
                "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                "X-VeloraDB-Version: 0.6.0-rc1\r\nX-VeloraDB-API-Version: 1\r\nX-Request-ID: " +
                id + "\r\n\r\n");
  EXPECT_EQ(Body(answer), kHealthBody);
}

struct Row {
  const char* name;
  std::string request;
  std::string status_line;
  std::string body;  // empty: not compared
};

void ExpectRows(int port, const std::vector<Row>& rows) {
  // The rows run in order against one server, so what an earlier row stores or spends is still
  // there for a later one. A mismatch is reported with the row's name and the remaining rows still
  // run.
  for (const Row& row : rows) {
    const std::string answer = Exchange(port, row.request);
    EXPECT_EQ(StatusLine(answer), row.status_line) << row.name;
    if (!row.body.empty()) {
      EXPECT_EQ(Body(answer), row.body) << row.name;
    }
  }
}

TEST(ServerAnswers, RejectionsAndRoutes) {
  TempDir dir;
  // The rate limit is off because these rows come from one address and would soon be refused with
  // 429 instead of the answer under test. The small size limit lets a 3000-byte header exceed it.
  ServerProcess server(dir, {"--api-key", "secret", "--max-request-bytes", "2048",
                             "--socket-timeout-seconds", "1", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  // Rows meant to get past authentication carry this line; the others show which checks come
  // before it.
  const std::string key = "X-API-Key: secret\r\n";
  const std::string unknown = "{\"error\":\"unknown endpoint\"}";
  const std::string unauthorized = "{\"error\":\"unauthorized\"}";
  // The rows also fix the order of the checks. A request without a key still gets 413, 400 or 501
  // for its size or framing, so those come before the 401. The 21-byte header with two NULs is
  // refused as malformed, so its key is not judged at all. The rows for 411 and 415 carry the key,
  // and a POST to /v1/health without one gets 404, not 401.
  ExpectRows(server.port(), {
      {"declared body over the limit", "POST /v1/admin/backup HTTP/1.1\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "{\"error\":\"request_too_large\",\"max_request_bytes\":2048}"},
      {"length beyond 64 bits",
       "POST /v1/admin/backup HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      {"length of 2^64-1", "POST /v1/admin/backup HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      {"header over the limit", "GET /v1/health HTTP/1.1\r\nX-Pad: " + std::string(3000, 'a') + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      {"version 2", "GET /v1/health HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "{\"error\":\"malformed_request_line\"}"},
      {"empty request line", "\r\n\r\n", "HTTP/1.1 400 Bad Request", "{\"error\":\"malformed_request_line\"}"},
      {"bad line outranks bad length", "GET\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "{\"error\":\"malformed_request_line\"}"},
      {"two lengths", "GET /v1/health HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nx",
       "HTTP/1.1 400 Bad Request", "{\"error\":\"invalid_content_length\"}"},
      {"signed length", "GET /v1/health HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "{\"error\":\"invalid_content_length\"}"},
      {"chunked", "POST /v1/admin/backup HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       "{\"error\":\"transfer_encoding_not_supported\",\"supported\":\"content-length\"}"},
      {"identity encoding", Get("/v1/health", "Transfer-Encoding: identity\r\n"), "HTTP/1.1 501 Not Implemented",
       "{\"error\":\"transfer_encoding_not_supported\",\"supported\":\"content-length\"}"},
      {"body route without length", "POST /v1/admin/backup HTTP/1.1\r\n" + key + "\r\n",
       "HTTP/1.1 411 Length Required", "{\"error\":\"content_length_required\"}"},
      {"body route with text", "POST /v1/admin/backup HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" + key + "\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type", "{\"error\":\"application_json_required\"}"},
      {"compact needs no length", "POST /v1/admin/compact HTTP/1.1\r\n" + key + "\r\n", "HTTP/1.1 200 OK",
       "{\"ok\":true}"},
      {"no key", Get("/v1/metrics"), "HTTP/1.1 401 Unauthorized", unauthorized},
      {"wrong key", Get("/v1/metrics", "X-API-Key: secreT\r\n"), "HTTP/1.1 401 Unauthorized", unauthorized},
      {"key with suffix", Get("/v1/metrics", "X-API-Key: secret2\r\n"), "HTTP/1.1 401 Unauthorized", unauthorized},
      {"key with NUL", Get("/v1/metrics", std::string("X-API-Key: secret\0\0\r\n", 21)), "HTTP/1.1 400 Bad Request",
       "{\"error\":\"malformed_header_line\"}"},
      {"key prefix", Get("/v1/metrics", "X-API-Key: secre\r\n"), "HTTP/1.1 401 Unauthorized", unauthorized},
      {"lower-case bearer", Get("/v1/metrics", "Authorization: bearer secret\r\n"), "HTTP/1.1 401 Unauthorized", unauthorized},
      {"two spaces", Get("/v1/metrics", "Authorization: Bearer  secret\r\n"), "HTTP/1.1 401 Unauthorized", unauthorized},
      {"x-api-key", Get("/v1/metrics", "x-api-key: secret\r\n"), "HTTP/1.1 200 OK", ""},
      {"bearer", Get("/v1/metrics", "Authorization: Bearer secret\r\n"), "HTTP/1.1 200 OK", ""},
      {"wrong key, right bearer", Get("/v1/metrics", "X-API-Key: nope\r\nAuthorization: Bearer secret\r\n"),
       "HTTP/1.1 200 OK", ""},
      {"ready exempt", Get("/v1/ready"), "HTTP/1.1 200 OK", ""},
      {"version exempt", Get("/v1/version"), "HTTP/1.1 200 OK", ""},
      {"DELETE", "DELETE /v1/nodes/1 HTTP/1.1\r\n" + key + "\r\n", "HTTP/1.1 404 Not Found", unknown},
      {"lower-case method", "get /v1/metrics HTTP/1.1\r\n" + key + "\r\n", "HTTP/1.1 404 Not Found", unknown},
      {"metrics with a query", Get("/v1/metrics?x=1", key), "HTTP/1.1 404 Not Found", unknown},
      {"POST to a GET route", PostJson("/v1/health", "{}"), "HTTP/1.1 404 Not Found", unknown},
      {"GET to a POST route", Get("/v1/admin/compact", key), "HTTP/1.1 404 Not Found", unknown},
      {"unknown path", Get("/v2/health", key), "HTTP/1.1 404 Not Found", unknown},
      {"GET of a node that does not exist", Get("/v1/nodes/1", key), "HTTP/1.1 404 Not Found",
       "{\"error\":\"not found\"}"},
  });
}

// Framing a proxy in front might read differently: only Content-Length frames
// a body, any Transfer-Encoding line is refused wherever it stands and however
// it is written, and a header block that readers could split into lines and
// fields differently (a bare CR or LF, a NUL, a line without a colon, a folded
// line, white space around a field name), or a request line of more than
// three words, is refused outright. Each case is a node write whose
// Content-Length, when it has one, frames a valid body; only the ones
// answered 201 store a node.
TEST(ServerAnswers, RequestFraming) {
  TempDir dir;
  ServerProcess server(dir, {"--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  const std::string body = "{\"text\":\"framed\"}";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The framing lines go into the header block just before the empty line, and the body follows
  // even when no length announces it. Each framing line must bring its own CRLF.
  auto post = [&](const std::string& framing) {
    return "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\n" + framing + "\r\n" + body;
  };
  // Built with an explicit length, because appending a literal "\0" to a string would stop at the
  // NUL and add nothing.
  const std::string nul(1, '\0');
  // This text is also what the count below looks for, so rows expected to store a node must use
  // this constant.
  const std::string created = "HTTP/1.1 201 Created";
  const std::string not_implemented = "HTTP/1.1 501 Not Implemented";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  const std::string unsupported = "{\"error\":\"transfer_encoding_not_supported\",\"supported\":\"content-length\"}";
  const std::string malformed = "{\"error\":\"malformed_header_line\"}";
  const std::string malformed_line = "{\"error\":\"malformed_request_line\"}";
  // The cases pair a valid length with a second field that might override it, in both orders,
  // since a check that looks at one occurrence or at the first line would pass some of them. Two
  // equal lengths are accepted as one; two that differ are refused.
  const std::vector<Row> rows = {
      {"length alone", post(length), created, ""},
      {"identity with length", post("Transfer-Encoding: identity\r\n" + length), not_implemented, unsupported},
      {"identity after length", post(length + "transfer-encoding: IDENTITY\r\n"), not_implemented, unsupported},
      {"empty encoding with length", post("Transfer-Encoding:\r\n" + length), not_implemented, unsupported},
      {"chunked", post("Transfer-Encoding: chunked\r\n"), not_implemented, unsupported},
      {"chunked with length", post("Transfer-Encoding: chunked\r\n" + length), not_implemented, unsupported},
      {"chunked after length", post(length + "Transfer-Encoding: chunked\r\n"), not_implemented, unsupported},
      {"identity, then chunked", post("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n" + length),
       not_implemented, unsupported},
      {"identity, then chunked apart", post("Transfer-Encoding: identity\r\n" + length + "Transfer-Encoding: chunked\r\n"),
       not_implemented, unsupported},
      {"identity, then CHUNKED", post("Transfer-Encoding: identity\r\nTRANSFER-ENCODING: CHUNKED\r\n" + length),
       not_implemented, unsupported},
      {"empty, then chunked", post("Transfer-Encoding:\r\ntransfer-encoding: chunked\r\n" + length),
       not_implemented, unsupported},
      {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), not_implemented,
       unsupported},
      {"identity, then gzip", post("Transfer-Encoding: identity\r\nTransfer-Encoding: gzip\r\n" + length),
       not_implemented, unsupported},
      {"space before the colon of Transfer-Encoding", post("Transfer-Encoding : chunked\r\n" + length), bad,
       malformed},
      {"tab before the colon of Transfer-Encoding", post("Transfer-Encoding\t: chunked\r\n" + length), bad,
       malformed},
      {"space before the colon of Content-Length",
       post("Content-Length : " + std::to_string(body.size()) + "\r\n"), bad, malformed},
      {"tab before the colon of Content-Length", post("Content-Length\t: " + std::to_string(body.size()) + "\r\n"),
       bad, malformed},
      {"folded Transfer-Encoding", post("X-A: b\r\n Transfer-Encoding: chunked\r\n" + length), bad, malformed},
      {"folded continuation without a colon", post("X-A: b\r\n ,chunked\r\n" + length), bad, malformed},
      {"space before the colon of another field", post(length + "X-Other : 1\r\n"), bad, malformed},
      {"line without a colon", post("X-A b\r\n" + length), bad, malformed},
      {"bare LF hides Transfer-Encoding", post("X-A: b\nTransfer-Encoding: chunked\r\n" + length), bad, malformed},
      {"bare LF hides Content-Length", post("X-A: b\n" + length), bad, malformed},
      {"bare CR hides Transfer-Encoding", post("X-A: b\rTransfer-Encoding: chunked\r\n" + length), bad, malformed},
      {"CR before CRLF", post("X-A: b\r\r\n" + length), bad, malformed},
      {"NUL in a field value", post("X-A: b" + nul + "c\r\n" + length), bad, malformed},
      {"NUL in a field name", post("X-A" + nul + "B: c\r\n" + length), bad, malformed},
      {"NUL in Content-Length", post("Content-Length: " + std::to_string(body.size()) + nul + "\r\n"), bad,
       malformed},
      {"request line with a fourth word",
       "POST /v1/nodes HTTP/1.1 extra\r\nContent-Type: application/json\r\n" + length + "\r\n" + body, bad,
       malformed_line},
      {"health with a fourth word", "GET /v1/health HTTP/1.1 extra\r\n\r\n", bad, malformed_line},
      {"bare LF after the request line",
       "POST /v1/nodes HTTP/1.1\nX-A: b\r\nContent-Type: application/json\r\n" + length + "\r\n" + body, bad,
       ""},
      {"two equal lengths", post(length + length), created, ""},
      {"two lengths that differ", post(length + "Content-Length: 1\r\n"), bad,
       "{\"error\":\"invalid_content_length\"}"},
  };
  ExpectRows(server.port(), rows);
  // Only the requests answered 201 stored a node.
  size_t stored = 0;
  // Two rows expect 201: the length alone and the two equal lengths.
  for (const Row& row : rows) stored += row.status_line == created ? 1 : 0;
  const std::string metrics = Body(Exchange(server.port(), Get("/v1/metrics")));
  // The status lines alone would not show a node written before a refusal, or a body run as a
  // second request. The insert counter has to agree with the number of 201 rows.
  EXPECT_EQ(test_support::MetricField(metrics, "node_inserts"), stored) << metrics;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerAnswers, RequestOfExactlyTheLimitIsReadAndOneMoreIsNot) {
  TempDir dir;
  ServerProcess server(dir, {"--max-request-bytes", "1024"});
  ASSERT_TRUE(server.running());
  const std::string head = "GET /v1/health HTTP/1.1\r\nX-Pad: ";
  // The head is 32 bytes and the closing CRLF pair 4, so 988 padding bytes give exactly 1024. The
  // second request has one padding byte more and is 1025 bytes long.
  const std::string exact = head + std::string(1024 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(StatusLine(Exchange(server.port(), exact)), "HTTP/1.1 200 OK");
  const std::string over = head + std::string(1024 - head.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(StatusLine(Exchange(server.port(), over)), "HTTP/1.1 413 Payload Too Large");
}

TEST(ServerAnswers, BytesBehindAnExactSizeRequestDoNotCountAgainstTheLimit) {
  TempDir dir;
  ServerProcess server(dir, {"--max-request-bytes", "2048", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  // A node write of exactly the limit, text padded to fit.
  auto node_write = [](size_t size) {
    std::string request;
    // The text grows by one byte at a time because the length of the Content-Length number depends
    // on the body it counts. For 2048 the loop ends with 81 bytes of header around a body of 1967.
    for (size_t text = 0; request.size() < size; ++text) {
      request = PostJson("/v1/nodes", "{\"text\":\"" + std::string(text, 't') + "\"}");
    }
    // When the body passes from 999 to 1000 bytes the number gains a digit and the request grows
    // by two, so a size can be jumped over. This check catches a limit for which no exact fit
    // exists.
    EXPECT_EQ(request.size(), size);
    return request;
  };
  const std::string exact = node_write(2048);
  // Each in one write, so the extra bytes arrive with the request.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"exact", exact, "HTTP/1.1 201 Created"},
      {"exact, then CRLF", exact + "\r\n", "HTTP/1.1 201 Created"},
      {"exact, then a second request", exact + Get("/v1/health"), "HTTP/1.1 201 Created"},
      {"one over, then CRLF", node_write(2049) + "\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  // The status line of the first answer is what counts: bytes behind the request must neither push
  // it over the limit nor rescue one that is a byte too long.
  for (const Case& c : cases) EXPECT_EQ(StatusLine(Exchange(server.port(), c.bytes)), c.status_line) << c.name;
  EXPECT_EQ(server.Stop(), 0);
}

// What the server has sent up to and including the first empty line, or
// everything until the client's receive time-out.
std::string ReadHeaderBlock(int fd) {
  std::string out;
  // One byte is read at a time so that nothing behind the empty line is taken from the socket. The
  // caller reads the rest afterwards, and a larger read could swallow part of it.
  char c = 0;
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

// A client that sends "Expect: 100-continue" and holds its body back, as
// curl does for large bodies: a header block that will be served gets the
// interim answer before the body is sent; one refused anyway gets its final
// answer at once, without it. The server's time-out is far beyond the
// client's wait, so a server that waits for the body fails here.
TEST(ServerAnswers, ExpectContinue) {
  TempDir dir;
  // The size limit lies above the 1.1 MB body and below the 3000000 bytes that the refused case
  // declares.
  ServerProcess server(dir, {"--api-key", "secret", "--max-request-bytes", "2000000", "--socket-timeout-seconds",
                             "30", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  const std::string small = "{\"text\":\"after the interim answer\"}";
  // Over 1 MiB of body (curl asks for 100 Continue from there on); escaped,
  // so that the stored text stays below the route's own limit.
  const std::string escaped = EscapedControlBytes(190000);
  const std::string large = "{\"text\":\"" + escaped + "\"}";
  // The length is a parameter of its own, not taken from a body, so a case can declare 3000000
  // bytes without having them.
  auto head = [](const std::string& target, size_t length, const std::string& headers,
                 const std::string& expect = "100-continue") {
    return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n" + headers +
           "Expect: " + expect + "\r\n\r\n";
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string key = "X-API-Key: secret\r\n";
  // An empty body marks a case that must be refused from its header alone, and the loop takes its
  // branch from that.
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent after the interim answer; empty: refused at once
    std::string status_line;
    std::string answer_body;  // empty: not compared
  } cases[] = {
      {"served", head("/v1/nodes", small.size(), json + key), small, "HTTP/1.1 201 Created", ""},
      {"served, 1.1 MB", head("/v1/nodes", large.size(), json + key), large, "HTTP/1.1 201 Created", ""},
      {"value in another letter case", head("/v1/nodes", small.size(), json + key, "100-Continue"), small,
       "HTTP/1.1 201 Created", ""},
      {"too large", head("/v1/nodes", 3000000, json + key), "", "HTTP/1.1 413 Payload Too Large",
       "{\"error\":\"request_too_large\",\"max_request_bytes\":2000000}"},
      {"wrong key", head("/v1/nodes", small.size(), json + "X-API-Key: wrong\r\n"), "", "HTTP/1.1 401 Unauthorized",
       "{\"error\":\"unauthorized\"}"},
      {"no key", head("/v1/nodes", small.size(), json), "", "HTTP/1.1 401 Unauthorized", ""},
      {"not JSON", head("/v1/nodes", small.size(), "Content-Type: text/plain\r\n" + key), "",
       "HTTP/1.1 415 Unsupported Media Type", ""},
      {"unknown route", head("/v1/nope", small.size(), json + key), "", "HTTP/1.1 404 Not Found", ""},
  };
  for (const Case& c : cases) {
    // A new connection per case, since the server closes after its final answer and an interim
    // answer must not be mistaken for one left from an earlier case.
    const int fd = Connect(server.port(), 5);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.head));
    std::string answer = ReadHeaderBlock(fd);
    if (!c.body.empty()) {
      // The comparison covers the whole block, so the interim answer may carry no header fields.
      // Only after it has arrived is the body sent.
      EXPECT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
      ASSERT_TRUE(SendAll(fd, c.body));
      // Replaces the interim answer, so that the checks below see the final one alone.
      answer = ReadAll(fd);
    } else {
      // Here the block already read is the header of the final answer, so the rest is appended to
      // it.
      answer += ReadAll(fd);
    }
    ::close(fd);
    EXPECT_EQ(StatusLine(answer), c.status_line) << c.name;
    // For a refused request this shows that no interim answer was sent; for a served one, that it
    // was not sent twice.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name;
    if (!c.answer_body.empty()) {
      EXPECT_EQ(Body(answer), c.answer_body) << c.name;
    }
  }
  // A client that sends its body along without waiting gets no interim
  // answer, only the final one.
  const std::string along = head("/v1/nodes", small.size(), json + key) + small;
  const std::string answer = Exchange(server.port(), along);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 201 Created");
  const std::string metrics = Body(Exchange(server.port(), Get("/v1/metrics", key)));
  // Three served cases and the request just sent make four nodes. The comma in the pattern keeps 4
  // from matching a longer number such as 40.
  EXPECT_NE(metrics.find("\"node_count\":4,"), std::string::npos) << metrics;
  // The wrong key and the missing key are the two failures; the other refused cases carried the
  // right key.
  EXPECT_NE(metrics.find("\"auth_failures\":2,"), std::string::npos) << metrics;
  EXPECT_EQ(server.Stop(), 0);
}

// The header block of a request that waited for 100 Continue was admitted
// once: it spent one token, not one then and another with its body.
TEST(ServerAnswers, ExpectContinueSpendsOneToken) {
  TempDir dir;
  // At 0.001 tokens per second a new token takes 1000 seconds, so the test has just the burst of
  // two to spend.
  ServerProcess server(dir, {"--rate-limit-rps", "0.001", "--rate-limit-burst", "2"});
  ASSERT_TRUE(server.running());
  const std::string body = "{\"text\":\"t\"}";
  const int fd = Connect(server.port(), 5);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /v1/nodes HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  // The body is held until this answer is read, which puts the wait for 100 Continue between the
  // two parts of one request.
  EXPECT_EQ(ReadHeaderBlock(fd), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, body);
  EXPECT_EQ(StatusLine(ReadAll(fd)), "HTTP/1.1 201 Created");
  ::close(fd);
  // This request takes the second token. Had the write spent one token for its header and one for
  // its body, the 429 would appear here and not on the next line.
  EXPECT_EQ(StatusLine(Exchange(server.port(), Get("/v1/metrics"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Exchange(server.port(), Get("/v1/metrics"))), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerAnswers, SilentClientTimesOutAndShortBodyIsNeverProcessed) {
  TempDir dir;
  ServerProcess server(dir, {"--socket-timeout-seconds", "1"});
  ASSERT_TRUE(server.running());
  // Sends part of a header, then nothing: 408 after the receive time-out.
  int fd = Connect(server.port());
  // A complete request line without the empty line that ends the block: the server cannot tell
  // that the client has finished and has to wait for more.
  SendAll(fd, "GET /v1/metrics HTTP/1.1\r\n");
  std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(Body(answer), "{\"error\":\"request_timeout\"}");

  // Declares 60 bytes, sends 22, and closes its side: the backup route must
  // not run on the partial body.
  fd = Connect(server.port());
  SendAll(fd, "POST /v1/admin/backup HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n"
              "{\"destination\":\"short\"");
  ::shutdown(fd, SHUT_WR);
  // Only the sending side was shut down, so the client can still receive the refusal here.
  answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Body(answer), "{\"error\":\"incomplete_body\"}");
  // A backup with this destination name would appear under db.backups, so its absence shows that
  // the partial body had no effect on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "db.backups" / "short"));
  // The call counter covers the case the directory check cannot: a backup that was started and
  // failed before creating anything.
  const std::string metrics = Body(Exchange(server.port(), Get("/v1/metrics")));
  EXPECT_NE(metrics.find("\"backup_calls\":0"), std::string::npos) << metrics;
}

TEST(ServerAnswers, ErrorAnswerEndsCleanlyDespiteUnreadBody) {
  TempDir dir;
  ServerProcess server(dir, {"--max-request-bytes", "4096"});
  ASSERT_TRUE(server.running());
  // The body the server refused from its header alone is still on its way.
  // Closing on top of unread bytes would reset the connection (and on a real
  // network lose the answer); the server instead ends its side and reads
  // the rest, so the client sees the answer and then a clean end.
  const int fd = Connect(server.port());
  SendAll(fd, "POST /v1/admin/backup HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
  // Part of the declared 100000 bytes is sent, far more than the 4096 the server accepts, so
  // unread data is waiting when it ends the connection.
  SendAll(fd, std::string(65536, 'x'));
  std::string answer;
  char buffer[4096];
  // The last value of n tells how the connection ended: 0 for an orderly end, -1 for an error such
  // as a reset. The loop would leave the same answer text in both cases.
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  // Saved at once, because the close that follows may change errno before the message is built.
  const int error = n < 0 ? errno : 0;
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(n, 0) << "connection ended with errno " << error;
}

TEST(ServerAdmission, RateLimitSpendsTokensOnRefusalsButNotOnProbes) {
  TempDir dir;
  // With a refill of one token in 1000 seconds, the burst of two is what the whole test has to
  // spend.
  ServerProcess server(dir, {"--rate-limit-rps", "0.001", "--rate-limit-burst", "2", "--api-key", "k"});
  ASSERT_TRUE(server.running());
  const int port = server.port();
  // Three probes are more than the burst, so they would fail here, or empty the bucket for the
  // requests below, if they took tokens.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/health"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/metrics"))), "HTTP/1.1 401 Unauthorized");  // token 1
  // The second and last token. The refused request above came from the same address and has
  // already taken the first, so guessing keys is not free of charge.
  EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/metrics", "X-API-Key: k\r\n"))), "HTTP/1.1 200 OK");
  const std::string limited = Exchange(port, Get("/v1/metrics", "X-API-Key: k\r\n"));
  EXPECT_EQ(StatusLine(limited), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(Body(limited), "{\"error\":\"rate_limited\"}");
  // The header has a fixed expectation of one second, although at this rate a full token takes far
  // longer.
  EXPECT_EQ(AnswerHeader(limited, "Retry-After"), "1");
  EXPECT_EQ(server.Stop(), 0);
  // The refused request is logged with its path like an answered one. The log is read after Stop,
  // when the process has ended.
  EXPECT_NE(server.Log().find("\"path\":\"/v1/metrics\",\"status\":429"), std::string::npos);
  EXPECT_NE(server.Log().find("\"status\":429,"), std::string::npos);
}

TEST(ServerAdmission, ForgedForwardedForCannotChooseTheBucket) {
  TempDir dir;
  // A burst of one gives each address a single request, so a second 200 for the same address would
  // mean that another bucket was used.
  ServerProcess server(dir, {"--trust-proxy", "--behind-tls-proxy", "--rate-limit-rps", "0.001",
                             "--rate-limit-burst", "1"});
  ASSERT_TRUE(server.running());
  const int port = server.port();
  // The proxy appends the address it saw; whatever the client put before it
  // is the client's own text.
  EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/metrics", "X-Forwarded-For: 10.0.0.1, 192.0.2.7\r\n"))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/metrics", "X-Forwarded-For: 10.0.0.2, 192.0.2.7\r\n"))),
            "HTTP/1.1 429 Too Many Requests");
  // An entry that is no address falls back to the peer, which has a bucket
  // of its own.
  EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/metrics", "X-Forwarded-For: 192.0.2.7, not-an-ip\r\n"))),
            "HTTP/1.1 200 OK");
  // An IPv6 address is accepted as an entry and gets the third bucket of this test.
  EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/metrics", "X-Forwarded-For: 2001:db8::1\r\n"))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"client_ip\":\"192.0.2.7\""), std::string::npos);
  EXPECT_NE(log.find("\"client_ip\":\"127.0.0.1\""), std::string::npos);
  EXPECT_NE(log.find("\"client_ip\":\"2001:db8::1\""), std::string::npos);
  // The pattern stops before the last number so that it covers both forged addresses. The log must
  // name the same address that was used for the limit.
  EXPECT_EQ(log.find("\"client_ip\":\"10.0.0"), std::string::npos);
}

TEST(ServerAdmission, ForwardedProtocolRequired) {
  TempDir dir;
  // The rate limit is off so that a 429 cannot stand in for the 403 under test.
  ServerProcess server(dir, {"--require-forwarded-https", "--rate-limit-rps", "0"});
  ASSERT_TRUE(server.running());
  // The value is compared without regard to letter case, and a missing field is refused just like
  // "http". The health probe sends no such field and is still answered, so a local check works
  // without the proxy.
  ExpectRows(server.port(), {
      {"missing", Get("/v1/metrics"), "HTTP/1.1 403 Forbidden", "{\"error\":\"https_required_by_proxy_policy\"}"},
      {"http", Get("/v1/metrics", "X-Forwarded-Proto: http\r\n"), "HTTP/1.1 403 Forbidden", ""},
      {"HTTPS", Get("/v1/metrics", "X-Forwarded-Proto: HTTPS\r\n"), "HTTP/1.1 200 OK", ""},
      {"probe exempt", Get("/v1/health"), "HTTP/1.1 200 OK", ""},
  });
}

TEST(ServerAdmission, DescriptorShortageDoesNotEndTheServer) {
  TempDir dir;
  // Few descriptors, and more silent connections than they could hold: the
  // server takes in only what leaves descriptors for the database, the rest
  // wait in the backlog until the first ones go away.
  ServerProcess server(dir, {"--workers", "1", "--socket-timeout-seconds", "30"}, nullptr, 24);
  ASSERT_TRUE(server.running());
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    // A failed connect is tolerated and left out, so that the loop below closes just the
    // descriptors that were opened.
    const int fd = Connect(server.port());
    if (fd >= 0) fds.push_back(fd);
  }
  // Gives the server time to take in connections; reading the log at once could pass before it had
  // tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Log().find("Too many open files"), std::string::npos) << server.Log();
  for (int fd : fds) ::close(fd);
  std::string answer;
  // The server needs a moment to notice the closed connections and reach the ones in the backlog,
  // so a failed attempt is repeated. The pauses add up to 10 seconds at most, and the loop ends
  // early on the first 200.
  for (int i = 0; i < 200 && StatusLine(answer) != "HTTP/1.1 200 OK"; ++i) {
    answer = Exchange(server.port(), Get("/v1/health"));
    if (StatusLine(answer) != "HTTP/1.1 200 OK") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.Stop(), 0);
}

// The keys of one JSON log line, in order (string values hold no quotes
// here, so a plain scan suffices).
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while ((pos = line.find('"', pos)) != std::string::npos) {
    const size_t end = line.find('"', pos + 1);
    // A quoted string is a key when a colon follows its closing quote. In
    // {"level":"info","port":80} that holds for "level" at 1 to 7 and for "port", but not for
    // "info".
    if (end + 1 < line.size() && line[end + 1] == ':') keys.push_back(line.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    // Reading two places past the closing quote stays valid at the end of the line, because a
    // std::string yields a NUL at its own size.
    if (end + 1 < line.size() && line[end + 1] == ':' && line[end + 2] == '"') {
      pos = line.find('"', end + 3) + 1;  // skip the string value
    }
  }
  return keys;
}

// Returns the first line with the event, and the tests rely on that: for http_request it is the
// start-up probe and not the refused request, which has another level. Without a match the result
// is empty, and the comparisons of its keys fail.
std::string LineWith(const std::string& log, const std::string& event) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"event\":\"" + event + "\"") != std::string::npos) return line;
  }
  return "";
}

TEST(ServerLog, LinesAndShutdownOrder) {
  TempDir dir;
  ServerProcess server(dir, {"--api-key", "topsecretkey"});
  ASSERT_TRUE(server.running());
  // One request with the right key and one with a wrong key, so that the log is checked for
  // leaking either of them.
  Exchange(server.port(), Get("/v1/metrics", "X-API-Key: topsecretkey\r\n"));
  Exchange(server.port(), Get("/v1/metrics", "X-API-Key: wrongkey\r\n"));
  // Connected and closed at once: no answer, no log line.
  ::close(Connect(server.port()));
  // The shutdown lines are written during the stop, so the log is fetched after it.
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_EQ(log.find("topsecretkey"), std::string::npos);
  EXPECT_EQ(log.find("wrongkey"), std::string::npos);

  using Strings = std::vector<std::string>;
  const Strings head = {"timestamp", "level", "event"};
  // Puts the three fields that start each of the checked lines before the event's own, so the
  // lists below name just what differs.
  auto with_head = [&](Strings rest) {
    Strings all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // The vectors are compared as a whole, so a field that is added, dropped or moved fails, even
  // one at the end. A new log field needs its place in these lists and in the patterns below.
  EXPECT_EQ(Keys(LineWith(log, "server_started")),
            with_head({"bind_address", "port", "workers", "queue_capacity", "max_bulk_nodes", "rate_limit_rps",
                       "rate_limit_burst", "max_request_bytes", "shutdown_checkpoint", "physical_lattice_radius",
                       "physical_lattice_capacity", "max_request_memory_bytes", "max_connections",
                       "connection_loops"}));
  EXPECT_EQ(Keys(LineWith(log, "http_request")),
            with_head({"request_id", "client_ip", "method", "path", "status", "duration_us", "bytes_in",
                       "bytes_out", "rate_limited"}));
  EXPECT_EQ(Keys(LineWith(log, "shutdown_started")), with_head({"active_requests", "queued_requests"}));
  EXPECT_EQ(Keys(LineWith(log, "shutdown_checkpoint")), with_head({"ok", "duration_ms"}));
  EXPECT_EQ(Keys(LineWith(log, "shutdown_complete")), with_head({"exit_code"}));
  EXPECT_NE(LineWith(log, "shutdown_checkpoint").find("\"level\":\"info\""), std::string::npos);
  EXPECT_NE(LineWith(log, "shutdown_checkpoint").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(LineWith(log, "shutdown_complete").find("\"exit_code\":0"), std::string::npos);
  EXPECT_NE(LineWith(log, "http_request").find("\"level\":\"info\""), std::string::npos);
  // Each line byte for byte but for its values: compact, in this order, in
  // these forms.
  const std::string stamp = R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"[a-z]+",)";
  // Wide enough for decimals and for exponent forms such as 1e-05, since the two rate settings
  // need not be whole numbers.
  const std::string number = R"(-?[0-9.e+-]+)";
  // The rest is a std::string and not a literal because the first pattern has the number pattern
  // joined into it at run time.
  const struct {
    const char* event;
    std::string rest;
  } shapes[] = {
      {"server_started", R"("event":"server_started","bind_address":"127\.0\.0\.1","port":\d+,"workers":\d+,)"
                         R"("queue_capacity":\d+,"max_bulk_nodes":\d+,"rate_limit_rps":)" + number +
                         R"(,"rate_limit_burst":)" + number +
                         R"(,"max_request_bytes":\d+,"shutdown_checkpoint":true,"physical_lattice_radius":\d+,)"
                         R"("physical_lattice_capacity":\d+,"max_request_memory_bytes":\d+,"max_connections":\d+,)"
                         R"("connection_loops":\d+\})"},
      {"http_request", R"("event":"http_request","request_id":"[^"]+","client_ip":"127\.0\.0\.1","method":"GET",)"
                       R"("path":"/v1/[a-z]+","status":200,"duration_us":\d+,"bytes_in":\d+,"bytes_out":\d+,)"
                       R"("rate_limited":false\})"},
      {"shutdown_started", R"("event":"shutdown_started","active_requests":\d+,"queued_requests":\d+\})"},
      {"shutdown_checkpoint", R"("event":"shutdown_checkpoint","ok":true,"duration_ms":\d+\})"},
      {"shutdown_complete", R"("event":"shutdown_complete","exit_code":0\})"},
  };
  for (const auto& shape : shapes) {
    const std::string line = LineWith(log, shape.event);
    // regex_match has to consume the whole line, so extra spaces, trailing text or a further field
    // fail, unlike with a search. The http_request pattern fits because LineWith returns the first
    // such line, a request answered with 200.
    EXPECT_TRUE(std::regex_match(line, std::regex(stamp + shape.rest))) << line;
  }

  // Offsets in one log text stand for the order in time. A missing line would give npos and could
  // pass a less-than check, but the key comparisons above have already failed in that case.
  const size_t started = log.find("\"event\":\"shutdown_started\"");
  const size_t checkpoint = log.find("\"event\":\"shutdown_checkpoint\"");
  const size_t complete = log.find("\"event\":\"shutdown_complete\"");
  EXPECT_LT(log.find("\"event\":\"server_started\""), started);
  EXPECT_LT(started, checkpoint);
  EXPECT_LT(checkpoint, complete);
  // Health probe, metrics, refused metrics: the silent connection left none.
  size_t requests = 0;
  // The search resumes one place past the last match; starting again at the match itself would
  // find it for ever.
  for (size_t at = log.find("\"http_request\""); at != std::string::npos; at = log.find("\"http_request\"", at + 1)) {
    ++requests;
  }
  EXPECT_EQ(requests, 3u);
  // The first http_request line is at info, so this warning comes from a later one: the request
  // refused for its key.
  EXPECT_NE(log.find("\"level\":\"warn\",\"event\":\"http_request\""), std::string::npos);
}

TEST(ServerLog, NoCheckpointLineWhenSwitchedOff) {
  TempDir dir;
  ServerProcess server(dir, {"--no-shutdown-checkpoint"});
  ASSERT_TRUE(server.running());
  EXPECT_EQ(server.Stop(), 0);
  // The search includes "event" because the server_started line has a field that is also called
  // shutdown_checkpoint. Looking for the bare name would find that setting and fail.
  EXPECT_EQ(server.Log().find("\"event\":\"shutdown_checkpoint\""), std::string::npos);
  // Leaving out the checkpoint must not cut the shutdown short: its closing line is still written.
  EXPECT_NE(server.Log().find("\"shutdown_complete\""), std::string::npos);
}

}  // namespace
}  // namespace velora
