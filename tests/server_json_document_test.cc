// The strict JSON reader (each failure with its byte offset, the nesting
// bound, string decoding) and the lenient field scanners.

#include "server/json_document.h"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/request_fields.h"

namespace velora::server {
namespace {

// Success comes back as the text "ok", so a body that parses by mistake shows up in a table of
// expected messages as a plain mismatch. The body goes through parse_json_object, so the
// trailing-data and object checks apply as well as the grammar.
std::string parse_error(const std::string& body) {
  JsonDocument value;
  std::string error;
  if (parse_json_object(body, &value, &error)) return "ok";
  return error;
}

// Parses `body` as one value with nothing after it.
bool parse_whole(const std::string& body, JsonDocument* out, std::string* error) {
  // The document serves twice here: the parser keeps its storage in it, and parse_value below
  // writes the root value to it. Unlike parse_json_object, this path accepts a root that is not an
  // object, which the bare arrays of the nesting test need.
  JsonDocumentParser parser(body, out, error);
  if (!parser.parse_value(out, 0)) return false;
  parser.skip_space();
  // Trailing space is skipped first, so whitespace after the value is accepted and any other
  // leftover byte is reported at its own offset.
  return parser.pos == body.size() || parser.fail("unexpected trailing JSON data");
}

// With the outermost array at depth 0, inner sits at depth `depth`: nested_arrays(2, "1") is
// [[1]], with the 1 at depth 2. An empty inner makes the innermost array the deepest value, at
// depth - 1.
std::string nested_arrays(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ServerJsonDocument, EachFailureNamesItsByte) {
  struct Case {
    std::string body;
    std::string error;
  };
  // An offset is where the reader stood when it gave up, often just past the offending text. In
  // the "\q" case the backslash is byte 6 and the q byte 7, yet the error names byte 8; a bad hex
  // digit or a control character is likewise passed by one. A truncated unicode escape names the
  // place of its first digit instead. A duplicate key is reported after its value has been read,
  // hence byte 12 and not byte 7. "01" is no object either, but the trailing-data error comes
  // first.
  const Case cases[] = {
      {"{\"a\":1,}", "expected JSON string at byte 7"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' in object at byte 7"},
      {"{\"a\" 1}", "expected ':' after object key at byte 5"},
      {"{\"a\":1,\"a\":2}", "duplicate object key at byte 12"},
      {"{\"a\":1,\"a\":[}", "invalid JSON value at byte 12"},  // the value's error comes first
      {"{\"a\":1", "expected ',' or '}' in object at byte 6"},
      {"{\"a\":[1,2}", "expected ',' or ']' in array at byte 9"},
      {"{\"a\":[1,]}", "invalid JSON value at byte 8"},
      {"{1:2}", "expected JSON string at byte 1"},
      {"{", "expected JSON string at byte 1"},
      {"01", "unexpected trailing JSON data at byte 1"},
      {"1.", "invalid JSON fraction at byte 2"},
      {"1.x", "invalid JSON fraction at byte 2"},
      {"1e+", "invalid JSON exponent at byte 3"},
      {"1E", "invalid JSON exponent at byte 2"},
      {"-x", "invalid JSON number at byte 1"},
      {"-", "invalid JSON number at byte 1"},
      {"tru", "invalid JSON value at byte 0"},
      {"  ", "unexpected end of JSON at byte 2"},
      {"", "unexpected end of JSON at byte 0"},
      {"[]", "request body must be a JSON object"},
      {"\"x\"", "request body must be a JSON object"},
      {"{} {}", "unexpected trailing JSON data at byte 3"},
      {"{\"a\":\"x\ty\"}", "unescaped control character in string at byte 8"},
      {"{\"a\":\"x", "unterminated JSON string at byte 7"},
      {"{\"a\":\"x\\", "truncated string escape at byte 8"},
      {"{\"a\":\"\\q\"}", "invalid string escape at byte 8"},
      {"{\"a\":\"\\u12", "truncated unicode escape at byte 8"},
      {"{\"a\":\"\\u12g4\"}", "invalid unicode escape at byte 11"},
      {"{\"a\":\"\\uDE00\"}", "low surrogate without high surrogate at byte 12"},
      {"{\"a\":\"\\uD83Dx\"}", "high surrogate without low surrogate at byte 12"},
      {"{\"a\":\"\\uD83D\\u0041\"}", "invalid low surrogate at byte 18"},
      {"{\"a\":\"\\uD83D\\u00", "truncated unicode escape at byte 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.body), c.error) << c.body;
}

TEST(ServerJsonDocument, NestingStopsAtDepthSixteen) {
  JsonDocument value;
  std::string error;
  EXPECT_TRUE(parse_whole(nested_arrays(16, "1"), &value, &error)) << error;
  EXPECT_TRUE(parse_whole(nested_arrays(16, ""), &value, &error)) << error;  // empty array at depth 15
  EXPECT_TRUE(parse_whole(nested_arrays(17, ""), &value, &error)) << error;  // empty array at depth 16
  // The bound applies to scalars too: the 1 sits at depth 17 behind 17 brackets, so the failure
  // names byte 17, where that value would begin.
  EXPECT_FALSE(parse_whole(nested_arrays(17, "1"), &value, &error));
  EXPECT_EQ(error, "JSON nesting is too deep at byte 17");
  // Objects count the same way, and a hostile depth fails without recursion.
  std::string objects;
  // Each opening is five bytes long, so 17 of them put the innermost value at byte 17 * 5 = 85.
  for (int i = 0; i < 17; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects + "1" + std::string(17, '}')), "JSON nesting is too deep at byte 85");
  // The closing brackets are missing as well, but the depth error is met first, at the same byte
  // as with 17 arrays.
  EXPECT_EQ(parse_error(std::string(200000, '[')), "JSON nesting is too deep at byte 17");
}

TEST(ServerJsonDocument, ValuesKeepTheirText) {
  JsonDocument value;
  std::string error;
  ASSERT_TRUE(parse_json_object(
      " {\"b\":-0.50e+3,\"a\":[true,false,null,\"\\uD83D\\uDE00\\u00e9\\u20AC\\u0000\\/\\b\\f\\n\\r\\t\"]}\n",
      &value, &error))
      << error;
  ASSERT_EQ(value.members().size(), 2u);
  EXPECT_EQ(value.members().begin()->first, "a");  // key order, not input order
  const JsonDocumentValue& number = value.members().at("b");
  EXPECT_EQ(number.kind, JsonKind::json_number);
  // A number keeps its source spelling; it is not normalized to -500, so callers choose how to
  // convert it.
  EXPECT_EQ(number.text_value(), "-0.50e+3");
  // The span looks into storage held by the document, so value has to stay alive and unchanged
  // while items is in use.
  const std::span<const JsonDocumentValue> items = value.members().at("a").elements();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, JsonKind::json_bool);
  EXPECT_TRUE(items[0].bool_value);
  EXPECT_EQ(items[1].kind, JsonKind::json_bool);
  EXPECT_FALSE(items[1].bool_value);
  EXPECT_EQ(items[2].kind, JsonKind::json_null);
  EXPECT_EQ(items[3].kind, JsonKind::json_string);
  // The explicit length is needed because of the decoded zero byte: built from the pointer alone,
  // the expected string would end after 9 bytes. The count is 4 + 2 + 3 bytes of UTF-8, the zero
  // byte, the slash and five control characters, 16 in all.
  EXPECT_EQ(items[3].text_value(), std::string("\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC\0/\b\f\n\r\t", 16));
}

TEST(ServerJsonDocument, RawHighBytesPassUnchecked) {
  JsonDocument value;
  std::string error;
  ASSERT_TRUE(parse_json_object("{\"k\":\"\xFF\xC3\xA9\"}", &value, &error)) << error;
  // 0xFF cannot occur in valid UTF-8, yet it comes back unchanged: the strict reader checks JSON
  // syntax, not the encoding of string contents.
  EXPECT_EQ(value.members().at("k").text_value(), "\xFF\xC3\xA9");
}

TEST(ServerJsonDocument, MissingOutputFails) {
  const std::string body = "1";
  std::string error;
  JsonDocument document;
  JsonDocumentParser parser(body, &document, &error);
  EXPECT_FALSE(parser.parse_value(nullptr, 0));
  EXPECT_EQ(error, "missing JSON output at byte 0");
  JsonDocumentParser silent(body, &document, nullptr);
  EXPECT_FALSE(silent.parse_value(nullptr, 0));  // no sink: just false
  // Nowhere to keep the values is the same failure.
  error.clear();
  // The error was cleared just before because the same message is expected again; a leftover from
  // the first parser would satisfy the comparison.
  JsonDocumentParser storeless(body, nullptr, &error);
  EXPECT_FALSE(storeless.parse_value(&document, 0));
  EXPECT_EQ(error, "missing JSON output at byte 0");
}

TEST(ServerJsonScan, JsonValue) {
  struct Case {
    std::string body;
    std::string key;
    std::string value;
  };
  // The scanner does not follow structure: it takes the first quoted key that a colon follows, at
  // whatever depth. Unquoted values end at a comma or closing brace and lose trailing space, so "
  // 9 ,x" gives "9". An empty result can mean a missing key, an unreadable value or a genuine
  // empty string, and callers cannot tell these apart.
  const Case cases[] = {
      {"{\"outer\":{\"id\":5},\"id\":7}", "id", "5"},               // nested member found first
      {"{\"text\":\"see \"id\": 9 ,x\",\"id\":3}", "id", "9"},  // matches inside a string
      {"{\"id\" x, \"id\" : 4}", "id", "4"},                         // first match followed by ':'
      // An object or an array is neither text nor number: unreadable.
      {"{\"k\":[1,2]}", "k", ""},
      {"{\"k\":[\"a\",\"b\"]}", "k", ""},
      {"{\"k\":{\"x\":1}}", "k", ""},
      {"{\"k\": {}}", "k", ""},
      {"{\"k\":\"{x\"}", "k", "{x"},                               // quoted: text
      {"{\"k\":12 }", "k", "12"},
      {"{\"k\": }", "k", ""},
      {"{\"k\":", "k", ""},
      {"{\"k\":true}", "k", "true"},
      {"{\"k\":\"abc", "k", "abc"},                                  // unterminated: to the end
      {"{\"k\":\"ab\\", "k", "ab\\"},                                // a trailing backslash stays
      {"{\"K\":1}", "k", ""},
      {"{\"k\":\"\"}", "k", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_value(c.body, c.key), c.value) << c.body;
}

TEST(ServerJsonScan, StringEscapesAreTranslated) {
  struct Case {
    std::string escaped;
    std::string decoded;
  };
  const Case cases[] = {
      {"a\\\"b", "a\"b"},
      {"a\\\\b", "a\\b"},
      {"a\\/b", "a/b"},
      {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {"\\uD83D\\uDE00!", "\xF0\x9F\x98\x80!"},
      {"\\\\\"", "\\"},  // an escaped backslash does not escape the quote after it
      // Unreadable: read as absent.
      {"\\uD83D", ""},
      {"\\uD83Dx", ""},
      {"\\uD83D\\u0041", ""},
      {"\\uDE00", ""},
      {"\\u12", ""},
      {"\\u12g4", ""},
      {"\\q", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_value("{\"k\":\"" + c.escaped + "\"}", "k"), c.decoded) << c.escaped;
  }
}

TEST(ServerJsonScan, Numbers) {
  struct Case {
    std::string value;
    uint32_t u32;
    uint64_t u64;
  };
  // json_u32 accepts leading digits and ignores what follows, while json_u64 wants the entire text
  // to be a number: "12abc" gives 12 and the fallback 0. Values out of range also give the
  // fallback, so 4294967296 is 99 for one and itself for the other.
  const Case cases[] = {
      {"12abc", 12, 0},
      {"-1", 99, 18446744073709551615ull},  // a minus sign wraps
      {"-0", 0, 0},
      {"4294967295", 4294967295u, 4294967295ull},
      {"4294967296", 99, 4294967296ull},
      {"18446744073709551615", 99, 18446744073709551615ull},
      {"18446744073709551616", 99, 0},
      {"\"7\"", 7, 7},
      {"\" 7\"", 7, 7},
      {"+8", 8, 8},
      {"x", 99, 0},
      {"\"\"", 99, 0},
      // A fraction or an exponent is no whole number, nor is an object or an
      // array; quoted text is read as it always was.
      {"1e3", 99, 0},
      {"2.9", 99, 0},
      {"0.5", 99, 0},
      {"7E0", 99, 0},
      {"[5]", 99, 0},
      {"{\"v\":5}", 99, 0},
      {"\"2.9\"", 2, 0},
  };
  for (const Case& c : cases) {
    const std::string body = "{\"n\":" + c.value + "}";
    EXPECT_EQ(json_u32(body, "n", 99), c.u32) << c.value;
    // The fallback here is 0, so a 0 in the u64 column stands for a rejected value as well as for
    // a parsed zero.
    EXPECT_EQ(json_u64(body, "n", 0), c.u64) << c.value;
  }
  EXPECT_EQ(json_u32("{}", "n", 99), 99u);
  // json_whole_number returns text, not a number, with empty for a bare fraction. Quoted text
  // skips that check, so "1.0" in quotes passes through.
  EXPECT_EQ(json_whole_number("{\"n\":12}", "n"), "12");
  EXPECT_EQ(json_whole_number("{\"n\":1.0}", "n"), "");
  EXPECT_EQ(json_whole_number("{\"n\":\"1.0\"}", "n"), "1.0");
}

TEST(ServerJsonScan, Doubles) {
  struct Case {
    std::string value;
    double expected;
  };
  // The fallback -3 is no case's real value, so it marks a rejection. Both overflow (1e999) and
  // underflow (1e-400) are rejected, though a spelled-out inf is accepted. Hexadecimal is read
  // too: 0x1p3 is 1 * 2^3 = 8.
  const Case cases[] = {
      {"0.25", 0.25}, {"-1.5e2", -150}, {"7abc", 7},   {"\"0.5\"", 0.5},  {"1e999", -3},
      {"x", -3},      {"0x1p3", 8},     {"-0x10", -16}, {"+2", 2},        {"--2", -3},
      {"inf", std::numeric_limits<double>::infinity()}, {"1e-400", -3},
      {"[0.5]", -3},  {"{\"v\":0.5}", -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_double("{\"d\":" + c.value + "}", "d", -3), c.expected) << c.value;
  }
  // NaN compares unequal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(json_double("{\"d\":nan}", "d", -3)));
}

}  // namespace
}  // namespace velora::server
