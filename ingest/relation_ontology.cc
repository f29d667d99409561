// Normalising relation words, registering relations with their aliases,
// lookups, the type check, and the core vocabulary.
#include "ingest/relation_ontology.h"

#include <string>
#include <utility>
#include <vector>

#include "ingest/ascii_words.h"

namespace velora {

// Registration and the three lookups below all fold names through here, so "Deployed To" and
// "deployed-to" both reach the key "deployed_to". A change to the folding must hold for both
// sides, or stored keys stop matching.
std::string normalise_relation_name(const std::string& name) {
  return ingest_text::fold_ascii_words(name, '_');
}

// Works in two passes: the first builds and checks the normalised keys, the second writes both
// maps. The definition is taken by value so that its name can be normalised in place and the whole
// moved into the map; its alias list is stored as given, and only the keys are folded.
bool RelationOntology::register_relation(RelationDefinition definition) {
  definition.name = normalise_relation_name(definition.name);
  if (definition.name.empty() || definitions.count(definition.name) != 0) return false;

  std::vector<std::string> keys;
  keys.reserve(definition.aliases.size() + 1);
  for (const std::string& alias : definition.aliases) keys.push_back(normalise_relation_name(alias));
  // The canonical name is a key too, so canonicalise needs just one lookup, and the loop below
  // also refuses a name that already serves as another relation's alias.
  keys.push_back(definition.name);
  // Check every word before changing anything, so a refusal leaves no trace.
  for (const std::string& key : keys) {
    if (key.empty()) return false;
    // A word repeated within this definition passes, since nothing has been written yet; the later
    // assignments then store the same value twice.
    auto it = aliases.find(key);
    if (it != aliases.end() && it->second != definition.name) return false;
  }

  // The key loop still needs the name after the definition has been moved from, hence the copy.
  const std::string name = definition.name;
  definitions.emplace(name, std::move(definition));
  for (const std::string& key : keys) aliases[key] = name;
  return true;
}

std::optional<std::string> RelationOntology::canonicalise(const std::string& name) const {
  auto it = aliases.find(normalise_relation_name(name));
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

// Hands back a copy, so later registrations don't affect it. With the core vocabulary, "spouse" is
// found but "wife" is not; pass an alias through canonicalise first.
std::optional<RelationDefinition> RelationOntology::definition(const std::string& name) const {
  auto it = definitions.find(normalise_relation_name(name));
  if (it == definitions.end()) return std::nullopt;
  return it->second;
}

RelationValidation RelationOntology::validate(const std::string& relation,
                                              const std::string& subject_type,
                                              const std::string& object_type) const {
  RelationValidation result;
  // Looks in definitions, not aliases, so an alias counts as unknown here and must be
  // canonicalised beforehand.
  auto it = definitions.find(normalise_relation_name(relation));
  if (it == definitions.end()) {
    result.valid = false;
    result.codes.push_back("UNKNOWN_RELATION");
    return result;
  }
  const RelationDefinition& def = it->second;
  // Both type checks run, so one call can report two codes: directed_by with subject "person" and
  // object "work" fails the domain and then the range. An empty type means unknown and is not held
  // against the relation.
  if (!def.domain_types.empty() && !subject_type.empty() &&
      def.domain_types.count(subject_type) == 0) {
    result.valid = false;
    result.codes.push_back("DOMAIN_TYPE_MISMATCH");
  }
  if (!def.range_types.empty() && !object_type.empty() && def.range_types.count(object_type) == 0) {
    result.valid = false;
    result.codes.push_back("RANGE_TYPE_MISMATCH");
  }
  return result;
}

RelationOntology RelationOntology::with_core_relations() {
  // A relation's flags are false unless its row names them.
  struct Core {
    // Designated initialisers must follow the order of these members, so a new field has to be
    // placed where the rows below can name it in sequence.
    const char* name;
    std::vector<std::string> aliases;
    std::set<std::string> domain = {};
    std::set<std::string> range = {};
    bool symmetric = false;
    bool temporal = false;
    bool causal = false;
  };
  const std::set<std::string> work = {"work"};
  const std::set<std::string> person = {"person"};
  // The 13 names and their 31 aliases make the 44 keys. A row without domain or range accepts any
  // entity type on that side.
  const Core core[] = {
      {.name = "caused",
       .aliases = {"causes", "caused_by", "resulted_in"},
       .temporal = true,
       .causal = true},
      {.name = "supports", .aliases = {"supported_by", "evidence_for"}, .temporal = true},
      {.name = "contradicts",
       .aliases = {"conflicts_with", "opposes"},
       .symmetric = true,
       .temporal = true},
      {.name = "supersedes", .aliases = {"replaces", "updates"}, .temporal = true},
      {.name = "located_in",
       .aliases = {"hosted_in", "deployed_to", "runs_in", "current_depot"},
       .temporal = true},
      {.name = "contains", .aliases = {"includes", "holds"}},
      {.name = "depends_on", .aliases = {"calls", "requires", "uses"}, .temporal = true},
      {.name = "assigned_to", .aliases = {"assigned_vehicle", "owned_by"}, .temporal = true},
      {.name = "directed_by", .aliases = {"director", "was_directed_by"}, .domain = work, .range = person},
      {.name = "authored_by", .aliases = {"author", "written_by"}, .domain = work, .range = person},
      {.name = "mother", .aliases = {"mother_of", "has_mother"}, .domain = person, .range = person},
      {.name = "father", .aliases = {"father_of", "has_father"}, .domain = person, .range = person},
      {.name = "spouse", .aliases = {"married_to", "wife", "husband"}, .domain = person, .range = person,
       .symmetric = true, .temporal = true},
  };
  RelationOntology ontology;
  for (const Core& c : core) {
    RelationDefinition def;
    def.name = c.name;
    def.aliases = c.aliases;
    def.domain_types = c.domain;
    def.range_types = c.range;
    def.symmetric = c.symmetric;
    def.temporal = c.temporal;
    def.causal = c.causal;
    // The result is not looked at: a row using a word that an earlier row holds would be left out
    // whole, so words must be unique across the table. Inverse and transitive keep their defaults,
    // as the table has no column for them.
    ontology.register_relation(std::move(def));
  }
  return ontology;
}

}  // namespace velora
