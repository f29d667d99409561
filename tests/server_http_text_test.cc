// The server's request text readers, response builder and JSON writers.

#include "server/http_text.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"

namespace velora::server {
namespace {

// Both expected replies in the next test splice this block between Content-Length and the optional
// tail headers and compare the whole string, so adding, renaming or reordering a header in
// response(), or changing a version value, needs the same change here.
constexpr const char* kFixedHeaders =
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-VeloraDB-Version: 0.6.0-rc1\r\n"
    "X-VeloraDB-API-Version: 1\r\n";

TEST(ServerHttpText, ResponseHasTheFixedHeaderBlockInOrder) {
  // A non-empty request id adds its line after the fixed block, and a last argument of 0 adds no
  // Retry-After. Content-Length is 2 because the body "{}" is two bytes.
  EXPECT_EQ(response(201, "{}", "123-4", "application/json", 0),
            std::string("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n") +
                kFixedHeaders + "X-Request-ID: 123-4\r\n\r\n{}");
  // An empty request id drops the X-Request-ID line altogether instead of sending an empty one,
  // while an empty body still gets an explicit Content-Length: 0.
  EXPECT_EQ(response(503, "", "", "application/json", 1),
            std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                        "Content-Length: 0\r\n") +
                kFixedHeaders + "Retry-After: 1\r\n\r\n");
  // Only the value 1 switches Retry-After on.
  EXPECT_EQ(response(503, "x", "", "text/plain", 2).find("Retry-After"), std::string::npos);
}

TEST(ServerHttpText, ReasonPhrases) {
  // The last two entries, 418 and 0, show the fallback: a status without a phrase of its own reads
  // "Error", and the number is still printed as given, so 0 yields "HTTP/1.1 0 Error".
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "OK"}, {201, "Created"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {408, "Request Timeout"}, {409, "Conflict"}, {411, "Length Required"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {503, "Service Unavailable"},
      {507, "Insufficient Storage"}, {418, "Error"}, {0, "Error"}};
  for (const auto& [status, reason] : cases) {
    EXPECT_EQ(reason_phrase(status), reason) << status;
    // rfind with position 0 can match only at the very start, so this is a starts-with check. It
    // ties the status line built by response() to the phrase from reason_phrase().
    EXPECT_EQ(response(status, "", "", "t", 0).rfind("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n", 0),
              0u)
        << status;
  }
}

TEST(ServerHttpText, HeaderValue) {
  // One block serves all the cases. The first field mixes letter case and pads its value with
  // spaces and a tab, so a match proves both the case-blind name lookup and the trimming at both
  // ends.
  const std::string headers =
      "POST /v1/nodes HTTP/1.1\r\n"
      "CONTENT-type:   application/json \t\r\n"
      "X-Spaced : nope\r\n"
      "X-Twice: first\r\n"
      "x-twice: second\r\n"
      "X-Lf: a\nX-Hidden: b\r\n"
      "X-Empty:\r\n\r\n";
  struct Case {
    const char* name;
    const char* value;
  };
  // "x-empty" and "missing" give the same empty string, so a caller cannot tell an empty header
  // from an absent one by this result. The line feed case shows why malformed_header_block
  // matters: header_value keeps the smuggled text inside the value, and the other function reports
  // such a block as malformed.
  const Case cases[] = {
      {"content-type", "application/json"},
      {"Content-Type", "application/json"},
      {"x-spaced", ""},   // white space before the colon does not match
      {"x-twice", "first"},  // the first line wins
      {"x-lf", "a\nX-Hidden: b"},  // a lone line feed does not end a line
      {"x-hidden", ""},
      {"x-empty", ""},
      {"missing", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(header_value(headers, c.name), c.value) << c.name;
}

TEST(ServerHttpText, EveryValueOfANameAndMalformedHeaderBlocks) {
  // Unlike header_value, which stops at the first match, this collects the values in the order
  // they arrive, each trimmed: "A: 1" and "a:  2 " give "1" and "2".
  EXPECT_EQ(header_values("GET / HTTP/1.1\r\nA: 1\r\nB: x\r\na:  2 \r\n\r\n", "a"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(header_values("GET / HTTP/1.1\r\n\r\n", "a").empty());
  // The text is a std::string because two cases carry a NUL byte, where a plain C string would end
  // early and hide the rest of the block.
  struct Case {
    std::string headers;
    bool malformed;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nA:b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded: y\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\tfolded: y\r\n\r\n", true},
      // The request line is no field line, colon or not.
      {"GET /a :b HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /a: HTTP/1.1\r\n\r\n", false},
      // A field line without a colon, folded or not.
      {"GET / HTTP/1.1\r\nno colon \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nA: b\r\n ,chunked\r\n\r\n", true},
      // Bytes that end or split lines for some readers and not others.
      {"GET / HTTP/1.1\r\nA: b\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nA: b\rTransfer-Encoding: chunked\r\n\r\n", true},
      {"GET / HTTP/1.1\nA: b\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nA: b\r\r\n\r\n", true},
      {std::string("GET / HTTP/1.1\r\nA: b") + '\0' + "c\r\n\r\n", true},
      {std::string("GET / HTTP/1.1\r\nA") + '\0' + ": b\r\n\r\n", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(malformed_header_block(c.headers), c.malformed) << c.headers;
}

TEST(ServerHttpText, ContentLength) {
  // An absent header is reported as valid with present false, so valid alone does not mean that a
  // length was given. Overflow comes with valid false and separates a number that is too large
  // from text that is no number; value is 0 in both.
  struct Case {
    const char* headers;
    bool present;
    bool valid;
    uint64_t value;
    bool overflow;
  };
  // Repeated fields are compared as numbers, not text: 5 and 005 agree, 5 and 6 make the result
  // invalid. The limit is 64 bits: 18446744073709551615 is accepted and one more overflows. Most
  // cases have no request line, so the first line is read as a field too.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true, 0, false},
      {"Content-Length: 5\r\ncontent-LENGTH: 5\r\n\r\n", true, true, 5, false},
      {"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", true, false, 0, false},
      {"Content-Length: 5\r\nContent-Length: 005\r\n\r\n", true, true, 5, false},
      {"Content-Length: +5\r\n\r\n", true, false, 0, false},
      {"Content-Length: 5 5\r\n\r\n", true, false, 0, false},
      {"Content-Length: -1\r\n\r\n", true, false, 0, false},
      {"Content-Length: \r\n\r\n", true, false, 0, false},
      {"Content-Length: 18446744073709551616\r\n\r\n", true, false, 0, true},
      {"Content-Length: 99999999999999999999999\r\n\r\n", true, false, 0, true},
      {"Content-Length: 18446744073709551615\r\n\r\n", true, true, 18446744073709551615ull, false},
      // Unlike header_value, white space before the colon still counts.
      {"Content-Length : 7\r\n\r\n", true, true, 7, false},
      {"Content-Length: 7\r\nContent-Length: x\r\n\r\n", true, false, 0, false},
  };
  for (const Case& c : cases) {
    const ContentLength got = parse_content_length(c.headers);
    EXPECT_EQ(got.present, c.present) << c.headers;
    EXPECT_EQ(got.valid, c.valid) << c.headers;
    EXPECT_EQ(got.value, c.value) << c.headers;
    EXPECT_EQ(got.overflow, c.overflow) << c.headers;
  }
}

TEST(ServerHttpText, JsonContentType) {
  // The media type has to end after "json", or be followed by a parameter with optional space
  // before the semicolon. A prefix match would wrongly accept "application/json-seq".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Content-Type: application/json\r\n", true},
      {"Content-Type: application/json; charset=utf-8\r\n", true},
      {"Content-Type: APPLICATION/JSON\r\n", true},
      {"Content-Type: application/json ;x=1\r\n", true},
      {"Content-Type: application/json-seq\r\n", false},
      {"Content-Type: text/plain\r\n", false},
      {"Host: x\r\n", false},
  };
  for (const auto& [headers, json] : cases) EXPECT_EQ(application_json_content_type(headers), json) << headers;
}

TEST(ServerHttpText, QueryString) {
  struct Case {
    const char* target;
    const char* key;
    const char* value;
  };
  // A plus becomes a space and %21 an exclamation mark, with hex digits in either case: %4a and
  // %4A are both J. An escape that is cut short or not hex stays as written. Keys are
  // case-sensitive, unlike header names, and the value starts after the first equals sign, so
  // "b=a=b" gives "a=b".
  const Case cases[] = {
      {"/v1/x?a=1&b=hello+world%21", "b", "hello world!"},
      {"/v1/x?a=1&b=hello+world%21", "a", "1"},
      {"/v1/x?b=50%2", "b", "50%2"},
      {"/v1/x?b=%zz", "b", "%zz"},
      {"/v1/x?b=%4a%4A", "b", "JJ"},
      {"/v1/x?b&c=1", "b", ""},
      {"/v1/x?b=first&b=second", "b", "first"},
      {"/v1/x?B=1", "b", ""},
      {"/v1/x?", "b", ""},
      {"/v1/x", "b", ""},
      {"/v1/x?b=1#frag&c=2", "b", "1#frag"},
      {"/v1/x?b=a=b", "b", "a=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_string(c.target, c.key), c.value) << c.target;
}

TEST(ServerHttpText, QueryU32) {
  struct Case {
    const char* target;
    uint32_t value;
  };
  // Leading digits are enough, so "12abc" reads as 12. With no digit first, or a number above
  // 4294967295, the default is returned; nothing wraps round or is clamped to the limit.
  const Case cases[] = {
      {"/v1/x?top_k=12abc", 12},
      {"/v1/x?top_k=", 5},
      {"/v1/x?top_k=4294967296", 5},
      {"/v1/x?top_k=4294967295", 4294967295u},
      {"/v1/x?top_k=99999999999999999999999", 5},
      {"/v1/x?xtop_k=9", 9},  // found inside another name
      {"/v1/x?top_k=-3", 5},
      {"/v1/x", 5},
  };
  // The default 5 differs from every number the cases can parse, so a result of 5 proves the
  // fallback was taken.
  for (const Case& c : cases) EXPECT_EQ(query_u32(c.target, "top_k", 5), c.value) << c.target;
}

TEST(ServerHttpText, TrimLowerAndDigits) {
  EXPECT_EQ(trim_copy(" \t\n\v\f\r"), "");
  EXPECT_EQ(trim_copy("\v a b \f"), "a b");
  // Only ASCII letters are lowered. The bytes C3 89 are a capital E with acute accent in UTF-8 and
  // stay as they are; its small form would end in A9.
  EXPECT_EQ(lower_copy("AbC-\xC3\x89"), "abc-\xC3\x89");
  // Empty text counts as all digits, so a caller that needs a number has to check for emptiness
  // separately.
  EXPECT_TRUE(all_digits(""));
  EXPECT_TRUE(all_digits("0123"));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_FALSE(all_digits("-1"));
}

TEST(ServerHttpText, JsonEscape) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("\"\\\x08\x0C\x1F", 5), "\\\"\\\\\\b\\f\\u001f"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x00\x0B\x1B", 3), "\\u0000\\u000b\\u001b"},
      {"\x7F\xC3\xA9/", "\x7F\xC3\xA9/"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_escape(c.input), c.output);
}

// Each byte outside a valid UTF-8 sequence becomes U+FFFD; valid sequences of
// every length pass through unchanged.
TEST(ServerHttpText, JsonEscapeReplacesBytesThatAreNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string output;
  };
  // The literal "a\xFF" "b" is split because b is a hex digit and would otherwise join the escape.
  // The upper bound is tested on both sides: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 would
  // be U+110000 and becomes four replacements, one for each byte.
  const Case cases[] = {
      {"\xFF\xFE", r + r},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xC3", r},                          // cut short at the end
      {"\xE2\x82", r + r},                   // each byte of a cut-short sequence
      {"\xE2\x82\"", r + r + "\\\""},        // cut short before a quote, which stays escaped
      {"\x80", r},                          // a lone continuation byte
      {"\xC0\xAF", r + r},                   // overlong
      {"\xED\xA0\x80", r + r + r},            // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\xF5", r},
      {"\xFF\n\xC3\xA9", r + "\\n\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_escape(c.input), c.output) << c.output;
  std::string quoted;
  // The quotes are added by append_json_string itself, and metadata_json applies the same
  // replacement to keys as well as values.
  append_json_string(&quoted, "\xFF");
  EXPECT_EQ(quoted, "\"" + r + "\"");
  EXPECT_EQ(metadata_json({{"k\xFF", "v\xFE"}}), "{\"k" + r + "\":\"v" + r + "\"}");
}

// Request text is logged through json_escape alone: escaping the raw bytes
// gives the same JSON as escaping them after each stray byte was replaced
// by U+FFFD, and valid_utf8 accepts exactly the texts with no stray byte.
TEST(ServerHttpText, EscapingRawBytesEqualsEscapingTheirReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;
    std::string replaced;  // each stray byte as U+FFFD
    bool valid;
  };
  // C0 AF ED A0 80 gives five replacements, two for the overlong pair and three for the surrogate.
  // The last case is a genuine U+FFFD in the input: it is valid, yet escapes to the same JSON as a
  // stray byte, so the escaped text cannot tell the two apart.
  const Case cases[] = {
      {"", "", true},
      {"/v1/nodes/42?x=1", "/v1/nodes/42?x=1", true},
      {"G\xFFT", "G" + r + "T", false},
      {"/v1/nodes/\xFF\xFE", "/v1/nodes/" + r + r, false},
      {"\"\\\n\x01\xC3\xA9", "\"\\\n\x01\xC3\xA9", true},
      {"\xE2\x82\"", r + r + "\"", false},
      {"\xC0\xAF\xED\xA0\x80", r + r + r + r + r, false},
      {"\xF0\x9F\x98\x80\xF4\x90\x80\x80", "\xF0\x9F\x98\x80" + r + r + r + r, false},
      {"\xC3", r, false},
      {r, r, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_escape(c.raw), json_escape(c.replaced)) << c.replaced;
    EXPECT_EQ(valid_utf8(c.raw), c.valid) << c.replaced;
    EXPECT_TRUE(valid_utf8(c.replaced)) << c.replaced;
    // The output has to be valid UTF-8 even where the raw text is not, or a log line holding it
    // would not be valid JSON.
    EXPECT_TRUE(valid_utf8(json_escape(c.raw))) << c.replaced;
  }
}

TEST(ServerHttpText, NumbersMatchPrintfG) {
  // The values sit around the points where %g changes form: 123456 prints in full, 999999.5 rounds
  // up to 1e+06, 0.0001 stays decimal and 1e-5 becomes 1e-05.
  const double cases[] = {0.45,   1.0,     20000.0, 1234567.0, 0.000012, 1.0 / 3.0, -0.0, 0.5,
                          1e-300, 1e300,   -2.5,    123456.0,  999999.5, 0.0001,    1e-5};
  for (const double value : cases) {
    char expected[64];
    std::snprintf(expected, sizeof(expected), "%g", value);
    EXPECT_EQ(format_double(value), expected) << value;
  }
  // Six significant digits are kept, so 1234567 reads back as 1234570: the format loses precision.
  // These literals also pin the text without relying on snprintf.
  EXPECT_EQ(format_double(1234567.0), "1.23457e+06");
  EXPECT_EQ(format_double(0.000012), "1.2e-05");
  EXPECT_EQ(format_double(-0.0), "-0");
  std::string hash;
  append_u32_array(&hash, {0, 4294967295u});
  EXPECT_EQ(hash, "[0,4294967295]");
}

TEST(ServerHttpText, ArraysAndMetadata) {
  std::string out;
  // Both calls append to the same string without clearing it or adding a separator, which is why
  // the two empty arrays run together as "[][]".
  append_string_array(&out, {});
  append_u32_array(&out, {});
  EXPECT_EQ(out + metadata_json({}), "[][]{}");
  std::ostringstream stream;
  append_string_array(stream, {"a\"b", ""});
  append_u32_array(stream, {3, 1});
  EXPECT_EQ(stream.str(), "[\"a\\\"b\",\"\"][3,1]");
  // The keys come out in order, "a\n" before "z", although they are listed the other way round,
  // and both key and value are escaped.
  EXPECT_EQ(metadata_json({{"z", "1"}, {"a\n", "x\\"}}), "{\"a\\n\":\"x\\\\\",\"z\":\"1\"}");
}

TEST(ServerHttpText, EdgeNames) {
  // The position in the array is the number behind the enumerator, so inserting or reordering one
  // in EdgeOrigin breaks this list. Both 5 and 255 give "observed", the same name as 0.
  const char* origins[] = {"observed", "discovered", "inferred", "reinforced", "hypothetical", "observed"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(origin_name(static_cast<EdgeOrigin>(i)), origins[i]) << i;
  EXPECT_STREQ(origin_name(static_cast<EdgeOrigin>(255)), "observed");
  // The fallback for roles is "causal", the name of number 4, not that of number 0; 8 and 200 both
  // reach it.
  const char* roles[] = {"mechanistic", "compressed", "analogical", "predictive", "causal",
                         "contradicts", "supports",   "supersedes", "causal"};
  for (int i = 0; i < 9; ++i) EXPECT_STREQ(role_name(static_cast<EdgeRole>(i)), roles[i]) << i;
  EXPECT_STREQ(role_name(static_cast<EdgeRole>(200)), "causal");
}

}  // namespace
}  // namespace velora::server
