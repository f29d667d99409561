// Ranking by a rule that may not be a strict weak order (a near-tie
// tolerance, or NaN keys), shared by the reasoning layer and the runtime.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velora {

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

}  // namespace velora
