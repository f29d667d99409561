// Learning records: policy validation and equality, enumeration names, the
// identity rule, and the text form of metadata values (written, then read
// back, including damaged values and subnormal doubles).
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "learning/learning.h"
#include "learning/learning_internal.h"

namespace velora {
namespace {

using namespace learning_internal;

// The tests compare the whole message, so any change of wording in validate_policy must be
// repeated here. Only these two texts are expected: one for the version, one shared by all the
// numeric limits.
constexpr const char* kVersionMessage = "policy version is required and must be bounded";
constexpr const char* kBoundsMessage = "retrieval policy exceeds dialectic safety bounds";

// A default policy has an empty version and is refused, so tests start from this one: every other
// field keeps its default and the version is just enough to pass validation.
RetrievalPolicy Blue() {
  RetrievalPolicy policy;
  policy.version = "blue";
  return policy;
}

// Each case makes its change on a fresh Blue policy, so a refusal can come only from that change.
// Limits are probed on both sides of the edge where it matters: 64 semantic candidates pass and 65
// fail, 16 hops pass and 17 fail, 200000 visited states pass and 200001 fail.
TEST(RetrievalPolicyTest, ValidationInCheckOrder) {
  // NaN compares false with everything, so a range check written as "below 0 or above 1" would let
  // it through. It needs a case of its own beside 1.5 and infinity.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // std::function gives one type to lambdas that capture nothing and to those that capture nan
    // or inf, so they can share the table.
    std::function<void(RetrievalPolicy*)> change;
    const char* message;  // "" when valid
  } cases[] = {
      {"blue with defaults", [](RetrievalPolicy*) {}, ""},
      {"empty version", [](RetrievalPolicy* p) { p->version.clear(); }, kVersionMessage},
      {"version of 256 bytes", [](RetrievalPolicy* p) { p->version = std::string(256, 'v'); }, ""},
      {"version of 257 bytes", [](RetrievalPolicy* p) { p->version = std::string(257, 'v'); }, kVersionMessage},
      {"version with a space", [](RetrievalPolicy* p) { p->version = "blue green"; }, kVersionMessage},
      {"version with a tab", [](RetrievalPolicy* p) { p->version = "blue\tgreen"; }, kVersionMessage},
      {"version with 0x7F", [](RetrievalPolicy* p) { p->version = "blue\x7F"; }, kVersionMessage},
      {"version of high bytes", [](RetrievalPolicy* p) { p->version = "\x80\xC3\xA9\xFF"; }, ""},
      // The version is checked first, so a bad version hides bad limits.
      {"bad version and limits",
       [](RetrievalPolicy* p) {
         p->version.clear();
         p->max_hops = 0;
       },
       kVersionMessage},
      {"semantic_candidates 0", [](RetrievalPolicy* p) { p->semantic_candidates = 0; }, kBoundsMessage},
      {"semantic_candidates 64", [](RetrievalPolicy* p) { p->semantic_candidates = 64; }, ""},
      {"semantic_candidates 65", [](RetrievalPolicy* p) { p->semantic_candidates = 65; }, kBoundsMessage},
      {"max_hops 16", [](RetrievalPolicy* p) { p->max_hops = 16; }, ""},
      {"max_hops 17", [](RetrievalPolicy* p) { p->max_hops = 17; }, kBoundsMessage},
      {"max_paths 257", [](RetrievalPolicy* p) { p->max_paths = 257; }, kBoundsMessage},
      {"max_paths_per_root 65", [](RetrievalPolicy* p) { p->max_paths_per_root = 65; }, kBoundsMessage},
      {"max_visited_states 200000", [](RetrievalPolicy* p) { p->max_visited_states = 200000; }, ""},
      {"max_visited_states 200001", [](RetrievalPolicy* p) { p->max_visited_states = 200001; }, kBoundsMessage},
      {"max_opposition_rounds 0", [](RetrievalPolicy* p) { p->max_opposition_rounds = 0; }, ""},
      {"max_opposition_rounds 3", [](RetrievalPolicy* p) { p->max_opposition_rounds = 3; }, kBoundsMessage},
      {"minimum_confidence 1.0", [](RetrievalPolicy* p) { p->minimum_confidence = 1.0; }, ""},
      {"minimum_confidence -0.0", [](RetrievalPolicy* p) { p->minimum_confidence = -0.0; }, ""},
      {"minimum_confidence 1.5", [](RetrievalPolicy* p) { p->minimum_confidence = 1.5; }, kBoundsMessage},
      {"minimum_confidence NaN", [nan](RetrievalPolicy* p) { p->minimum_confidence = nan; }, kBoundsMessage},
      {"reexpansion_threshold -0.1", [](RetrievalPolicy* p) { p->reexpansion_threshold = -0.1; }, kBoundsMessage},
      {"reexpansion_threshold inf", [inf](RetrievalPolicy* p) { p->reexpansion_threshold = inf; }, kBoundsMessage},
  };
  // This is the one policy here not built from Blue: all its limits are defaults, so the missing
  // version alone causes the refusal.
  EXPECT_EQ(validate_policy(RetrievalPolicy()).message, kVersionMessage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetrievalPolicy policy = Blue();
    c.change(&policy);
    const Status s = validate_policy(policy);
    EXPECT_EQ(s.message, c.message);
    // ok() and the message must agree: a valid policy carries an empty message, and a refused one
    // is never ok.
    EXPECT_EQ(s.ok(), std::string(c.message).empty());
    if (!s.ok()) {
      EXPECT_TRUE(s.is(StatusCode::invalid_argument));
    }
  }
}

TEST(RetrievalPolicyTest, Equality) {
  RetrievalPolicy a = Blue();
  RetrievalPolicy b = Blue();
  EXPECT_TRUE(a == b);
  // The two zeros differ in their sign bit but compare equal as doubles, so equality has to
  // compare values field by field. A comparison of raw bytes would fail here.
  a.minimum_confidence = 0.0;
  b.minimum_confidence = -0.0;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  // The default threshold is 0.25, and the confidences still compare equal, so this field alone
  // makes the policies differ.
  b.reexpansion_threshold = 0.26;
  EXPECT_TRUE(a != b);
  // Copying a back undoes the previous change, so the next check again rests on a single field.
  // Here that is the version, which is compared with regard to case.
  b = a;
  b.version = "Blue";
  EXPECT_TRUE(a != b);
  b = a;
  b.max_opposition_rounds = 2;
  EXPECT_TRUE(a != b);
  // A NaN limit equals nothing, not even the same policy.
  a.reexpansion_threshold = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(a == a);
  EXPECT_TRUE(a != a);
}

// A number outside an enumeration still gets a name instead of a null pointer or an empty text: an
// unknown split reads as training, an unknown class as never_eligible and an unknown action as
// promote.
TEST(LearningNamesTest, KnownAndUnknownValues) {
  EXPECT_STREQ(episode_split_name(EpisodeSplit::development), "development");
  EXPECT_STREQ(episode_split_name(EpisodeSplit::evaluation), "evaluation");
  EXPECT_STREQ(episode_split_name(static_cast<EpisodeSplit>(7)), "training");
  EXPECT_STREQ(data_utility_class_name(DataUtilityClass::misleading), "misleading");
  EXPECT_STREQ(data_utility_class_name(DataUtilityClass::harmful), "harmful");
  EXPECT_STREQ(data_utility_class_name(static_cast<DataUtilityClass>(9)), "never_eligible");
  EXPECT_STREQ(policy_decision_action_name(PolicyDecisionAction::rollback), "rollback");
  EXPECT_STREQ(policy_decision_action_name(static_cast<PolicyDecisionAction>(2)), "promote");
}

// Every stored name reads back to its value; a near miss is refused and
// leaves the output alone.
TEST(LearningNamesTest, EveryNameBothWays) {
  // The expected names are std::string so that EXPECT_EQ compares text. Two const char pointers
  // would be compared by address.
  const std::vector<std::pair<EpisodeSplit, std::string>> splits = {{EpisodeSplit::training, "training"},
                                                                    {EpisodeSplit::development, "development"},
                                                                    {EpisodeSplit::evaluation, "evaluation"}};
  for (const auto& [value, name] : splits) {
    EXPECT_EQ(episode_split_name(value), name);
    // The output starts at a value other than the expected one. A reader that returned true
    // without storing anything would otherwise pass: for training, read starts as evaluation and
    // must change.
    EpisodeSplit read = value == EpisodeSplit::training ? EpisodeSplit::evaluation : EpisodeSplit::training;
    ASSERT_TRUE(episode_split_from_name(name, &read)) << name;
    EXPECT_EQ(read, value);
  }
  const std::vector<std::pair<DataUtilityClass, std::string>> classes = {
      {DataUtilityClass::decisive, "decisive"},   {DataUtilityClass::useful, "useful"},
      {DataUtilityClass::redundant, "redundant"}, {DataUtilityClass::stale, "stale"},
      {DataUtilityClass::misleading, "misleading"}, {DataUtilityClass::harmful, "harmful"},
      {DataUtilityClass::never_eligible, "never_eligible"}};
  for (const auto& [value, name] : classes) {
    EXPECT_EQ(data_utility_class_name(value), name);
    DataUtilityClass read =
        value == DataUtilityClass::decisive ? DataUtilityClass::harmful : DataUtilityClass::decisive;
    ASSERT_TRUE(data_utility_class_from_name(name, &read)) << name;
    EXPECT_EQ(read, value);
  }
  for (const auto& [value, name] : std::vector<std::pair<PolicyDecisionAction, std::string>>{
           {PolicyDecisionAction::promote, "promote"}, {PolicyDecisionAction::rollback, "rollback"}}) {
    EXPECT_EQ(policy_decision_action_name(value), name);
    PolicyDecisionAction read =
        value == PolicyDecisionAction::promote ? PolicyDecisionAction::rollback : PolicyDecisionAction::promote;
    ASSERT_TRUE(policy_decision_action_from_name(name, &read)) << name;
    EXPECT_EQ(read, value);
  }

  // None of these starting values is what the name functions fall back to for unknown numbers
  // (training, never_eligible, promote), so a reader that stored such a fallback on refusal would
  // be noticed after the loop.
  EpisodeSplit split = EpisodeSplit::development;
  DataUtilityClass utility_class = DataUtilityClass::stale;
  PolicyDecisionAction action = PolicyDecisionAction::rollback;
  // Every text goes to all three readers. They accept exact names only: no change of case, no
  // trailing space, no hyphen in place of the underscore, and not the empty text.
  for (const char* refused : {"", "Training", "promote ", "never-eligible", "ROLLBACK"}) {
    EXPECT_FALSE(episode_split_from_name(refused, &split)) << refused;
    EXPECT_FALSE(data_utility_class_from_name(refused, &utility_class)) << refused;
    EXPECT_FALSE(policy_decision_action_from_name(refused, &action)) << refused;
  }
  EXPECT_EQ(split, EpisodeSplit::development);
  EXPECT_EQ(utility_class, DataUtilityClass::stale);
  EXPECT_EQ(action, PolicyDecisionAction::rollback);
}

// Seventeen significant digits are enough to give any finite double back exactly, which is why
// 0.45 is written as 0.45000000000000001. Trailing zeros are dropped, so 0.25 stays short, and the
// sign of negative zero is kept.
TEST(LearningValueTextTest, Precise) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.45, "0.45000000000000001"}, {0.25, "0.25"}, {1.0, "1"},   {0.0, "0"},
      {-0.0, "-0"},                  {1e-05, "1.0000000000000001e-05"},
      {1e20, "1e+20"},               {123456.0, "123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(precise(c.value), c.text);
  }
}

// The number may have leading space or a sign, but must reach the end of the text. "-1" wraps
// around to 2^64 - 1, the same value as the largest valid input, so the result alone cannot tell
// an overflow. One more than that maximum gives the fallback.
TEST(LearningValueTextTest, ParseU64) {
  const uint64_t fallback = 6;
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {" 7", 7},
      {"7 ", fallback},
      {"", fallback},
      {"x", fallback},
      {"7x", fallback},
      {"-1", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text, fallback), c.value);
  }
  // The text is two bytes long, a 7 and a zero byte. A C conversion stops at the zero byte, so the
  // end it reached must be checked against the string's length, not against a terminator.
  EXPECT_EQ(parse_u64(std::string("7\0", 2), fallback), fallback);
}

TEST(LearningValueTextTest, ParseDouble) {
  const double fallback = 0.45;
  // The smallest and the largest subnormal bracket the range in which a conversion may report
  // underflow and still return the right value.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double largest_subnormal = std::nextafter(std::numeric_limits<double>::min(), 0.0);
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"0.5", 0.5},
      {" 0.5", 0.5},
      {"0.5 ", fallback},
      {"", fallback},
      {"nan", fallback},
      {"inf", fallback},
      {"-inf", fallback},
      {"1e999", fallback},
      {"0x1p-2", 0.25},
      {"-0", -0.0},
      // Subnormal values read back exactly even though the conversion
      // reports an underflow for them.
      {"4.9406564584124654e-324", tiny},
      {"2.2250738585072009e-308", largest_subnormal},
      // An underflow to zero has lost the value.
      {"1e-400", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const double value = parse_double(c.text, fallback);
    EXPECT_EQ(value, c.value);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is compared separately. Without this,
    // "-0" read as plain zero would pass.
    EXPECT_EQ(std::signbit(value), std::signbit(c.value));
  }
}

TEST(LearningValueTextTest, EveryValidPolicyReadsBackIdentically) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* name;
    std::function<void(RetrievalPolicy*)> change;
  } cases[] = {
      {"defaults", [](RetrievalPolicy*) {}},
      {"upper limits",
       [](RetrievalPolicy* p) {
         p->semantic_candidates = 64;
         p->max_hops = 16;
         p->max_paths = 256;
         p->max_paths_per_root = 64;
         p->max_visited_states = 200000;
         p->max_opposition_rounds = 0;
         p->minimum_confidence = 1.0;
         p->reexpansion_threshold = 0.0;
       }},
      {"awkward doubles",
       [](RetrievalPolicy* p) {
         // The sum is 0.30000000000000004, not 0.3, so it survives only if enough digits are
         // written. Likewise the double just below 1.0 would turn into 1 with few digits.
         p->minimum_confidence = 0.1 + 0.2;
         p->reexpansion_threshold = std::nextafter(1.0, 0.0);
       }},
      {"subnormal doubles",
       [tiny](RetrievalPolicy* p) {
         // Both values lie between 0 and 1 and so are valid limits, though tiny. They must not be
         // replaced by the defaults when read back.
         p->minimum_confidence = tiny;
         p->reexpansion_threshold = std::nextafter(std::numeric_limits<double>::min(), 0.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetrievalPolicy policy = Blue();
    c.change(&policy);
    ASSERT_TRUE(validate_policy(policy).ok());
    // The map is not empty at the start: the old hop count must be overwritten, and the key that
    // is not part of the policy must survive.
    Metadata metadata = {{"learning_max_hops", "stale"}, {"other", "kept"}};
    write_policy_metadata(policy, &metadata);
    // Nine policy fields plus "other" make ten; the stale hop count was replaced, not added. The
    // size is checked first because operator[] on the map inserts a missing key.
    EXPECT_EQ(metadata.size(), 10u);
    EXPECT_EQ(metadata["other"], "kept");
    const RetrievalPolicy read = read_policy_metadata(metadata);
    EXPECT_TRUE(read == policy);
    EXPECT_EQ(read.minimum_confidence, policy.minimum_confidence);
    EXPECT_EQ(read.reexpansion_threshold, policy.reexpansion_threshold);
  }
  Metadata metadata;
  // Writing does not validate: this policy has no version and would be refused, yet its values are
  // still stored.
  write_policy_metadata(RetrievalPolicy(), &metadata);
  EXPECT_EQ(metadata["learning_minimum_confidence"], "0.45000000000000001");
  EXPECT_EQ(metadata["learning_policy_version"], "");
}

TEST(LearningValueTextTest, DamagedPolicyValuesReadAsDefaults) {
  const struct {
    const char* key;
    const char* text;
    // Each row gives both expected values, so damage to one key is seen to leave the other at its
    // default, 6 or 0.45. The large number is 2^32 + 7, which leaves 7 in 32 bits.
    uint32_t max_hops;
    double minimum_confidence;
  } cases[] = {
      {"learning_max_hops", "7 ", 6, 0.45},
      {"learning_max_hops", "", 6, 0.45},
      {"learning_max_hops", "x", 6, 0.45},
      {"learning_max_hops", "+7", 7, 0.45},
      {"learning_max_hops", " 7", 7, 0.45},
      {"learning_max_hops", "4294967303", 7, 0.45},  // low 32 bits kept
      {"learning_minimum_confidence", "nan", 6, 0.45},
      {"learning_minimum_confidence", "inf", 6, 0.45},
      {"learning_minimum_confidence", "1e999", 6, 0.45},
      {"learning_minimum_confidence", "0.5", 6, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    // Only two keys are present, so the remaining fields must come from the defaults. The spaces
    // around the version would fail validation but are kept on reading.
    const RetrievalPolicy policy = read_policy_metadata({{c.key, c.text}, {"learning_policy_version", " v "}});
    EXPECT_EQ(policy.max_hops, c.max_hops);
    EXPECT_EQ(policy.minimum_confidence, c.minimum_confidence);
    EXPECT_EQ(policy.version, " v ");  // copied unchanged, not validated
    EXPECT_EQ(policy.semantic_candidates, 12u);
    EXPECT_EQ(policy.reexpansion_threshold, 0.25);
  }
  EXPECT_EQ(read_policy_metadata({}).version, "");
}

// An identity has 1 to 256 bytes, none of them a space, a control character or 0x7F. "!~" holds
// the first and last printable ASCII characters after the space, and the bytes from 0x80 up pass,
// as in the three-byte UTF-8 case.
TEST(LearningIdentityTest, BoundedIdentity) {
  const struct {
    // A std::string keeps its length, so the case with a zero byte inside reaches the check as
    // three bytes. As a C string it would end after "a" and count as bounded.
    std::string text;
    bool bounded;
  } cases[] = {
      {"a", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7F", false},
      {"!~", true},
      {"\xE2\x82\xAC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bounded_identity(c.text), c.bounded);
  }
}

}  // namespace
}  // namespace velora
