// Entity resolution: normalised names, the registry's refusals, the scores,
// the minimum score and ambiguity margin, and a well-defined ranking.
#include "ingest/entity_resolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "ingest/entity_resolution_internal.h"

namespace velora {
namespace {

using ::testing::IsEmpty;

TEST(EntityResolution, NormalisesNames) {
  const std::map<std::string, std::string> cases = {
      {"", ""},           {"--- !!", ""},
      {"  New-York  City ", "new york city"},
      {"R2-D2", "r2 d2"}, {"ACME Corp.", "acme corp"},
      // Bytes of 0x80 and above are word bytes, kept as they are; ASCII
      // letters around them are still lower-cased.
      {"Z\xC3\xBCrich", "z\xC3\xBCrich"},
      {"Z-rich", "z rich"},
      {"  \xE6\x9D\xB1\xE4\xBA\xAC!", "\xE6\x9D\xB1\xE4\xBA\xAC"},          // 東京
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",  // Москва, not lower-cased
       "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"S\xC3\xA3o-Paulo (SP)", "s\xC3\xA3o paulo sp"},
      {"Caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},
      {"\xFF\x80", "\xFF\x80"},  // not valid UTF-8, still kept byte for byte
      {"\x01\x7F\t", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_entity_name(in), out) << in;
}

// Names that differ only outside ASCII keep different keys; every ASCII-only
// name keeps exactly the key it had when such bytes separated words.
TEST(EntityResolution, NamesOutsideAsciiStayApart) {
  const std::vector<std::pair<std::string, std::string>> apart = {
      {"Z\xC3\xBCrich", "Z-rich"},
      {"Z\xC3\xBCrich", "Zrich"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE5\xA4\xA7\xE9\x98\xAA"},  // 東京, 大阪
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},                    // 日本
      {"M\xC3\xBCller", "M\xC3\xB6ller"},
  };
  for (const auto& [a, b] : apart) {
    EXPECT_NE(normalise_entity_name(a), normalise_entity_name(b)) << a << " / " << b;
  }
  // The old rule, written out: ASCII letters and digits lower-cased, every
  // other byte separates.
  const auto old_rule = [](const std::string& text) {
    std::string out;
    bool pending = false;
    for (unsigned char c : text) {
      if (std::isalnum(c) && c < 0x80) {
        if (pending) out.push_back(' ');
        out.push_back(static_cast<char>(std::tolower(c)));
        pending = false;
      } else if (!out.empty()) {
        pending = true;
      }
    }
    return out;
  };
  std::string all_ascii;
  for (int c = 0; c < 0x80; ++c) all_ascii.push_back(static_cast<char>(c));
  for (const std::string& name : {all_ascii, std::string("  New-York  City "),
                                  std::string("__A__b--9 "), std::string("\t\x01x\x7Fy")}) {
    EXPECT_EQ(normalise_entity_name(name), old_rule(name)) << name;
  }
  EntityResolver r;
  EXPECT_TRUE(r.add({1, "\xE6\x9D\xB1\xE4\xBA\xAC", "", {}, {}}));
  EXPECT_TRUE(r.add({2, "Z\xC3\xBCrich", "", {}, {}}));
  EXPECT_EQ(r.resolve({"z\xC3\xBCrich", "", {}}, 0.5, 0.01).resolved_id, 2u);
  EXPECT_THAT(r.resolve({"Z-rich", "", {}}, 0.5, 0.01).candidates, IsEmpty());
}

TEST(EntityResolution, RegistryRefusals) {
  EntityResolver r;
  EXPECT_FALSE(r.add({0, "Alice", "", {}, {}}));
  EXPECT_FALSE(r.add({1, "???", "", {}, {}}));
  EXPECT_TRUE(r.add({1, "Alice", "person", {"--"}, {}}));  // an empty-normalised alias is kept
  EXPECT_FALSE(r.add({1, "Bob", "", {}, {}}));
  EXPECT_FALSE(r.get(0).has_value());
  EXPECT_FALSE(r.get(2).has_value());
  ASSERT_TRUE(r.get(1).has_value());
  EXPECT_EQ(r.get(1)->name, "Alice");
}

TEST(EntityResolution, ScoresAndDecisions) {
  EntityResolver r;
  ASSERT_TRUE(r.add({10, "Boston Red Sox", "team", {"Sox"}, {"Red Sox"}}));
  ASSERT_TRUE(r.add({20, "Sox", "team", {}, {}}));
  ASSERT_TRUE(r.add({30, "Paris", "city", {}, {"france capital"}}));
  ASSERT_TRUE(r.add({31, "paris!", "city", {}, {"france capital"}}));
  ASSERT_TRUE(r.add({40, "Hilton", "person", {"Paris"}, {}}));

  struct Case {
    const char* name;
    EntityMention mention;
    double min_score;
    double margin;
    std::vector<std::pair<uint64_t, double>> candidates;  // id, score
    std::optional<uint64_t> resolved;
    bool ambiguous;
  };
  const std::vector<Case> cases = {
      {"no match", {"Nobody", "", {}}, 0.5, 0.01, {}, std::nullopt, false},
      {"exact name, no type, no context", {"BOSTON red-sox", "", {}}, 0.5, 0.01,
       {{10, 0.81}}, 10, false},
      {"exact name, same type, shared context", {"Boston Red Sox", "team", {"red-sox fans"}},
       0.5, 0.01, {{10, 0.72 + 0.18 + 0.1 * 2.0 / 3.0}}, 10, false},
      {"exact name, other type", {"Boston Red Sox", "city", {}}, 0.5, 0.01, {{10, 0.72}}, 10,
       false},
      {"name beats alias", {"sox", "", {}}, 0.5, 0.01, {{20, 0.81}, {10, 0.7956}}, 20, false},
      {"name and alias within margin", {"sox", "", {}}, 0.5, 0.02, {{20, 0.81}, {10, 0.7956}},
       std::nullopt, true},
      {"alias, same type", {"Sox", "team", {}}, 0.95, 0.0, {{20, 0.9}, {10, 0.8856}},
       std::nullopt, false},
      {"equal scores: lower id first, ambiguous", {"PARIS", "city", {"capital"}}, 0.5, 0.0,
       {{30, 0.72 + 0.18 + 0.05}, {31, 0.72 + 0.18 + 0.05}, {40, 0.72 * 0.98}}, std::nullopt,
       true},
      {"below min score", {"Hilton", "", {}}, 0.9, 0.01, {{40, 0.81}}, std::nullopt, false},
      {"empty mention context", {"Paris", "city", {}}, 0.99, 0.0,
       {{30, 0.9}, {31, 0.9}, {40, 0.7056}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const EntityResolution res = r.resolve(c.mention, c.min_score, c.margin);
    ASSERT_EQ(res.candidates.size(), c.candidates.size()) << c.name;
    for (size_t i = 0; i < c.candidates.size(); ++i) {
      EXPECT_EQ(res.candidates[i].id, c.candidates[i].first) << c.name << " #" << i;
      EXPECT_NEAR(res.candidates[i].score, c.candidates[i].second, 1e-12) << c.name << " #" << i;
    }
    EXPECT_EQ(res.resolved_id, c.resolved) << c.name;
    EXPECT_EQ(res.ambiguous, c.ambiguous) << c.name;
  }
}

TEST(EntityResolution, ScoreParts) {
  EntityResolver r;
  ASSERT_TRUE(r.add({5, "Red Sox", "team", {"The Sox"}, {"Red Sox"}}));
  const EntityResolution res = r.resolve({"the sox", "", {"red-sox fans"}}, 0.0, 0.0);
  ASSERT_EQ(res.candidates.size(), 1u);
  EXPECT_EQ(res.candidates[0].name_score, 0.98);
  EXPECT_EQ(res.candidates[0].type_score, 0.5);
  EXPECT_DOUBLE_EQ(res.candidates[0].context_score, 2.0 / 3.0);
  EXPECT_EQ(res.resolved_id, 5u);
}

// Scores 0.6e-12 apart chain into each other under a tolerance comparison, so
// such a comparison is not an ordering and the result of sorting would depend
// on the input order (1 before 2 before 3 by id, yet 3 before 1 by score).
// The ranking must give one order for every input order.
TEST(EntityResolution, RankingIsTheSameForEveryInputOrder) {
  std::vector<EntityCandidate> base;
  const uint64_t ids[] = {1, 2, 3, 4, 5};  // each id below the next, each score above
  for (int i = 0; i < 5; ++i) {
    EntityCandidate c;
    c.id = ids[i];
    c.score = 0.8 + i * 0.6e-12;
    base.push_back(c);
  }
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  std::vector<uint64_t> first;
  do {
    std::vector<EntityCandidate> v;
    for (size_t k : order) v.push_back(base[k]);
    entity_resolution_internal::rank_candidates(&v);
    std::vector<uint64_t> got;
    for (const EntityCandidate& c : v) got.push_back(c.id);
    if (first.empty()) first = got;
    ASSERT_EQ(got, first);
  } while (std::next_permutation(order.begin(), order.end()));
  // Rounding noise far below the grid ranks by id; a real difference by score.
  std::vector<EntityCandidate> v(3);
  v[0].id = 9, v[0].score = 0.9;
  v[1].id = 2, v[1].score = 0.9 - 1e-16;
  v[2].id = 1, v[2].score = 0.8;
  entity_resolution_internal::rank_candidates(&v);
  EXPECT_EQ(v[0].id, 2u);
  EXPECT_EQ(v[1].id, 9u);
  EXPECT_EQ(v[2].id, 1u);
}

}  // namespace
}  // namespace velora
