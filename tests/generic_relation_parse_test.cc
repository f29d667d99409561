// Reading generic relation records: one table of (line -> record or error)
// per line format, and the rules shared by all formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/generic_relation.h"

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Expected {
  std::string subject, relation, object, subject_type, object_type;
};

struct Case {
  std::string line;
  bool accepted;
  Expected record;  // when accepted
};

// Parses each line on its own as line 2 of a text (after a comment line) and
// checks the one record, or the one error naming line 2.
void check_table(const std::string& format, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const GenericRelationParseResult r =
        parse_generic_relations("# header\n" + c.line + "\n", format, "src");
    SCOPED_TRACE(format + " line [" + c.line + "]");
    if (!c.accepted) {
      EXPECT_THAT(r.records, IsEmpty());
      EXPECT_THAT(r.errors, ElementsAre("line 2: cannot parse " + format + " relation"));
      continue;
    }
    ASSERT_THAT(r.errors, IsEmpty());
    ASSERT_EQ(r.records.size(), 1u);
    const GenericRelationRecord& got = r.records[0];
    EXPECT_EQ(got.subject, c.record.subject);
    EXPECT_EQ(got.relation, c.record.relation);
    EXPECT_EQ(got.object, c.record.object);
    EXPECT_EQ(got.subject_type, c.record.subject_type);
    EXPECT_EQ(got.object_type, c.record.object_type);
    EXPECT_EQ(got.source, "src");
    EXPECT_EQ(got.confidence, 0.85);
    EXPECT_EQ(got.valid_from, "");
    EXPECT_EQ(got.valid_until, "");
  }
}

TEST(GenericRelationParse, Tsv) {
  check_table("tsv", {
      {"alice\tknows\tbob", true, {"alice", "knows", "bob", "", ""}},
      {"alice\tknows\tbob\r", true, {"alice", "knows", "bob", "", ""}},
      {"\"alice\tknows\tbob\"", true, {"alice", "knows", "bob", "", ""}},
      {" \"alice\" \t \"knows\" \t bob ", true, {"alice", "knows", "bob", "", ""}},
      {"a\tb\tc\td\te\tf", true, {"a", "b", "c", "d", "e"}},
      {"a\t\tc", true, {"a", "", "c", "", ""}},
      {"a\tb\tc\t", true, {"a", "b", "c", "", ""}},
      {"a\tb\tc\t\tperson", true, {"a", "b", "c", "", "person"}},
      {"a\tb", false, {}},
      {"a\tb\t", false, {}},
      {"a b c", false, {}},
      // An empty first field stays first: the object never moves into the
      // relation's place.
      {"\tknows\tbob", true, {"", "knows", "bob", "", ""}},
      {"\talice\tknows\tbob", true, {"", "alice", "knows", "bob", ""}},
      {"\"\tknows\tbob\"\r", true, {"", "knows", "bob", "", ""}},
      {"  \tknows\tbob", true, {"", "knows", "bob", "", ""}},
  });
}

TEST(GenericRelationParse, Pipe) {
  check_table("pipe", {
      {" alice | works at | acme | person ", true, {"alice", "works at", "acme", "person", ""}},
      {"a||c", true, {"a", "", "c", "", ""}},
      {"|||", true, {"", "", "", "", ""}},
      {"a|b", false, {}},
      {"a|b|c||org", true, {"a", "b", "c", "", "org"}},
      {"a|b|c|", true, {"a", "b", "c", "", ""}},
      {"\"a\"|\"b\"|\"c\"\r", true, {"a", "b", "c", "", ""}},
      {"|knows|bob", true, {"", "knows", "bob", "", ""}},
      {"\"|knows|bob\"", true, {"", "knows", "bob", "", ""}},
      {"\t|knows|bob\t", true, {"", "knows", "bob", "", ""}},
      {"a\tb\tc", false, {}},
  });
}

TEST(GenericRelationParse, Rdf) {
  check_table("rdf", {
      {"<alice> <knows> <bob> .", true, {"alice", "knows", "bob", "", ""}},
      {"<alice> <knows> <bob>.", true, {"alice", "knows", "bob", "", ""}},
      {"alice knows \"hello world\" .", true, {"alice", "knows", "hello", "", ""}},
      {"<a>\t<b>\v<c> extra words", true, {"a", "b", "c", "", ""}},
      {"<> < > .", true, {"", "<", ">", "", ""}},
      {"<alice> <knows> .", false, {}},
      {"<alice> <knows> <bob> ..", true, {"alice", "knows", "bob", "", ""}},
      {"<alice> <knows> <bob>..", true, {"alice", "knows", "<bob>.", "", ""}},
      {"a b c\r", true, {"a", "b", "c", "", ""}},
  });
}

TEST(GenericRelationParse, Token) {
  check_table("token", {
      {"S=alice P=knows O=bob note", true, {"alice", "knows", "bob", "", ""}},
      {"OBJ=bob SUBJ=alice REL=knows", true, {"alice", "knows", "bob", "", ""}},
      {"S=alice P=knows", false, {}},
      {"s=alice P=knows O=bob", false, {}},
      {"S=alice P=knows O=bob S=", false, {}},
      {"S=a P=x=y O=\"b\"", true, {"a", "x=y", "b", "", ""}},
      {"S=a S=c P=p O=o", true, {"c", "p", "o", "", ""}},
      {"X=1 S=a P=p O=o =z", true, {"a", "p", "o", "", ""}},
  });
}

TEST(GenericRelationParse, SharedRules) {
  for (const std::string format : {"tsv", "pipe", "rdf", "token"}) {
    const GenericRelationParseResult r =
        parse_generic_relations("\n   \n# c\n  \t# indented comment\r\n\"\"\n", format, "s");
    EXPECT_THAT(r.records, IsEmpty()) << format;
    EXPECT_THAT(r.errors, IsEmpty()) << format;
    EXPECT_THAT(parse_generic_relations("", format, "s").errors, IsEmpty());
  }
  // CRLF like LF; a last line without a line feed still counts.
  const GenericRelationParseResult crlf =
      parse_generic_relations("a|b|c\r\n\r\nbad\r\nd|e|f", "pipe", "s");
  ASSERT_EQ(crlf.records.size(), 2u);
  EXPECT_EQ(crlf.records[1].subject, "d");
  EXPECT_THAT(crlf.errors, ElementsAre("line 3: cannot parse pipe relation"));
  // Unknown formats, also by case, fail every data line with the name as passed.
  for (const std::string format : {"TSV", "", "csv"}) {
    const GenericRelationParseResult r = parse_generic_relations("#x\na\tb\tc\n\na|b|c", format, "s");
    EXPECT_THAT(r.records, IsEmpty());
    EXPECT_THAT(r.errors, ElementsAre("line 2: cannot parse " + format + " relation",
                                      "line 4: cannot parse " + format + " relation"));
  }
}

// Room for records follows the records produced, never the text's size: a
// large text of blank lines, comments or unreadable lines holds none.
TEST(GenericRelationParse, ReservesOnlyForRecordsProduced) {
  constexpr size_t kLines = 4 << 20;  // 4 MiB of line feeds
  const std::string blank(kLines, '\n');
  EXPECT_EQ(parse_generic_relations(blank, "pipe", "s").records.capacity(), 0u);
  std::string comments;
  for (size_t i = 0; i < 100000; ++i) comments += "# c\n|\n";
  const GenericRelationParseResult unreadable = parse_generic_relations(comments, "pipe", "s");
  EXPECT_EQ(unreadable.records.capacity(), 0u);
  EXPECT_EQ(unreadable.errors.size(), 100000u);

  // A few records among many blank lines: capacity a small multiple of them.
  std::string sparse;
  for (size_t i = 0; i < 1000; ++i) sparse += "a|b|c" + std::string(1000, '\n');
  const GenericRelationParseResult few = parse_generic_relations(sparse, "pipe", "s");
  ASSERT_EQ(few.records.size(), 1000u);
  EXPECT_LE(few.records.capacity(), 2 * few.records.size());
  // Mostly unreadable lines: the room for them is handed back.
  std::string bad;
  for (size_t i = 0; i < 10000; ++i) bad += i % 1000 == 0 ? "a|b|c\n" : "a|b\n";
  const GenericRelationParseResult mostly_bad = parse_generic_relations(bad, "pipe", "s");
  ASSERT_EQ(mostly_bad.records.size(), 10u);
  EXPECT_EQ(mostly_bad.errors.size(), 9990u);
  EXPECT_LE(mostly_bad.records.capacity(), 20u);
}

}  // namespace
}  // namespace velora
