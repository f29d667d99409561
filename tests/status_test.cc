// Status as text: what logs and people see for each outcome.
#include "storage/status.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

// A success prints no separator, while an error keeps its ": " even when the message is empty. A
// prefix goes in front of the message, not the code, and a code without a name, such as 99, prints
// as its number.
TEST(StatusTest, ToStringNamesTheCodeBeforeTheMessage) {
  struct Case {
    Status status;
    const char* text;
  };
  const Case cases[] = {
      {Status::Ok(), "OK"},
      {io_error("cannot open velora.wal"), "io_error: cannot open velora.wal"},
      {Status(StatusCode::invalid_configuration, "dimension must be > 0"),
       "invalid_configuration: dimension must be > 0"},
      {Status(StatusCode::unsupported, ""), "unsupported: "},
      {prefixed("replay: ", corruption("bad frame")), "corruption: replay: bad frame"},
      {Status(static_cast<StatusCode>(99), "from a newer engine"), "code 99: from a newer engine"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
}

TEST(StatusTest, EveryCodeHasItsEnumeratorName) {
  // EXPECT_STREQ compares the characters; EXPECT_EQ would compare the pointers.
  EXPECT_STREQ(status_code_name(0), "ok");
  EXPECT_STREQ(status_code_name(static_cast<int32_t>(StatusCode::wal_corruption)), "wal_corruption");
  EXPECT_STREQ(status_code_name(static_cast<int32_t>(StatusCode::unsupported)), "unsupported");
  // Codes must run from 0 to unsupported without a gap, since a missing name gives nullptr.
  for (int32_t code = 0; code <= static_cast<int32_t>(StatusCode::unsupported); ++code) {
    EXPECT_NE(status_code_name(code), nullptr) << code;
  }
  EXPECT_EQ(status_code_name(-1), nullptr);
  // A new enumerator with the value 13 would make this fail.
  EXPECT_EQ(status_code_name(13), nullptr);
}

}  // namespace
}  // namespace velora
