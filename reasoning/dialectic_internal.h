// Helpers shared by the sources of the dialectic unit (evidence expansion and
// the dialectic engine). Not part of the public interface: applications never
// see these, and only reasoning/dialectic*.cpp and the tests include this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reasoning/dialectic.h"

namespace velora {

// Near-tie tolerance of the reasoning rankings: two confidences or scores
// that differ by at most this much count as equal.
inline constexpr double kRankingTieTolerance = 1e-12;

// Returns the options with every limit brought into its allowed range. Every
// reasoning entry point that takes DialecticOptions reads only a bounded
// copy, so callers may pass any values and their own record never changes.
DialecticOptions bounded_options(DialecticOptions options);

// True when root `a` ranks ahead of root `b`: the higher confidence first,
// except that confidences within kRankingTieTolerance count as equal and the
// lower root_node goes first.
bool root_ranks_ahead(const RootBundle& a, const RootBundle& b);

// Puts the roots in ranking order (root_ranks_ahead). Callers pass them in
// ascending root_node order.
void rank_roots(std::vector<RootBundle>* roots);

// Orders `items` best first by a ranking rule `ahead(a, b)` that has a tie
// tolerance. Such a rule is not a strict weak order: when three or more keys
// lie within a few tolerances of one another, "equal" stops being transitive
// and std::sort may misbehave (it is undefined behaviour, and can even read
// out of bounds). Instead each item, in the given order, is inserted in front
// of the first already placed item it ranks ahead of. Whenever the rule is
// consistent on the items this is a stable sort by it, so pairs and
// well-separated keys come out exactly as the rule says; when it is not, the
// outcome is still fully determined by the input order. Quadratic, which is
// fine for the bounded lists it ranks (at most a few hundred entries).
template <typename T, typename Ahead>
void insertion_rank(std::vector<T>* items, Ahead ahead) {
  std::vector<T> ranked;
  ranked.reserve(items->size());
  for (T& item : *items) {
    size_t position = ranked.size();
    for (size_t i = 0; i < ranked.size(); ++i) {
      if (ahead(item, ranked[i])) {
        position = i;
        break;
      }
    }
    ranked.insert(ranked.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  }
  *items = std::move(ranked);
}

// Reads a hyperedge's "hyperedge_sources" text: decimal node ids separated
// by ",", digits only (no sign, no space), each fitting 32 bits, with at most
// one trailing "," and no repeated id. On success sets *sources to the ids
// ascending and returns true; otherwise leaves *sources empty and returns
// false. Never throws, whatever the stored text.
bool parse_hyperedge_sources(const std::string& text, std::vector<uint32_t>* sources);

// True when `text` is a plain decimal number (digits only, the whole text)
// equal to `count`. A number too large for 64 bits equals nothing.
bool hyperedge_arity_equals(const std::string& text, uint64_t count);

}  // namespace velora
