// Epistemic rules: RFC 3339 parsing, validity windows and edge provenance.
#include "reasoning/epistemic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/status.h"

namespace velora {

// Other reasoning units keep metadata lookups under these very names. This
// program links the epistemic unit, so if its own helpers ever leaked out of
// their file the link would fail with a duplicate definition.
std::string metadata_value(const Metadata& metadata, const std::string& key) {
  // A missing key and an empty value stay distinguishable here. If the epistemic unit ever picked
  // up this definition, "<absent>" would reach its timestamp parser as text and be refused. The
  // function has to stay outside the unnamed namespace, since with internal linkage it could no
  // longer clash with a leaked helper.
  auto it = metadata.find(key);
  return it == metadata.end() ? "<absent>" : it->second;
}
std::string first_metadata_value(const Metadata& metadata,
                                 std::initializer_list<const char*> keys) {
  // Stops at the first key that is present, even if its value is empty. The unit moves on past
  // empty values, so swapping one definition for the other would change results in the provenance
  // cases below.
  for (const char* key : keys) {
    auto it = metadata.find(key);
    if (it != metadata.end()) return it->second;
  }
  return "<none>";
}

// GoogleTest finds PrintTo by argument-dependent lookup, which searches velora but does not look
// into its unnamed namespace. These overloads must therefore stay out here for failure messages to
// use them.
void PrintTo(const Rfc3339Instant& i, std::ostream* os) {
  *os << "{" << i.seconds << "s, " << i.nanoseconds << "ns}";
}
void PrintTo(const EvidenceRef& r, std::ostream* os) {
  *os << "{source_id=" << r.source_id << " span=" << r.span << " observed_at=" << r.observed_at
      << " family=" << r.evidence_family_id << " derivation=" << r.derivation_id
      << " hash=" << r.content_hash << " state=" << r.evidence_state << "}";
}
void PrintTo(const ProvenanceFinding& f, std::ostream* os) {
  *os << "{" << f.edge_id << ", " << f.code << ", \"" << f.detail << "\"}";
}

namespace {

// Converted once because Status holds its code as a plain integer, which does not compare with a
// scoped enumeration value.
constexpr int32_t kInvalidArgument = static_cast<int32_t>(StatusCode::invalid_argument);
// What an output parameter holds before a call, to see that failures leave it alone.
constexpr Rfc3339Instant kUntouched{4242, 77};

TEST(EpistemicLinkageTest, OwnMetadataLookupsCoexistWithTheUnit) {
  // The unit still uses its own lookups: absent and empty keys open the window.
  TemporalValidity validity;
  // valid_until is present but empty and valid_from is missing, so one call covers both ways of
  // leaving a bound open.
  ASSERT_TRUE(parse_temporal_validity({{"valid_until", ""}}, &validity).ok());
  EXPECT_FALSE(validity.has_valid_until);
  EXPECT_EQ(metadata_value({}, "valid_until"), "<absent>");
  EXPECT_EQ(first_metadata_value({{"a", ""}}, {"a"}), "");
}

// ------------------------------------------------------------- RFC 3339 ----

TEST(Rfc3339Test, AcceptsAndConvertsToUtc) {
  struct Case {
    const char* text;
    // Seconds since 1970-01-01T00:00:00Z, negative before it. UTC is the local time minus the
    // offset: 2024-01-01T00:30:00+01:00 is 1704067200 + 1800 - 3600 = 1704065400, which falls in
    // the previous year.
    int64_t seconds;
    // Fraction digits count from the left, as if padded with zeros to nine places, so ".05" is
    // 50000000 and not 5. The value is added to the seconds even when those are negative: -1 with
    // 250000000 means a quarter of a second after 23:59:59, that is -0.75.
    uint32_t nanoseconds;
  };
  // The year limits apply to the local date as written, before the offset is taken off. An instant
  // may thus pass them: 0001-01-01T00:00:00+00:01 lies 60 seconds before year 1 in UTC, and the
  // last second of 9999 at -23:59 ends up 86340 seconds later than at Z. Both are accepted.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"1970-01-01T01:00:00+01:00", 0, 0},
      {"2024-01-01t00:00:00z", 1704067200, 0},
      {"2024-01-01T00:00:00-00:00", 1704067200, 0},
      // Leap years: divisible by 4, except centuries, except every 400 years.
      {"2024-02-29T12:00:00Z", 1709208000, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"1600-02-29T00:00:00Z", -11670998400, 0},
      {"2400-02-29T00:00:00Z", 13574563200, 0},
      {"1900-03-01T00:00:00Z", -2203891200, 0},
      {"2100-03-01T00:00:00Z", 4107542400, 0},
      // Range ends: year 0001 and year 9999.
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"2024-06-30T23:59:59Z", 1719791999, 0},
      // Offsets move the local time to UTC across day, month and year ends.
      {"2024-01-01T00:30:00+01:00", 1704065400, 0},
      {"2023-12-31T23:30:00-01:00", 1704069000, 0},
      {"2024-02-28T23:00:00-02:00", 1709168400, 0},
      {"2023-02-28T23:00:00-02:00", 1677632400, 0},
      {"2024-03-01T00:00:00+01:00", 1709247600, 0},
      {"1970-01-01T00:00:00+23:59", -86340, 0},
      {"1970-01-01T00:00:00-23:59", 86340, 0},
      {"0001-01-01T00:00:00+00:01", -62135596860, 0},
      {"9999-12-31T23:59:59-23:59", 253402387139, 0},
      // Fractions of one to nine digits are scaled to nanoseconds.
      {"2024-01-01T00:00:00.5Z", 1704067200, 500000000},
      {"2024-01-01T00:00:00.05Z", 1704067200, 50000000},
      {"2024-01-01T00:00:00.000000001Z", 1704067200, 1},
      {"2024-01-01T00:00:00.123456789Z", 1704067200, 123456789},
      {"2024-01-01T00:00:00.999999999+01:00", 1704063600, 999999999},
      {"2024-01-01T00:00:00.000000000Z", 1704067200, 0},
      // Before the epoch the fraction still counts forward from the second.
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from nonzero fields shows that success writes both of them: a text without a
    // fraction must turn the 77 nanoseconds into 0.
    Rfc3339Instant instant = kUntouched;
    Status s = parse_rfc3339(c.text, &instant);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(instant.seconds, c.seconds);
    EXPECT_EQ(instant.nanoseconds, c.nanoseconds);
  }
}

TEST(Rfc3339Test, RefusesWithTheFirstFailingCheck) {
  struct Case {
    // A std::string rather than a pointer, because the row with the byte 0xb9 is put together at
    // run time. That byte is the digit 9 with its top bit set, so a digit check that dropped the
    // high bit would accept it.
    std::string text;
    const char* message;
  };
  // The messages are listed in the order of the checks, except that the offset's range comes right
  // after its form. When a text breaks several rules, the earliest check decides the message, so
  // moving a check in the parser changes results here even if the same texts are refused.
  const char* kShape = "timestamp is not RFC3339";
  const char* kDate = "timestamp contains an invalid date or time";
  const char* kEmptyFraction = "timestamp has an empty fractional second";
  const char* kPrecision = "timestamp precision exceeds nanoseconds";
  const char* kZone = "timestamp must include Z or a UTC offset";
  const char* kTrailing = "timestamp has trailing characters";
  const char* kOffset = "timestamp contains an invalid UTC offset";
  // The form of the zone and its values fail differently. "+0100" and "+01:000" do not have the
  // form of a sign, two characters, a colon and two characters, so they get the zone message;
  // "+24:00" and "+0a:00" have it but hold bad values. Trailing characters are reported only after
  // Z. Ten fraction digits are too many even when all are zero, and that is noticed before the
  // missing zone.
  const Case cases[] = {
      {"", kShape},
      {"2024-01-01T00:00:00", kShape},  // 19 characters
      {"2024-01-01 00:00:00Z", kShape},
      {"2024/01/01T00:00:00Z", kShape},
      {"2024-01-01T00-00-00Z", kShape},
      {"2024-1-01T00:00:00Z0", kShape},
      {"2024-01-01T00:00:0Z", kShape},
      // Shape first: a bad separator wins over a bad date.
      {"2023-02-29X00:00:00Z", kShape},

      {"2023-02-29T12:00:00Z", kDate},
      {"1900-02-29T00:00:00Z", kDate},
      {"2100-02-29T00:00:00Z", kDate},
      {"0000-01-01T00:00:00Z", kDate},
      {"2024-06-30T23:59:60Z", kDate},  // leap second
      {"2024-00-10T00:00:00Z", kDate},
      {"2024-13-01T00:00:00Z", kDate},
      {"2024-01-00T00:00:00Z", kDate},
      {"2024-01-32T00:00:00Z", kDate},
      {"2024-04-31T00:00:00Z", kDate},
      {"2024-02-30T00:00:00Z", kDate},
      {"2024-01-01T24:00:00Z", kDate},
      {"2024-01-01T23:60:00Z", kDate},
      {"2024-0a-01T00:00:00Z", kDate},
      {"+024-01-01T00:00:00Z", kDate},
      {" 024-01-01T00:00:00Z", kDate},
      {std::string("2024-01-01T00:00:0") + '\xb9' + "Z", kDate},  // a byte above 0x7f
      // The date is checked before the fraction and the zone.
      {"2023-02-29T00:00:00.Z", kDate},
      {"2023-02-29T00:00:00+99:99", kDate},

      {"2024-01-01T00:00:00.Z", kEmptyFraction},
      {"2024-01-01T00:00:00.", kEmptyFraction},
      {"2024-01-01T00:00:00.+01:00", kEmptyFraction},
      {"2024-01-01T00:00:00.1234567891Z", kPrecision},
      {"2024-01-01T00:00:00.1234567890Z", kPrecision},
      {"2024-01-01T00:00:00.0000000000", kPrecision},

      {"2024-01-01T00:00:00.5", kZone},
      {"2024-01-01T00:00:00+0100", kZone},
      {"2024-01-01T00:00:00+01:000", kZone},
      {"2024-01-01T00:00:00 +01:00", kZone},
      {"2024-01-01T00:00:00*01:00", kZone},
      {"2024-01-01T00:00:00+01-00", kZone},
      {"2024-01-01T00:00:00UTC", kZone},
      {"2024-01-01T00:00:00.12a", kZone},
      {"2024-01-01T00:00:00+1:00", kZone},

      {"2024-01-01T00:00:00Zx", kTrailing},
      {"2024-01-01T00:00:00zZ", kTrailing},
      {"2024-01-01T00:00:00.5Z ", kTrailing},
      {"2024-01-01T00:00:00Z+01:00", kTrailing},

      {"2024-01-01T00:00:00+24:00", kOffset},
      {"2024-01-01T00:00:00-01:60", kOffset},
      {"2024-01-01T00:00:00+0a:00", kOffset},
      {"2024-01-01T00:00:00+-1:00", kOffset},
      {"2024-01-01T00:00:00+01: 0", kOffset},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty text and the texts with a leading or trailing space recognisable
    // in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    Rfc3339Instant instant = kUntouched;
    Status s = parse_rfc3339(c.text, &instant);
    EXPECT_EQ(s.code, kInvalidArgument);
    EXPECT_EQ(s.message, c.message);
    // A refused text must leave the output as it was, so the parser may store its result only
    // after the last check has passed.
    EXPECT_EQ(instant, kUntouched);
  }
}

TEST(Rfc3339Test, NullOutputIsCheckedFirst) {
  // One valid and one invalid text give the same message, which shows that the pointer is checked
  // before the text is looked at.
  for (const char* text : {"2024-01-01T00:00:00Z", "garbage"}) {
    Status s = parse_rfc3339(text, nullptr);
    EXPECT_EQ(s.code, kInvalidArgument);
    EXPECT_EQ(s.message, "RFC3339 output pointer is null");
  }
}

// Walks the calendar one day at a time from 1599 to 2401 (the leap rules of
// 1600, 1700, 1800, 1900, 2000, 2100 and 2400 all fall inside): every day
// parses to exactly one day more than the one before, and the day after each
// month's last is refused.
TEST(Rfc3339Test, ConsecutiveDaysAreOneDayApart) {
  const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  char text[32];
  Rfc3339Instant previous{};
  bool first = true;
  for (int year = 1599; year <= 2401; ++year) {
    // Worked out here and not taken from the unit, so a mistake in the parser's leap rule cannot
    // hide: 1900 is divisible by 100 but not by 400 and has no 29 February, while 2000 has one.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    for (int month = 1; month <= 12; ++month) {
      const int last = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
      for (int day = 1; day <= last; ++day) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00Z", year, month, day);
        Rfc3339Instant instant;
        // ASSERT ends the test at the first bad day. The loop covers nearly 300,000 days, and one
        // wrong leap year could otherwise print a long run of failures.
        ASSERT_TRUE(parse_rfc3339(text, &instant).ok()) << text;
        if (!first) {
          // previous is carried over month and year ends, so the step from 28 February to 1 March
          // 1900 is checked like any other. A day counted twice or left out shows up as a
          // difference other than 86400.
          ASSERT_EQ(instant.seconds - previous.seconds, 86400) << text;
        }
        previous = instant;
        first = false;
      }
      // One past the month's last day, for example 1900-02-29 or 2000-02-30. This catches a parser
      // that accepts too many days, which the differences above would not reveal. previous stays
      // unchanged, so the chain goes on with the next month.
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00Z", year, month, last + 1);
      Rfc3339Instant instant;
      ASSERT_EQ(parse_rfc3339(text, &instant).message, "timestamp contains an invalid date or time")
          << text;
    }
  }
}

// ------------------------------------------------------ validity windows ----

TEST(TemporalValidityTest, ParsesEachBound) {
  struct Case {
    const char* name;
    Metadata metadata;
    const char* message;  // "" on success
    // Read on success alone; the failing rows leave it as {} and are compared with the starting
    // value instead. The fields run lower bound, its flag, upper bound, its flag.
    TemporalValidity expected;
  };
  const Rfc3339Instant k2024{1704067200, 0};
  const Rfc3339Instant k2025{1735689600, 0};
  // Bounds are ordered as instants. In "later text, earlier instant", 01:00+01:00 is 00:00Z and so
  // comes before 00:30Z, although its text sorts after it. Equal bounds are allowed, while a
  // single nanosecond the wrong way round is refused. An error from the timestamp parser is passed
  // on behind the name of the key it came from.
  const Case cases[] = {
      {"no keys", {}, "", {}},
      {"empty values are open", {{"valid_from", ""}, {"valid_until", ""}}, "", {}},
      {"other keys are ignored",
       {{"Valid_From", "x"}, {"valid_from ", "x"}, {"valid", "x"}},
       "",
       {}},
      {"lower bound only", {{"valid_from", "2024-01-01T00:00:00Z"}}, "", {k2024, true, {}, false}},
      {"upper bound only", {{"valid_until", "2025-01-01T00:00:00Z"}}, "", {{}, false, k2025, true}},
      {"both bounds",
       {{"valid_from", "2024-01-01T00:00:00Z"}, {"valid_until", "2025-01-01T00:00:00Z"}},
       "",
       {k2024, true, k2025, true}},
      {"equal bounds",
       {{"valid_from", "2024-01-01T00:00:00Z"}, {"valid_until", "2024-01-01T01:00:00+01:00"}},
       "",
       {k2024, true, k2024, true}},
      // Compared as instants, not as text.
      {"later text, earlier instant",
       {{"valid_from", "2024-01-01T01:00:00+01:00"}, {"valid_until", "2024-01-01T00:30:00Z"}},
       "",
       {k2024, true, {1704069000, 0}, true}},
      {"until one nanosecond before from",
       {{"valid_from", "2024-01-01T00:00:00.000000001Z"}, {"valid_until", "2024-01-01T00:00:00Z"}},
       "valid_from is later than valid_until",
       {}},
      {"until earlier by offset",
       {{"valid_from", "2024-01-01T00:30:00Z"}, {"valid_until", "2024-01-01T01:00:00+01:00"}},
       "valid_from is later than valid_until",
       {}},
      {"bad from",
       {{"valid_from", "2024-01-01"}},
       "invalid valid_from: timestamp is not RFC3339",
       {}},
      {"bad until",
       {{"valid_from", "2024-01-01T00:00:00Z"}, {"valid_until", "2025-01-01T00:00:00Zx"}},
       "invalid valid_until: timestamp has trailing characters",
       {}},
      {"bad until, no from",
       {{"valid_until", "2025-02-29T00:00:00Z"}},
       "invalid valid_until: timestamp contains an invalid date or time",
       {}},
      {"bad from is reported before bad until",
       {{"valid_from", "2024-01-01T00:00:00.Z"}, {"valid_until", "nonsense"}},
       "invalid valid_from: timestamp has an empty fractional second",
       {}},
  };
  // A window with a lower bound already set serves two purposes. On failure it must come back
  // unchanged, and on success the rows with an open lower bound show that the old bound and its
  // flag are cleared, not merged with the new result.
  TemporalValidity untouched;
  untouched.valid_from = kUntouched;
  untouched.has_valid_from = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalValidity validity = untouched;
    Status s = parse_temporal_validity(c.metadata, &validity);
    EXPECT_EQ(s.message, c.message);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(s.code, 0);
      EXPECT_EQ(validity, c.expected);
    } else {
      EXPECT_EQ(s.code, kInvalidArgument);
      EXPECT_EQ(validity, untouched);
    }
  }
}

TEST(TemporalValidityTest, NullOutputIsCheckedFirst) {
  // The metadata is bad as well, so the message shows that the pointer is checked before any
  // timestamp is parsed.
  Status s = parse_temporal_validity({{"valid_from", "bad"}}, nullptr);
  EXPECT_EQ(s.code, kInvalidArgument);
  EXPECT_EQ(s.message, "temporal validity output pointer is null");
}

TEST(TemporalValidityTest, BothBoundsAreInclusive) {
  // The lower bound has nanoseconds and the upper has none, so comparing the fields separately
  // would fail: {99, 999999999} is early despite its larger nanosecond part, and {150, 0} is
  // inside despite its smaller one.
  const Rfc3339Instant from{100, 5};
  const Rfc3339Instant until{200, 0};
  const TemporalValidity closed{from, true, until, true};
  // The missing bound keeps its zero instant with the flag false. valid_at has to look at the flag
  // first: read as a real bound, that zero would shut out {-1, 0}, which the last row expects to
  // be valid.
  const TemporalValidity open_below{{}, false, until, true};
  const TemporalValidity open_above{from, true, {}, false};
  const TemporalValidity open{};
  // With both ends inclusive, equal bounds still admit one instant; a half-open window would admit
  // none.
  const TemporalValidity point{from, true, from, true};
  struct Case {
    const char* name;
    TemporalValidity window;
    Rfc3339Instant instant;
    bool expected;
  };
  const Case cases[] = {
      {"closed: a nanosecond early", closed, {100, 4}, false},
      {"closed: a second early, more nanoseconds", closed, {99, 999999999}, false},
      {"closed: at lower bound", closed, {100, 5}, true},
      {"closed: inside", closed, {150, 0}, true},
      {"closed: at upper bound", closed, {200, 0}, true},
      {"closed: a nanosecond late", closed, {200, 1}, false},
      {"open below: long before", open_below, {-62135596800, 0}, true},
      {"open below: at bound", open_below, {200, 0}, true},
      {"open below: after", open_below, {200, 1}, false},
      {"open above: before", open_above, {100, 4}, false},
      {"open above: far after", open_above, {253402300799, 999999999}, true},
      {"open: anything", open, {-1, 500000000}, true},
      {"point: at it", point, {100, 5}, true},
      {"point: before", point, {100, 4}, false},
      {"point: after", point, {100, 6}, false},
      // An unset bound of 0 must not act as a bound.
      {"open below, instant before the epoch", open_below, {-1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_at(c.window, c.instant), c.expected);
  }
}

TEST(TemporalValidityTest, EqualBoundsHoldExactlyAtThatInstant) {
  TemporalValidity window;
  // 14:00:00.5 at +02:00 is 12:00:00.5Z, so the two spellings give one instant and the window is a
  // single nanosecond wide. The probes below lie one nanosecond to either side of it.
  ASSERT_TRUE(parse_temporal_validity({{"valid_from", "2024-05-01T12:00:00.5Z"},
                                       {"valid_until", "2024-05-01T14:00:00.5+02:00"}},
                                      &window)
                  .ok());
  Rfc3339Instant at, before, after;
  ASSERT_TRUE(parse_rfc3339("2024-05-01T12:00:00.5Z", &at).ok());
  ASSERT_TRUE(parse_rfc3339("2024-05-01T12:00:00.499999999Z", &before).ok());
  ASSERT_TRUE(parse_rfc3339("2024-05-01T12:00:00.500000001Z", &after).ok());
  EXPECT_TRUE(valid_at(window, at));
  EXPECT_FALSE(valid_at(window, before));
  EXPECT_FALSE(valid_at(window, after));
}

// ------------------------------------------------------------ provenance ----

constexpr uint32_t kEdge = 12;

EvidenceRef ref(std::string source_id, std::string state) {
  // Fields that are not set here stay at their defaults, and the comparison covers the whole
  // struct. A metadata value that ended up in the wrong field therefore fails the case.
  EvidenceRef r;
  r.source_id = std::move(source_id);
  r.evidence_state = std::move(state);
  return r;
}

ProvenanceFinding finding(std::string code, std::string detail) {
  // Each expected finding carries kEdge, so the cases also check that the id of the assessed edge
  // is copied into the finding.
  return ProvenanceFinding{kEdge, std::move(code), std::move(detail)};
}

const char* kStateDetail =
    "unknown evidence lifecycle state; evidence was fail-closed as invalidated";
const char* kMissingDetail = "observed/discovered edge has no source evidence";
const char* kInferredDetail = "inferred edge has no derived_from reference";
const char* kPromotionDetail = "reinforcement cannot promote an edge to discovered truth";
const char* kCompressedDetail = "compressed shortcut has no mechanistic derivation reference";

TEST(ProvenanceTest, RulesAndFindings) {
  struct Case {
    const char* name;
    EdgeOrigin origin;
    EdgeRole role;
    Metadata metadata;
    // Holds one reference when some source key has a nonempty value and none otherwise. Other
    // evidence fields do not create one: the discovered edge with just a span has an empty list
    // and a MISSING_EVIDENCE finding.
    std::vector<EvidenceRef> evidence;
    // Compared as a list, so order counts: evidence state, missing evidence or missing derivation,
    // observed_at, promotion, compressed role, validity window. A rule does not stop the later
    // ones, and one edge can collect several findings.
    std::vector<ProvenanceFinding> findings;
  };
  // Each field has its own value, while the fallback keys in the same row all hold "x". An "x" in
  // the result means that a fallback was read although the primary key had a value.
  EvidenceRef primary_keys;
  primary_keys.source_id = "S";
  primary_keys.span = "P";
  primary_keys.observed_at = "2024-01-01T00:00:00Z";
  primary_keys.evidence_family_id = "F";
  primary_keys.derivation_id = "D";
  primary_keys.content_hash = "H";
  primary_keys.evidence_state = "superseded";
  EvidenceRef last_keys = primary_keys;
  // The row for the last fallbacks has no key for the observation time, so that field stays empty
  // and brings no finding. Its derived_from value fills the derivation id, which also satisfies
  // the rule for compressed edges.
  last_keys.observed_at = "";
  last_keys.evidence_state = "audit_only";

  // Lookups take the first nonempty key in a fixed order; the source rows check neighbouring pairs
  // of that order, such as evidence_ref before velora_evidence_id. A reference without any state
  // key counts as "active". An unrecognised state, even "Active" with a capital, is stored as
  // "invalidated" and reported.
  const Case cases[] = {
      {"observed causal without metadata", EdgeOrigin::observed, EdgeRole::causal, {}, {},
       {finding("MISSING_EVIDENCE", kMissingDetail)}},
      {"discovered without source", EdgeOrigin::discovered, EdgeRole::causal,
       {{"span", "quoted"}, {"source_id", ""}}, {},
       {finding("MISSING_EVIDENCE", kMissingDetail)}},
      {"inferred without metadata", EdgeOrigin::inferred, EdgeRole::causal, {}, {},
       {finding("INFERRED_WITHOUT_DERIVATION", kInferredDetail)}},
      {"inferred with derived_from", EdgeOrigin::inferred, EdgeRole::causal,
       {{"derivation_id", ""}, {"derived_from", "rule-3"}}, {}, {}},
      {"hypothetical without metadata", EdgeOrigin::hypothetical, EdgeRole::causal, {}, {}, {}},
      {"reinforced without metadata", EdgeOrigin::reinforced, EdgeRole::causal, {}, {}, {}},
      {"reinforced promoted to discovered", EdgeOrigin::reinforced, EdgeRole::supports,
       {{"source_id", "doc-1"}, {"promotion_status", "discovered"}}, {ref("doc-1", "active")},
       {finding("REINFORCED_TRUTH_PROMOTION", kPromotionDetail)}},
      {"promotion status compared exactly", EdgeOrigin::reinforced, EdgeRole::causal,
       {{"promotion_status", "Discovered"}}, {}, {}},
      {"promotion only matters for reinforced edges", EdgeOrigin::inferred, EdgeRole::causal,
       {{"derived_from", "d"}, {"promotion_status", "discovered"}}, {}, {}},
      {"state compared case-sensitively", EdgeOrigin::observed, EdgeRole::causal,
       {{"source", "doc-7"}, {"evidence_state", "Active"}}, {ref("doc-7", "invalidated")},
       {finding("INVALID_EVIDENCE_STATE", kStateDetail)}},
      {"unknown state without source", EdgeOrigin::observed, EdgeRole::causal,
       {{"velora_evidence_state", "bogus"}}, {},
       {finding("INVALID_EVIDENCE_STATE", kStateDetail),
        finding("MISSING_EVIDENCE", kMissingDetail)}},
      {"empty keys fall through to later ones", EdgeOrigin::observed, EdgeRole::causal,
       {{"source_id", ""}, {"source", "doc-9"}, {"evidence_state", ""},
        {"velora_evidence_state", "revoked"}},
       {ref("doc-9", "revoked")}, {}},
      {"first key wins", EdgeOrigin::observed, EdgeRole::causal,
       {{"source_id", "a"}, {"source", "b"}, {"velora_source_id", "c"},
        {"evidence_state", "refuted"}, {"velora_evidence_state", "revoked"}},
       {ref("a", "refuted")}, {}},
      {"every primary key", EdgeOrigin::observed, EdgeRole::compressed,
       {{"source_id", "S"}, {"span", "P"}, {"observed_at", "2024-01-01T00:00:00Z"},
        {"evidence_family_id", "F"}, {"derivation_id", "D"}, {"evidence_content_hash", "H"},
        {"evidence_state", "superseded"}, {"source", "x"}, {"velora_evidence_text", "x"},
        {"velora_evidence_family_id", "x"}, {"derived_from", "x"}, {"content_hash", "x"},
        {"velora_evidence_state", "x"}},
       {primary_keys}, {}},
      {"every last fallback key", EdgeOrigin::discovered, EdgeRole::compressed,
       {{"velora_evidence_uri", "S"}, {"velora_evidence_text", "P"},
        {"velora_evidence_family_id", "F"}, {"derived_from", "D"}, {"content_hash", "H"},
        {"velora_evidence_state", "audit_only"}},
       {last_keys}, {}},
      {"source from velora_source_uri", EdgeOrigin::observed, EdgeRole::causal,
       {{"velora_source_uri", "u"}, {"evidence_ref", "r"}}, {ref("u", "active")}, {}},
      {"source from evidence_ref", EdgeOrigin::observed, EdgeRole::causal,
       {{"evidence_ref", "r"}, {"velora_evidence_id", "i"}}, {ref("r", "active")}, {}},
      {"source from velora_evidence_id", EdgeOrigin::observed, EdgeRole::causal,
       {{"velora_evidence_id", "i"}, {"velora_evidence_uri", "v"}}, {ref("i", "active")}, {}},
      {"bad observed_at", EdgeOrigin::observed, EdgeRole::causal,
       {{"source_id", "doc"}, {"observed_at", "yesterday"}},
       {[] {
          EvidenceRef r = ref("doc", "active");
          // A timestamp that cannot be parsed is reported but still kept word for word in the
          // reference, so the original metadata is not lost.
          r.observed_at = "yesterday";
          return r;
        }()},
       {finding("INVALID_OBSERVED_AT", "timestamp is not RFC3339")}},
      {"observed_at with a leap second", EdgeOrigin::hypothetical, EdgeRole::causal,
       {{"observed_at", "2016-12-31T23:59:60Z"}}, {},
       {finding("INVALID_OBSERVED_AT", "timestamp contains an invalid date or time")}},
      {"compressed inferred without derivation", EdgeOrigin::inferred, EdgeRole::compressed,
       {}, {},
       {finding("INFERRED_WITHOUT_DERIVATION", kInferredDetail),
        finding("COMPRESSED_WITHOUT_MECHANISM", kCompressedDetail)}},
      {"compressed hypothetical without derivation", EdgeOrigin::hypothetical,
       EdgeRole::compressed, {}, {},
       {finding("COMPRESSED_WITHOUT_MECHANISM", kCompressedDetail)}},
      {"bad valid_until", EdgeOrigin::hypothetical, EdgeRole::causal,
       {{"valid_until", "2024-01-01"}}, {},
       {finding("INVALID_TEMPORAL_METADATA", "invalid valid_until: timestamp is not RFC3339")}},
      {"inverted window", EdgeOrigin::hypothetical, EdgeRole::causal,
       {{"valid_from", "2025-01-01T00:00:00Z"}, {"valid_until", "2024-01-01T00:00:00Z"}}, {},
       {finding("INVALID_TEMPORAL_METADATA", "valid_from is later than valid_until")}},
      {"every observed rule, in order", EdgeOrigin::observed, EdgeRole::compressed,
       {{"evidence_state", "gone"}, {"observed_at", "2024-01-01T00:00:00.Z"},
        {"valid_from", "2024-13-01T00:00:00Z"}},
       {},
       {finding("INVALID_EVIDENCE_STATE", kStateDetail),
        finding("MISSING_EVIDENCE", kMissingDetail),
        finding("INVALID_OBSERVED_AT", "timestamp has an empty fractional second"),
        finding("COMPRESSED_WITHOUT_MECHANISM", kCompressedDetail),
        finding("INVALID_TEMPORAL_METADATA",
                "invalid valid_from: timestamp contains an invalid date or time")}},
      {"every reinforced rule, in order", EdgeOrigin::reinforced, EdgeRole::compressed,
       {{"source", "s"}, {"evidence_state", "ACTIVE"}, {"observed_at", "2024-01-01T00:00:00"},
        {"promotion_status", "discovered"}, {"valid_until", "x"}},
       {[] {
          // "ACTIVE" is not a known state, so the reference is kept as "invalidated". Its
          // observed_at stays as written although it has no zone, and being just 19 characters
          // long it fails on shape.
          EvidenceRef r = ref("s", "invalidated");
          r.observed_at = "2024-01-01T00:00:00";
          return r;
        }()},
       {finding("INVALID_EVIDENCE_STATE", kStateDetail),
        finding("INVALID_OBSERVED_AT", "timestamp is not RFC3339"),
        finding("REINFORCED_TRUTH_PROMOTION", kPromotionDetail),
        finding("COMPRESSED_WITHOUT_MECHANISM", kCompressedDetail),
        finding("INVALID_TEMPORAL_METADATA", "invalid valid_until: timestamp is not RFC3339")}},
      // Replay loads enumeration bytes unchecked; unknown values match no rule.
      {"unknown origin and role", static_cast<EdgeOrigin>(9), static_cast<EdgeRole>(200), {}, {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so metadata, origin and role cannot carry over from the case
    // before.
    Edge edge;
    edge.id = kEdge;
    edge.origin = c.origin;
    edge.role = c.role;
    edge.metadata = c.metadata;
    const ProvenanceAssessment assessment = assess_edge_provenance(edge);
    EXPECT_EQ(assessment.evidence, c.evidence);
    EXPECT_EQ(assessment.findings, c.findings);
  }
}

TEST(ProvenanceTest, EveryLifecycleStateIsKept) {
  // Known states are stored as given and bring no finding, even those that withdraw the evidence,
  // such as "revoked". A state added to the unit belongs in this list too; one that the unit does
  // not know would come back as "invalidated".
  for (const char* state :
       {"active", "refuted", "revoked", "superseded", "audit_only", "invalidated"}) {
    SCOPED_TRACE(state);
    Edge edge;
    edge.id = kEdge;
    // Origin and role keep their defaults. The source is needed because no reference is recorded
    // without one, and then there would be no state to compare.
    edge.metadata = {{"source_id", "doc"}, {"evidence_state", state}};
    const ProvenanceAssessment assessment = assess_edge_provenance(edge);
    EXPECT_EQ(assessment.evidence, std::vector<EvidenceRef>{ref("doc", state)});
    EXPECT_THAT(assessment.findings, ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace velora
