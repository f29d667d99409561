// The relation ontology: canonical relation names, the alias words that stand
// for them and the entity types they allow. Relation words are settled here
// before they become edges. Everything is in memory.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velora {

// ASCII letters and digits lower-cased; every run of other bytes becomes one
// "_" between word parts; no leading or trailing "_".
std::string normalise_relation_name(const std::string& name);

struct RelationDefinition {
  std::string name;                  // normalised on registration
  std::vector<std::string> aliases;  // as registered
  std::set<std::string> domain_types;  // allowed subject types; empty: any
  std::set<std::string> range_types;   // allowed object types; empty: any
  std::optional<std::string> inverse;
  bool symmetric = false;
  bool transitive = false;
  bool temporal = false;
  bool causal = false;
};

struct RelationValidation {
  bool valid = true;
  std::vector<std::string> codes;  // in the order the checks ran
};

// A value type that only grows. The const operations may run concurrently;
// register_relation must run alone.
struct RelationOntology {
  // Keyed by the normalised canonical name.
  std::map<std::string, RelationDefinition> definitions;
  // Normalised alias (and each canonical name itself) -> canonical name.
  std::map<std::string, std::string> aliases;

  // Adds the relation and its aliases; false, with nothing changed, when the
  // name or an alias normalises to empty, the name is taken, or a word already
  // maps to another relation.
  bool register_relation(RelationDefinition definition);

  // The canonical name for a canonical name or alias in any case and with any
  // separators; empty when not registered.
  std::optional<std::string> canonicalise(const std::string& name) const;

  // The definition under the normalised canonical name (aliases not resolved).
  std::optional<RelationDefinition> definition(const std::string& name) const;

  // "UNKNOWN_RELATION", or "DOMAIN_TYPE_MISMATCH" then "RANGE_TYPE_MISMATCH"
  // for a non-empty type outside a non-empty allowed set (byte-exact).
  RelationValidation validate(const std::string& relation, const std::string& subject_type,
                              const std::string& object_type) const;

  // The 13 core relations with their 44 alias keys.
  static RelationOntology with_core_relations();
};

}  // namespace velora
