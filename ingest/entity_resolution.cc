// Normalising entity names, the entity registry and the scoring of mentions.
#include "ingest/entity_resolution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ingest/ascii_words.h"
#include "ingest/entity_resolution_internal.h"

namespace velora {

namespace {

using ingest_text::ascii_alnum;
using ingest_text::ascii_lower;

// The lower-cased maximal runs of ASCII letters and digits of all texts; a
// run never spans two texts.
std::set<std::string> tokens(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const std::string& text : texts) {
    std::string run;
    for (unsigned char c : text) {
      if (ascii_alnum(c)) {
        run.push_back(ascii_lower(c));
      } else if (!run.empty()) {
        // A moved-from string has an unspecified value, so the clear is what makes the next run
        // start empty.
        out.insert(std::move(run));
        run.clear();
      }
    }
    // A run that reaches the end of the text has no separator to close it; without this the last
    // word would be lost.
    if (!run.empty()) out.insert(std::move(run));
  }
  return out;
}

// Jaccard index of the two token sets: {"New York"} against {"york city"} shares one token of
// three distinct ones, giving 1 / (2 + 2 - 1) = 0.333.
double context_score(const std::vector<std::string>& mention, const std::vector<std::string>& record) {
  const std::set<std::string> a = tokens(mention);
  const std::set<std::string> b = tokens(record);
  // Also keeps two empty sets from dividing zero by zero.
  if (a.empty() || b.empty()) return 0.0;
  size_t shared = 0;
  for (const std::string& t : a) shared += b.count(t);
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

// The score on the ranking grid; NaN (which the weights never produce) ranks
// last.
double rank_key(double score) {
  // NaN is unequal to everything, itself included, and would break the strict weak ordering that
  // std::sort requires.
  if (std::isnan(score)) return -std::numeric_limits<double>::infinity();
  return std::round(score * 1e12);
}

}  // namespace

namespace entity_resolution_internal {

void rank_candidates(std::vector<EntityCandidate>* candidates) {
  std::vector<std::pair<double, EntityCandidate>> keyed;
  keyed.reserve(candidates->size());
  // Each key is computed once here, and the candidates are moved out; the vector keeps its size,
  // so the loop after the sort can refill it by index.
  for (EntityCandidate& c : *candidates) keyed.emplace_back(rank_key(c.score), std::move(c));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.id < b.second.id;
  });
  for (size_t i = 0; i < keyed.size(); ++i) (*candidates)[i] = std::move(keyed[i].second);
}

}  // namespace entity_resolution_internal

std::string normalise_entity_name(const std::string& text) {
  return ingest_text::fold_words(text, ' ', ingest_text::HighBytes::keep);
}

bool EntityResolver::add(EntityRecord record) {
  if (record.id == 0 || normalise_entity_name(record.name).empty()) return false;
  for (const EntityRecord& r : records_) {
    if (r.id == record.id) return false;
  }
  records_.push_back(std::move(record));
  return true;
}

std::optional<EntityRecord> EntityResolver::get(uint64_t id) const {
  for (const EntityRecord& r : records_) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

EntityResolution EntityResolver::resolve(const EntityMention& mention, double min_score,
                                         double ambiguity_margin) const {
  EntityResolution result;
  const std::string key = normalise_entity_name(mention.name);
  for (const EntityRecord& record : records_) {
    double name_score = normalise_entity_name(record.name) == key ? 1.0 : 0.0;
    for (const std::string& alias : record.aliases) {
      // The maximum keeps 1.0 when the name itself matched as well.
      if (normalise_entity_name(alias) == key) name_score = std::max(name_score, 0.98);
    }
    // Type and context only adjust the score of a record matched by name or alias; they never make
    // a candidate alone.
    if (name_score == 0.0) continue;
    EntityCandidate c;
    c.id = record.id;
    c.name_score = name_score;
    c.type_score = mention.type.empty() ? 0.5 : (mention.type == record.type ? 1.0 : 0.0);
    c.context_score = context_score(mention.context, record.context);
    // The weights add up to 1. An alias match with no mention type and no shared context scores
    // 0.72 * 0.98 + 0.18 * 0.5 = 0.7956.
    c.score = 0.72 * c.name_score + 0.18 * c.type_score + 0.1 * c.context_score;
    result.candidates.push_back(c);
  }
  entity_resolution_internal::rank_candidates(&result.candidates);

  // A best score equal to min_score is accepted. Below it neither outcome is set, but the
  // candidates are still returned.
  if (!result.candidates.empty() && !(result.candidates[0].score < min_score)) {
    // The margin is inclusive and applies to the raw scores, so with a margin of 0 an exact tie is
    // still ambiguous. A name match leads an otherwise equal alias match by 0.0144: ambiguous at a
    // margin of 0.02, resolved at 0.01.
    if (result.candidates.size() > 1 &&
        result.candidates[0].score - result.candidates[1].score <= ambiguity_margin) {
      result.ambiguous = true;
    } else {
      result.resolved_id = result.candidates[0].id;
    }
  }
  return result;
}

}  // namespace velora
