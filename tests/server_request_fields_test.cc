// Typed readers over a parsed request body: each reader's default, kinds,
// ranges and exact messages, and the enumeration names.

#include "server/request_fields.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"

namespace velora::server {
namespace {

// Feeds small JSON bodies to the readers that pull one member out of a request, and plain names to
// the enumeration parsers, then compares the stored value or the exact error text. Documents start
// as literal text that object_of parses; a reader then gets the document, a member name, its
// default or limits, an output and an error string. A body that does not parse is recorded as a
// failure with its text, but the test goes on with whatever document resulted. Expected texts are
// matched in full, so rewording a message means changing the case that holds it.
JsonDocument object_of(const std::string& body) {
  JsonDocument value;
  std::string error;
  EXPECT_TRUE(parse_json_object(body, &value, &error)) << body << ": " << error;
  return value;
}

// "ok:<value>" or the reader's message, for one member literal.
template <typename T>
std::string read_integer(const std::string& literal) {
  T value{};
  std::string error;
  // The literal is pasted in unquoted, so its JSON kind is up to the caller: 7 arrives as a
  // number, while "\"7\"" arrives as a string and must be refused. The member is present in each
  // body built here, so the default T{} plays no part.
  if (!extraction_integer_field<T>(object_of("{\"count\":" + literal + "}"), "count", T{}, &value, &error)) {
    return error;
  }
  return "ok:" + std::to_string(value);
}

TEST(ServerRequestFields, UnknownFieldsReportTheFirstInKeyOrder) {
  std::string error;
  const std::vector<std::string> allowed = {"alpha", "beta"};
  // The members stand in the opposite order to the allowed list, which shows that the order of the
  // list does not matter.
  EXPECT_TRUE(reject_unknown_json_fields(object_of("{\"beta\":1,\"alpha\":2}"), allowed, "request", &error));
  EXPECT_TRUE(reject_unknown_json_fields(object_of("{}"), allowed, "request", &error));
  // The body names zeta first, yet the message must name gamma. The report follows sorted keys
  // rather than the order of the request text, so it stays the same however a client arranges its
  // members.
  EXPECT_FALSE(reject_unknown_json_fields(object_of("{\"zeta\":1,\"gamma\":2}"), allowed, "request", &error));
  EXPECT_EQ(error, "request contains unsupported field 'gamma'");
}

TEST(ServerRequestFields, Integers) {
  // 4294967295 is 2^32 - 1, so the first two cases sit on either side of the limit. 1.0 and 1e3
  // have whole values but are still refused, because a fraction or exponent in the spelling
  // already makes the literal a non-integer. That gives a different message from a number that is
  // merely too large.
  const std::vector<std::pair<std::string, std::string>> u32_cases = {
      {"4294967295", "ok:4294967295"},
      {"4294967296", "count is outside its supported integer range"},
      {"-1", "count is outside its supported integer range"},
      {"1.0", "count must be an integer"},
      {"1e3", "count must be an integer"},
      {"\"7\"", "count must be an integer"},
      {"true", "count must be an integer"},
  };
  for (const auto& [literal, expected] : u32_cases) EXPECT_EQ(read_integer<uint32_t>(literal), expected) << literal;
  // Both ends of the signed range are accepted, and one past the top is refused. A negative zero
  // is a valid signed integer and comes out as plain 0.
  const std::vector<std::pair<std::string, std::string>> i32_cases = {
      {"-2147483648", "ok:-2147483648"},
      {"2147483647", "ok:2147483647"},
      {"2147483648", "count is outside its supported integer range"},
      {"-0", "ok:0"},
  };
  for (const auto& [literal, expected] : i32_cases) EXPECT_EQ(read_integer<int32_t>(literal), expected) << literal;
  // The largest value, 2^64 - 1, must come back digit for digit. A double could not carry it,
  // since it would round to 2^64. Unlike the signed case, -0 is out of range here: the minus sign
  // alone rules it out for this unsigned type.
  const std::vector<std::pair<std::string, std::string>> u64_cases = {
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "count is outside its supported integer range"},
      {"-0", "count is outside its supported integer range"},
  };
  for (const auto& [literal, expected] : u64_cases) EXPECT_EQ(read_integer<uint64_t>(literal), expected) << literal;

  uint32_t value = 0;
  std::string error;
  // The output starts at 0, so 17 can only have come from the default for the absent member.
  EXPECT_TRUE(extraction_integer_field<uint32_t>(object_of("{}"), "count", 17u, &value, &error));
  EXPECT_EQ(value, 17u);
}

TEST(ServerRequestFields, BooleansAndDoubles) {
  bool flag = false;
  double number = 0;
  std::string error;
  EXPECT_TRUE(extraction_bool_field(object_of("{\"on\":true}"), "on", false, &flag, &error));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(extraction_bool_field(object_of("{}"), "on", true, &flag, &error));
  EXPECT_TRUE(flag);
  // The number 1 is not taken as true; only the JSON literals count as booleans.
  EXPECT_FALSE(extraction_bool_field(object_of("{\"on\":1}"), "on", false, &flag, &error));
  EXPECT_EQ(error, "on must be a boolean");

  // The largest double is about 1.8e308, so 1e308 fits and 1e309 would overflow to infinity. The
  // reader must report that as a range error instead of storing an infinity.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1e308", "ok"},
      {"-0.5", "ok"},
      {"1e309", "x is outside its supported numeric range"},
      {"-1e309", "x is outside its supported numeric range"},
      {"true", "x must be a number"},
      {"\"1\"", "x must be a number"},
  };
  for (const auto& [literal, expected] : cases) {
    const bool ok = extraction_double_field(object_of("{\"x\":" + literal + "}"), "x", 0, &number, &error);
    // The error string is shared by all cases and read only when the call fails, so a message left
    // by an earlier case cannot spoil a later "ok".
    EXPECT_EQ(ok ? "ok" : error, expected) << literal;
  }
  EXPECT_TRUE(extraction_double_field(object_of("{\"x\":-0.5}"), "x", 0, &number, &error));
  // Exact comparison is sound because -0.5 has an exact binary form; the 0.45 below is the same
  // literal passed in and handed back.
  EXPECT_EQ(number, -0.5);
  EXPECT_TRUE(extraction_double_field(object_of("{}"), "x", 0.45, &number, &error));
  EXPECT_EQ(number, 0.45);
}

TEST(ServerRequestFields, Strings) {
  struct Case {
    std::string body;
    bool required;
    std::string result;  // "=<value>" on success, else the message
  };
  // The limit passed below is 8 bytes, so eight characters pass and nine do not. An empty string
  // and an absent member are both fine when the field is optional, but each has its own message
  // when it is required.
  const Case cases[] = {
      {"{\"s\":\"12345678\"}", true, "=12345678"},
      {"{\"s\":\"123456789\"}", false, "s exceeds 8 bytes"},
      {"{\"s\":\"\"}", false, "="},
      {"{\"s\":\"\"}", true, "s must not be empty"},
      {"{}", true, "s is required"},
      {"{}", false, "="},
      {"{\"s\":5}", false, "s must be a string"},
  };
  for (const Case& c : cases) {
    // The output starts non-empty on purpose: the optional "{}" case expects "=", so the reader
    // has to clear the old text when the member is absent.
    std::string out = "previous";
    std::string error;
    const bool ok = extraction_string_field(object_of(c.body), "s", 8, c.required, &out, &error);
    EXPECT_EQ(ok ? "=" + out : error, c.result) << c.body;
  }
}

TEST(ServerRequestFields, Metadata) {
  // Builds distinct keys so that no entry collapses into another: members(2) gives
  // {"metadata":{"k0":"v","k1":"v"}}.
  auto members = [](size_t count) {
    std::string body = "{\"metadata\":{";
    for (size_t i = 0; i < count; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    return body + "}}";
  };
  // The key is quoted here but the value is not, so callers must pass value as finished JSON;
  // passing 1 produces a number.
  auto one = [](const std::string& key, const std::string& value) {
    return "{\"metadata\":{\"" + key + "\":" + value + "}}";
  };
  // The text is 65538 characters long with its two quotes, but the limit counts only the 65536
  // bytes between them.
  const std::string quoted_64k = "\"" + std::string(65536, 'v') + "\"";
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {members(128), ""},
      {members(129), "metadata exceeds 128 entries"},
      {one(std::string(1024, 'k'), "\"v\""), ""},
      {one(std::string(1025, 'k'), "\"v\""), "metadata key must be between 1 and 1024 bytes"},
      {one("", "\"v\""), "metadata key must be between 1 and 1024 bytes"},
      {one("velora_x", "\"v\""), "metadata key 'velora_x' uses the reserved velora_ namespace"},
      {one("k", quoted_64k), ""},
      {one("k", "\"" + std::string(65537, 'v') + "\""), "metadata value for 'k' exceeds 65536 bytes"},
      {one("k", "1"), "metadata value for 'k' must be a string"},
      {"{\"metadata\":[]}", "metadata must be an object of string values"},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    // A fresh map for each case matters because the reader adds to what the map already holds.
    std::map<std::string, std::string> out;
    std::string error;
    const bool ok = extraction_metadata(object_of(c.body), &out, &error);
    // Only the start of the body is printed on failure, as some bodies run past 64 KiB.
    EXPECT_EQ(ok ? "" : error, c.error) << c.body.substr(0, 60);
  }
  // An entry already in the map wins over the request: "a" keeps its value although the body sends
  // "new", while "b" is added.
  std::map<std::string, std::string> out = {{"a", "kept"}};
  std::string error;
  ASSERT_TRUE(extraction_metadata(object_of("{\"metadata\":{\"a\":\"new\",\"b\":\"x\"}}"), &out, &error));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "kept"}, {"b", "x"}}));
}

TEST(ServerRequestFields, ReadersTreatANonObjectAsEmpty) {
  JsonDocumentValue array;
  // Only the kind is set. An optional reader falls back to its default, and a required one reports
  // the member as missing rather than complaining about the kind of the document.
  array.kind = JsonKind::json_array;
  uint32_t value = 0;
  std::string text;
  std::string error;
  EXPECT_TRUE(extraction_integer_field<uint32_t>(array, "count", 3u, &value, &error));
  EXPECT_EQ(value, 3u);
  EXPECT_FALSE(extraction_string_field(array, "name", 8, true, &text, &error));
  EXPECT_EQ(error, "name is required");
}

TEST(ServerRequestFields, EnumerationNames) {
  // Starts at a mode other than balanced, so the result for the empty name must have been written
  // by the parser.
  QueryMode mode = QueryMode::empirical;
  EXPECT_TRUE(parse_query_mode("", &mode));
  EXPECT_EQ(mode, QueryMode::balanced);
  EXPECT_TRUE(parse_query_mode("theoretical", &mode));
  EXPECT_EQ(mode, QueryMode::theoretical);
  EXPECT_TRUE(parse_query_mode("empirical", &mode));
  // Mode names are case sensitive, unlike the defect, origin and role names below.
  EXPECT_FALSE(parse_query_mode("Balanced", &mode));
  EXPECT_EQ(mode, QueryMode::empirical);  // unchanged

  // Case is ignored and the underscore in stone_wales may be left out, but a space in its place is
  // refused further down. The empty name means none.
  const std::vector<std::pair<std::string, DefectType>> defects = {
      {"", DefectType::none},          {"None", DefectType::none},
      {"vacancy", DefectType::vacancy}, {"substitution", DefectType::substitution},
      {"Stone_Wales", DefectType::stone_wales}, {"stonewales", DefectType::stone_wales},
      {"STRAIN", DefectType::strain},  {"doped", DefectType::doped},
      {"boundary", DefectType::boundary}};
  for (const auto& [name, type] : defects) {
    DefectType got = DefectType::vacancy;
    EXPECT_TRUE(parse_defect_type(name, &got)) << name;
    EXPECT_EQ(got, type) << name;
  }
  DefectType unchanged = DefectType::doped;
  EXPECT_FALSE(parse_defect_type("stone wales", &unchanged));
  EXPECT_EQ(unchanged, DefectType::doped);

  // This parser has no way to fail: the empty name and the unknown "guessed" both become observed.
  const std::vector<std::pair<std::string, EdgeOrigin>> origins = {
      {"discovered", EdgeOrigin::discovered}, {"Inferred", EdgeOrigin::inferred},
      {"REINFORCED", EdgeOrigin::reinforced}, {"hypothetical", EdgeOrigin::hypothetical},
      {"observed", EdgeOrigin::observed},     {"", EdgeOrigin::observed},
      {"guessed", EdgeOrigin::observed}};
  for (const auto& [name, origin] : origins) EXPECT_EQ(parse_origin(name), origin) << name;

  // Several roles have a second spelling, such as support for supports, and the empty name gives
  // causal.
  const std::vector<std::pair<std::string, EdgeRole>> roles = {
      {"mechanistic", EdgeRole::mechanistic}, {"compressed", EdgeRole::compressed},
      {"analogical", EdgeRole::analogical},   {"predictive", EdgeRole::predictive},
      {"contradicts", EdgeRole::contradicts}, {"Contradiction", EdgeRole::contradicts},
      {"supports", EdgeRole::supports},       {"SUPPORT", EdgeRole::supports},
      {"supersedes", EdgeRole::supersedes},   {"supersession", EdgeRole::supersedes},
      {"causes", EdgeRole::causal},           {"", EdgeRole::causal}};
  for (const auto& [name, role] : roles) EXPECT_EQ(parse_role(name), role) << name;
}

}  // namespace
}  // namespace velora::server
