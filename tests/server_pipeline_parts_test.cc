// Pieces of the request pipeline called directly: the reader, the key
// comparison, the client key, the route table, the status mapping and the
// token buckets.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "server/request_pipeline.h"
#include "storage/platform_posix.h"

namespace velora::server {
namespace {

// Feeds hand-written request bytes and header text straight to the pipeline functions, without a
// socket or a server process, and checks what they report. The reader tests build a RequestReader
// with a size limit, feed it until it returns true and, where the parsed parts matter, hand the
// same reader to parse_request. The other tests are mostly tables of inputs and expected results
// for functions that take what they need as arguments, down to the clock value of the token
// buckets. Reader cases share no state, since a fresh reader is built for each one; token bucket
// calls do depend on their order.
struct ReadCase {
  const char* name;
  std::string bytes;
  uint64_t max;
  bool finished;
  bool too_large;
  bool invalid_length;
  bool unsupported_encoding;
};

TEST(RequestReader, Flags) {
  // A true result from feed means reading can stop, by refusal as well as by completion: the
  // declared 2000 bytes finish at once although no body came. For 2^64-1, adding the 57 header
  // bytes in 64 bits would wrap to 56 and pass the limit of 1024. The 1025 bytes without a header
  // end show that the limit applies before the header is complete.
  const ReadCase cases[] = {
      {"no header end yet", "GET / HTTP/1.1\r\n", 1024, false, false, false, false},
      {"no body", "GET / HTTP/1.1\r\n\r\n", 1024, true, false, false, false},
      {"body pending", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", 1024, false, false, false, false},
      {"body complete", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 1024, true, false, false, false},
      {"declared over", "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", 1024, true, true, false, false},
      {"beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\n", 1024, true, true,
       false, false},
      {"2^64-1 does not wrap", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 1024, true,
       true, false, false},
      {"received over", std::string(1025, 'a'), 1024, true, true, false, false},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n", 1024, true, false, true, false},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 1024, true, false, false, true},
      {"identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", 1024, true,
       false, false, true},
  };
  for (const ReadCase& c : cases) {
    RequestReader reader(c.max);
    // The flags are compared in the false cases too, so a request refused for the wrong reason
    // fails here.
    EXPECT_EQ(reader.feed(c.bytes.data(), c.bytes.size()), c.finished) << c.name;
    EXPECT_EQ(reader.too_large, c.too_large) << c.name;
    EXPECT_EQ(reader.invalid_content_length, c.invalid_length) << c.name;
    EXPECT_EQ(reader.unsupported_transfer_encoding, c.unsupported_encoding) << c.name;
  }
}

// A request padded (in an X-Pad header) to exactly `size` bytes, header block
// and `body` together.
std::string RequestOfSize(size_t size, const std::string& body) {
  // With the 7-byte body used below, this head is 47 bytes, so a size of 256 takes 256 - 47 - 4 -
  // 7 = 198 padding bytes, the 4 being the CRLF pair that ends the block. The size must be at
  // least the sum of the other parts, or the unsigned subtraction wraps.
  const std::string head = "POST /v1/x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Pad: ";
  return head + std::string(size - head.size() - 4 - body.size(), 'p') + "\r\n\r\n" + body;
}

// The limit holds the request's own bytes; whatever arrives behind them in
// the same read (a trailing CRLF, a pipelined request) is not counted.
TEST(RequestReader, LimitCountsOnlyTheRequestsOwnBytes) {
  constexpr uint64_t kMax = 256;
  const std::string pipelined = "GET /v1/health HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool too_large;
  };
  const Case cases[] = {
      {"header block of exactly the limit", RequestOfSize(kMax, ""), false},
      {"header block one over", RequestOfSize(kMax + 1, ""), true},
      {"header block of the limit, then CRLF", RequestOfSize(kMax, "") + "\r\n", false},
      {"header block of the limit, then a request", RequestOfSize(kMax, "") + pipelined, false},
      {"header block one over, then CRLF", RequestOfSize(kMax + 1, "") + "\r\n", true},
      {"body to exactly the limit", RequestOfSize(kMax, "{\"a\":1}"), false},
      {"body to one over", RequestOfSize(kMax + 1, "{\"a\":1}"), true},
      {"body to the limit, then CRLF", RequestOfSize(kMax, "{\"a\":1}") + "\r\n", false},
      {"body to the limit, then a request", RequestOfSize(kMax, "{\"a\":1}") + pipelined, false},
      {"body to one over, then CRLF", RequestOfSize(kMax + 1, "{\"a\":1}") + "\r\n", true},
  };
  for (const Case& c : cases) {
    // Whole, and in two reads split inside the extra bytes or the request.
    for (const size_t split : {c.bytes.size(), c.bytes.size() - 1, size_t{kMax - 1}}) {
      // A split of 255 leaves a 256-byte header block without its last line feed, so the limit is
      // decided only once the second read completes the block. The other splits deliver the bytes
      // whole or hold back the last one.
      RequestReader reader(kMax);
      bool finished = reader.feed(c.bytes.data(), split);
      // The second feed is skipped when the first has finished, as it does when the held-back byte
      // lies behind the request.
      if (!finished) finished = reader.feed(c.bytes.data() + split, c.bytes.size() - split);
      EXPECT_TRUE(finished) << c.name << " split " << split;
      EXPECT_EQ(reader.too_large, c.too_large) << c.name << " split " << split;
      if (!c.too_large) {
        // The expected body is derived from the case's own bytes. This also shows that trailing
        // bytes stay out of the body: neither the CRLF nor the pipelined request may appear in it.
        EXPECT_EQ(parse_request(reader).body, c.bytes.find("{\"a\":1}") == std::string::npos ? "" : "{\"a\":1}")
            << c.name;
      }
    }
  }
}

TEST(RequestReader, HeaderEndSplitAcrossReadsIsFound) {
  const std::string request = "POST /v1/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef";
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
    RequestReader reader(4096);
    bool finished = false;
    // The loop stops at the first true result, so the tail of "abcdef" is not fed. The header ends
    // at 42 and the body at 45: steps of 1, 3 and 5 stop exactly there, while a step of 2 stops at
    // 46 with "abcd" received, which is where the cut to three bytes matters.
    for (size_t at = 0; at < request.size() && !finished; at += step) {
      finished = reader.feed(request.data() + at, std::min(step, request.size() - at));
    }
    EXPECT_TRUE(finished) << step;
    // The four bytes that end the header arrive in different reads for these steps, so a search
    // confined to the newest piece would miss them.
    EXPECT_EQ(reader.header_end, request.find("\r\n\r\n") + 4) << step;
    const ParsedRequest parsed = parse_request(reader);
    EXPECT_EQ(parsed.body, "abc") << step;  // cut to the declared length
    EXPECT_EQ(parsed.method, "POST");
    EXPECT_EQ(parsed.target, "/v1/x");
    EXPECT_EQ(parsed.version, "HTTP/1.1");
  }
}

TEST(RequestReader, ShortBodyIsMarked) {
  RequestReader reader(4096);
  const std::string bytes = "POST /v1/x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  EXPECT_FALSE(reader.feed(bytes.data(), bytes.size()));
  // parse_request may be called on a reader that has not finished. It returns the bytes that came
  // and marks them as partial, which leaves the refusal to the caller.
  const ParsedRequest parsed = parse_request(reader);
  EXPECT_TRUE(parsed.body_incomplete);
  EXPECT_EQ(parsed.body, "abc");
}

TEST(ApiKey, ComparisonCoversEveryByteAndTheLength) {
  // The wrong keys differ in the last byte, by one byte more or less, or by a leading space. The
  // 7-byte case needs the explicit length to keep its NUL: a comparison that stops at a NUL would
  // take it for "secret".
  struct Case {
    std::string presented;
    bool matches;
  } cases[] = {
      {"secret", true},  {"secreT", false}, {"secret2", false}, {std::string("secret\0", 7), false},
      {"secre", false},  {"", false},       {" secret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(api_key_matches(c.presented, "secret"), c.matches) << c.presented;
}

TEST(ApiKey, HeaderForms) {
  // Either header is enough, and a wrong X-API-Key does not spoil a right bearer token. The
  // X-API-Key name ignores letter case and its value is trimmed, whereas the word Bearer is
  // matched exactly and followed by a single space, so the second space counts as part of the
  // token.
  struct Case {
    std::string headers;
    bool accepted;
  } cases[] = {
      {"X-API-Key: k1\r\n\r\n", true},
      {"x-api-key:   k1  \r\n\r\n", true},
      {"Authorization: Bearer k1\r\n\r\n", true},
      {"Authorization: bearer k1\r\n\r\n", false},
      {"Authorization: Bearer  k1\r\n\r\n", false},
      {"Authorization: Bearer k1x\r\n\r\n", false},
      {"X-API-Key: no\r\nAuthorization: Bearer k1\r\n\r\n", true},
      {"\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(api_key_accepted(c.headers, "k1"), c.accepted) << c.headers;
  EXPECT_TRUE(api_key_accepted("\r\n", ""));
}

TEST(ClientKey, RightMostValidForwardedEntry) {
  struct Case {
    std::string forwarded;
    bool trust;
    std::string key;
  } cases[] = {
      {"10.0.0.1, 192.0.2.7", true, "192.0.2.7"},
      {"192.0.2.7", true, "192.0.2.7"},
      {" 2001:db8::5 ", true, "2001:db8::5"},
      {"192.0.2.7, evil", true, "127.0.0.1"},
      {"192.0.2.7,", true, "127.0.0.1"},
      {"999.0.0.1", true, "127.0.0.1"},
      {std::string(60, '1'), true, "127.0.0.1"},
      {"10.0.0.1, 192.0.2.7", false, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_key("X-Forwarded-For: " + c.forwarded + "\r\n\r\n", "127.0.0.1", c.trust), c.key)
        << c.forwarded;
  }
  EXPECT_EQ(client_key("\r\n", "127.0.0.1", true), "127.0.0.1");
}

TEST(ClientKey, TheLastForwardedForLineIsTheProxys) {
  // Repeated lines count as one list whose end is the last line, found in any letter case and with
  // other fields between them.
  struct Case {
    std::string headers;
    std::string key;
  } cases[] = {
      {"X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n", "192.0.2.7"},
      {"X-Forwarded-For: 10.0.0.1\r\nHost: x\r\nx-forwarded-for: 10.0.0.2, 192.0.2.8\r\n\r\n", "192.0.2.8"},
      // The proxy's line holds no address: the peer, never the client's line.
      {"X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: junk\r\n\r\n", "127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(client_key(c.headers, "127.0.0.1", true), c.key) << c.headers;
}

TEST(RouteTable, MatchingRules) {
  // The whole target is compared, query included, and the method is case-sensitive. A path that
  // begins with another route's path, such as /v1/metrics/prometheus, must find its own entry and
  // not the shorter one.
  struct Case {
    const char* method;
    const char* target;
    const char* path;  // null: no route
  } cases[] = {
      {"GET", "/v1/health", "/v1/health"},
      {"GET", "/v1/health?x", nullptr},
      {"GET", "/v1/metrics", "/v1/metrics"},
      {"GET", "/v1/metrics/prometheus", "/v1/metrics/prometheus"},
      {"POST", "/v1/admin/validate", "/v1/admin/validate"},
      {"POST", "/v1/admin/validate/provenance", "/v1/admin/validate/provenance"},
      {"POST", "/v1/admin/backup", "/v1/admin/backup"},
      {"PUT", "/v1/admin/backup", nullptr},
      {"post", "/v1/admin/backup", nullptr},
      {"GET", "/v1/admin/backup", nullptr},
      {"GET", "", nullptr},
  };
  for (const Case& c : cases) {
    const Route* route = find_route(c.method, c.target);
    if (c.path == nullptr) {
      EXPECT_EQ(route, nullptr) << c.method << " " << c.target;
    } else {
      // The assertion ends the test before a null route could be dereferenced on the next line.
      ASSERT_NE(route, nullptr) << c.method << " " << c.target;
      EXPECT_STREQ(route->path, c.path);
    }
  }
  const Route* backup = find_route("POST", "/v1/admin/backup");
  ASSERT_NE(backup, nullptr);
  // The server test tells the same two routes apart: without a Content-Length, backup answers 411
  // and compact answers 200.
  EXPECT_TRUE(backup->body_route);
  EXPECT_FALSE(find_route("POST", "/v1/admin/compact")->body_route);
}

TEST(StatusMapping, TableAndMessageTests) {
  // The index is the numeric status code, so the order of this array is the mapping itself. Code
  // 13 below lies past the table and falls back to 500.
  const int expected[] = {200, 503, 400, 500, 500, 500, 500, 400, 404, 400, 400, 409, 501};
  for (int code = 0; code <= 12; ++code) {
    Status status;
    status.code = code;
    EXPECT_EQ(http_status_for(status), expected[code]) << code;
  }
  Status odd;
  odd.code = 13;
  EXPECT_EQ(http_status_for(odd), 500);
  // Both statuses carry the same code, so only the message can separate them. Changing these texts
  // where they are produced would change the HTTP answer.
  const Status capacity(StatusCode::invalid_argument, "physical lattice is full");
  const Status conflict(StatusCode::invalid_argument, "extraction node idempotency conflict for external_id 'a'");
  // Each route opts in to the refinements it wants. Without the matching flag the status stays at
  // the 400 of its code, even if the message would fit.
  EXPECT_EQ(http_status_for_write(capacity, {.capacity = true, .idempotency = true}), 507);
  EXPECT_EQ(http_status_for_write(capacity, {.idempotency = true}), 400);
  EXPECT_EQ(http_status_for_write(conflict, {.capacity = true, .idempotency = true}), 409);
  EXPECT_EQ(http_status_for_write(conflict, {.capacity = true}), 400);
}

// A store failure for lack of disk space, which every write route passes
// through here before its own mapping: 507 with the message as detail.
TEST(StatusMapping, OutOfSpaceAnswersInsufficientStorage) {
  // The system's error text is fetched at run time because its wording depends on the platform.
  // The same text must then turn up at the end of the message.
  const Status full(StatusCode::io_error, "write WAL failed: write failed: " + platform::error_text(ENOSPC));
  RouteAnswer answer;
  ASSERT_TRUE(answer_insufficient_storage(full, &answer));
  EXPECT_EQ(answer.status, 507);
  EXPECT_EQ(answer.body, "{\"error\":\"insufficient_storage\",\"detail\":\"write WAL failed: write failed: " +
                             platform::error_text(ENOSPC) + "\"}");
  const Status quota(StatusCode::io_error, "cannot flush manifest tmp: " + platform::error_text(EDQUOT));
  EXPECT_TRUE(answer_insufficient_storage(quota, &answer));
  for (const Status& other : {Status(StatusCode::io_error, "write failed: " + platform::error_text(EIO)),
                              Status(StatusCode::invalid_argument, "physical lattice is full"), Status::Ok()}) {
    // A fresh answer per case, since the one above still holds 507. A false result must leave the
    // caller's answer as it was, so the route can go on filling it.
    RouteAnswer untouched;
    EXPECT_FALSE(answer_insufficient_storage(other, &untouched)) << other.message;
    EXPECT_EQ(untouched.status, 200);
    EXPECT_EQ(untouched.body, "");
  }
}

TEST(TokenBucket, RefillBurstAndSweep) {
  using veloradb::server::TokenBucketRateLimiter;
  using Clock = TokenBucketRateLimiter::Clock;
  const Clock::time_point t0 = Clock::now();
  // One token per second, at most two held. The time is passed in, so nothing sleeps: "a" spends
  // its two tokens at t0 and is refused, gains one token a second later, spends it and is refused
  // again.
  TokenBucketRateLimiter limiter(1.0, 2.0);
  EXPECT_TRUE(limiter.allow_at("a", t0));
  EXPECT_TRUE(limiter.allow_at("a", t0));
  EXPECT_FALSE(limiter.allow_at("a", t0));
  EXPECT_TRUE(limiter.allow_at("b", t0));  // buckets are per client
  EXPECT_TRUE(limiter.allow_at("a", t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(limiter.allow_at("a", t0 + std::chrono::seconds(1)));

  // The 4096th decision sweeps buckets idle for more than 600 s; one idle
  // for exactly 600 s stays.
  TokenBucketRateLimiter sweeping(1.0, 1.0);
  sweeping.allow_at("old", t0);
  sweeping.allow_at("edge", t0 + std::chrono::seconds(1));
  // At this moment "old" has been idle for 601 s and "edge" for 600 s, one on each side of the
  // bound.
  const Clock::time_point later = t0 + std::chrono::seconds(601);
  // Refused calls count as decisions too: "busy" has a single token, yet 2 + 4093 calls make 4095.
  // The three buckets are therefore still there, and the next call removes "old".
  for (int i = 0; i < 4093; ++i) sweeping.allow_at("busy", later);
  EXPECT_EQ(sweeping.bucket_count(), 3u);
  sweeping.allow_at("busy", later);  // the 4096th
  EXPECT_EQ(sweeping.bucket_count(), 2u);

  // A rate of zero switches limiting off: calls beyond the burst pass, and no bucket is stored for
  // the client.
  TokenBucketRateLimiter off(0.0, 1.0);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(off.allow_at("a", t0));
  EXPECT_EQ(off.bucket_count(), 0u);
}

}  // namespace
}  // namespace velora::server
