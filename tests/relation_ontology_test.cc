// The relation ontology: normalising relation words, the core vocabulary,
// canonicalisation, registration refusals and the type check.
#include "ingest/relation_ontology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests drive relation words through one normal form and then through the lookups that
// depend on it. Only the first calls normalise_relation_name directly; the rest build a
// RelationOntology with the core relations and see the normal form through canonicalise,
// definition, validate and register_relation. A word is normalised, resolved through the alias
// table to a canonical name, and that name finds the definition whose types validate checks. Each
// test owns its ontology, so the one that registers relations cannot disturb the counts checked
// elsewhere.
TEST(RelationOntology, NormalisesRelationNames) {
  // A run of bytes other than ASCII letters and digits becomes one underscore, and runs at either
  // end vanish. In "caf\xC3\xA9 x" the two bytes of the accented letter and the space form a
  // single run, giving "caf_x". The last input is split into two literals because "\x01B" would be
  // read as one hex escape.
  const std::map<std::string, std::string> cases = {
      {" Part-Of ", "part_of"}, {"__A__b__", "a_b"},      {"---", ""},
      {"", ""},                 {"Rel2X", "rel2x"},       {"Caused  By!", "caused_by"},
      {"caf\xC3\xA9 x", "caf_x"}, {"part_of", "part_of"}, {"\tA\x01" "B", "a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_relation_name(in), out) << in;
}

TEST(RelationOntology, CoreRelationsAndEveryAlias) {
  const RelationOntology o = RelationOntology::with_core_relations();
  EXPECT_EQ(o.definitions.size(), 13u);
  // The lists below hold 31 aliases; with the 13 canonical names, which also resolve to
  // themselves, that makes 44. A new core relation therefore adds one more entry than it has
  // aliases.
  EXPECT_EQ(o.aliases.size(), 44u);
  const std::map<std::string, std::vector<std::string>> core = {
      {"caused", {"causes", "caused_by", "resulted_in"}},
      {"supports", {"supported_by", "evidence_for"}},
      {"contradicts", {"conflicts_with", "opposes"}},
      {"supersedes", {"replaces", "updates"}},
      {"located_in", {"hosted_in", "deployed_to", "runs_in", "current_depot"}},
      {"contains", {"includes", "holds"}},
      {"depends_on", {"calls", "requires", "uses"}},
      {"assigned_to", {"assigned_vehicle", "owned_by"}},
      {"directed_by", {"director", "was_directed_by"}},
      {"authored_by", {"author", "written_by"}},
      {"mother", {"mother_of", "has_mother"}},
      {"father", {"father_of", "has_father"}},
      {"spouse", {"married_to", "wife", "husband"}},
  };
  for (const auto& [name, aliases] : core) {
    EXPECT_EQ(o.canonicalise(name), name);
    auto def = o.definition(name);
    ASSERT_TRUE(def.has_value()) << name;
    EXPECT_EQ(def->aliases, aliases) << name;
    EXPECT_FALSE(def->transitive);
    EXPECT_FALSE(def->inverse.has_value());
    for (const std::string& alias : aliases) EXPECT_EQ(o.canonicalise(alias), name) << alias;
  }
  // Dereferencing without a check is fine here because the loop above has already asserted that
  // each core name has a definition.
  const auto spouse = o.definition("spouse");
  EXPECT_TRUE(spouse->symmetric);
  EXPECT_TRUE(spouse->temporal);
  EXPECT_FALSE(spouse->causal);
  EXPECT_TRUE(o.definition("caused")->causal);
  EXPECT_FALSE(o.definition("contains")->temporal);
  EXPECT_THAT(o.definition("directed_by")->domain_types, ElementsAre("work"));
  EXPECT_THAT(o.definition("mother")->range_types, ElementsAre("person"));
}

TEST(RelationOntology, CanonicalisesAnyCaseAndSeparators) {
  const RelationOntology o = RelationOntology::with_core_relations();
  // "part of" is well formed but no core relation, while "" and "--" both normalise to nothing;
  // all three give nullopt rather than an error.
  const std::map<std::string, std::optional<std::string>> cases = {
      {"Caused By", "caused"}, {"caused-by", "caused"},  {"CAUSES", "caused"},
      {"caused", "caused"},    {"husband", "spouse"},    {"part of", std::nullopt},
      {"", std::nullopt},      {"--", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(o.canonicalise(in), out) << in;
  // Definitions are found by canonical name only.
  EXPECT_TRUE(o.definition("  Caused ").has_value());
  // The argument is normalised but not resolved through aliases, so a caller holding "causes" has
  // to canonicalise it first.
  EXPECT_FALSE(o.definition("causes").has_value());
}

TEST(RelationOntology, ValidatesTypes) {
  const RelationOntology o = RelationOntology::with_core_relations();
  struct Case {
    const char* relation;
    const char* subject;
    const char* object;
    bool valid;
    std::vector<std::string> codes;
  };
  // An empty type skips its check, and types compare with case, so "Work" is not "work". Codes are
  // compared in order, domain before range. An alias such as "causes" counts as unknown, and no
  // type codes join that one.
  const Case cases[] = {
      {"directed_by", "work", "person", true, {}},
      {"directed_by", "person", "work", false, {"DOMAIN_TYPE_MISMATCH", "RANGE_TYPE_MISMATCH"}},
      {"directed_by", "", "", true, {}},
      {"directed_by", "Work", "", false, {"DOMAIN_TYPE_MISMATCH"}},
      {"directed_by", "", "robot", false, {"RANGE_TYPE_MISMATCH"}},
      {"caused", "anything", "else", true, {}},
      {"causes", "work", "person", false, {"UNKNOWN_RELATION"}},
  };
  for (const Case& c : cases) {
    const RelationValidation v = o.validate(c.relation, c.subject, c.object);
    EXPECT_EQ(v.valid, c.valid) << c.relation << " " << c.subject << " " << c.object;
    EXPECT_EQ(v.codes, c.codes) << c.relation << " " << c.subject << " " << c.object;
  }
}

TEST(RelationOntology, RegistrationRefusalsChangeNothing) {
  RelationOntology o = RelationOntology::with_core_relations();
  RelationDefinition part;
  part.name = "Part Of";
  part.aliases = {"component of", "part_of"};  // an alias equal to its own name is fine
  ASSERT_TRUE(o.register_relation(part));
  EXPECT_EQ(o.canonicalise("PART-OF"), "part_of");
  EXPECT_EQ(o.canonicalise("Component-Of"), "part_of");
  // Lookups use the normal form, but the definition keeps its aliases as they were given, with the
  // space in "component of".
  EXPECT_THAT(o.definition("part_of")->aliases, ElementsAre("component of", "part_of"));

  struct Case {
    const char* name;
    std::vector<std::string> aliases;
  };
  // In the third case the free alias "x1" comes before the taken "Resulted In", so a registration
  // that stored aliases while still checking them would leave "x1" behind.
  const Case refused[] = {
      {"caused", {"fresh_one"}},           // name taken
      {"causes", {"fresh_two"}},           // name is another relation's alias
      {"brand_new", {"x1", "Resulted In"}},  // alias taken
      {"other_new", {"---"}},              // alias normalises to empty
      {"!!", {}},                          // empty name
  };
  for (const Case& c : refused) {
    // The copy is taken anew for each case, after "part_of" was added, so a leak is reported
    // against the case that caused it.
    const RelationOntology before = o;
    RelationDefinition def;
    def.name = c.name;
    def.aliases = c.aliases;
    EXPECT_FALSE(o.register_relation(def)) << c.name;
    EXPECT_EQ(o.definitions.size(), before.definitions.size()) << c.name;
    EXPECT_EQ(o.aliases, before.aliases) << c.name;
  }
  EXPECT_FALSE(o.canonicalise("x1").has_value());
  EXPECT_FALSE(o.canonicalise("brand_new").has_value());
  EXPECT_THAT(o.validate("brand_new", "", "").codes, ElementsAre("UNKNOWN_RELATION"));
  EXPECT_THAT(o.validate("part_of", "", "").codes, IsEmpty());
}

}  // namespace
}  // namespace velora
