// The JSON writer places every comma itself, in nested and empty scopes, and
// writes values in the server's string and number forms.
#include "server/json_writer.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velora::server {
namespace {

TEST(JsonWriter, ScopesPlaceTheirOwnCommas) {
  std::string out;
  JsonWriter w(&out);
  w.begin_object();
  w.key("empty_object");
  w.begin_object();
  w.end_object();
  w.key("empty_array");
  w.begin_array();
  w.end_array();
  w.key("rows");
  w.begin_array();
  // Row i holds i tags, so the inner array is closed after zero, one and two elements, and a
  // separator leaking from one row to the next would show in the output.
  for (int i = 0; i < 3; ++i) {
    w.begin_object();
    w.member_unsigned("id", static_cast<uint64_t>(i));
    w.key("tags");
    w.begin_array();
    for (int k = 0; k < i; ++k) w.unsigned_number(static_cast<uint64_t>(k));
    w.end_array();
    w.end_object();
  }
  w.end_array();
  // After the nested scopes close, the outer object must still know it has members, or the comma
  // before "last" would be lost.
  w.member_boolean("last", false);
  w.end_object();
  EXPECT_EQ(out,
            "{\"empty_object\":{},\"empty_array\":[],\"rows\":[{\"id\":0,\"tags\":[]},{\"id\":1,\"tags\":[0]},"
            "{\"id\":2,\"tags\":[0,1]}],\"last\":false}");
}

TEST(JsonWriter, ValuesUseTheServersForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The text already in the string must survive: the writer appends and places no comma after the
  // prefix.
  std::string out = "prefix:";
  JsonWriter w(&out);
  w.begin_array();
  // The stray 0xFF byte is replaced by U+FFFD, written as EF BF BD.
  w.string("q\"\\\n\xFF");
  w.number(1.0 / 3.0);
  // JSON has no spelling for infinity or NaN, so both become null.
  w.number(kInf);
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.bare_double(1234567.0);
  w.unsigned_number(18446744073709551615ull);
  w.signed_number(-42);
  w.boolean(true);
  w.null();
  // Raw text goes in unescaped and must already be valid JSON, but it is still separated like any
  // other value.
  w.raw("{\"pre\":1}");
  w.ids({7, 4294967295u});
  w.strings({"a", "b\"c"});
  w.begin_object();
  w.member_string("k\"ey", "v");
  w.member_number("n", -2.5);
  w.member_signed("s", -1);
  w.member_ids("i", {});
  w.member_strings("t", {"x"});
  w.end_object();
  w.end_array();
  EXPECT_EQ(out,
            "prefix:[\"q\\\"\\\\\\n\xEF\xBF\xBD\",0.333333,null,null,1.23457e+06,18446744073709551615,-42,true,"
            "null,{\"pre\":1},[7,4294967295],[\"a\",\"b\\\"c\"],{\"k\\\"ey\":\"v\",\"n\":-2.5,\"s\":-1,\"i\":[],"
            "\"t\":[\"x\"]}]");
}

TEST(JsonWriter, ErrorBodies) {
  EXPECT_EQ(error_json("unknown endpoint"), "{\"error\":\"unknown endpoint\"}");
  // The detail is escaped like any string value, so quotes, newlines and invalid bytes in it
  // cannot break the body.
  EXPECT_EQ(error_json("invalid_json", "line \"1\"\n\xFF"),
            "{\"error\":\"invalid_json\",\"detail\":\"line \\\"1\\\"\\n\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace velora::server
