// Entity names and entity resolution: one canonical text form for entity
// names, and a registry of known entities that scores a mention against all
// of them (exact name or alias after normalisation; type and context add to
// the score) and accepts the best match when it is clear enough.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// Words are runs of ASCII letters and digits (letters lower-cased) and of
// bytes of 0x80 and above (kept unchanged, so "Zürich" and "Z-rich" stay
// apart); every run of other ASCII bytes becomes one space between words; no
// leading or trailing space. "  New-York  City " -> "new york city". Empty
// only for a text without such bytes.
std::string normalise_entity_name(const std::string& text);

struct EntityRecord {
  uint64_t id = 0;  // never 0 in a registry; unique within it
  std::string name;
  std::string type;  // compared byte for byte
  std::vector<std::string> aliases;
  std::vector<std::string> context;  // compared as token sets
};

struct EntityMention {
  std::string name;
  std::string type;  // empty: no type given
  std::vector<std::string> context;
};

struct EntityCandidate {
  uint64_t id = 0;
  double name_score = 0.0;     // 1.0 name, 0.98 alias
  double type_score = 0.0;     // 0.5 no mention type, 1.0 equal, 0.0 different
  double context_score = 0.0;  // Jaccard index of the context token sets
  double score = 0.0;          // 0.72 name + 0.18 type + 0.1 context
};

struct EntityResolution {
  // Every record whose name or an alias matches, best first: scores that
  // agree to within 1e-12 rank as equal, equal scores by ascending id.
  std::vector<EntityCandidate> candidates;
  std::optional<uint64_t> resolved_id;
  // The best reached min_score but the runner-up is within the margin.
  bool ambiguous = false;
};

// Holds its records in insertion order and scans them on every call. Reads
// may run concurrently; add must run alone.
class EntityResolver {
 public:
  // False, with nothing changed, for id 0, a name that normalises to empty,
  // or an id already registered.
  bool add(EntityRecord record);
  std::optional<EntityRecord> get(uint64_t id) const;
  EntityResolution resolve(const EntityMention& mention, double min_score,
                           double ambiguity_margin) const;

 private:
  std::vector<EntityRecord> records_;
};

}  // namespace velora
