// Helpers shared by the sources of the dialectic unit (evidence expansion and
// the dialectic engine). Not part of the public interface: applications never
// see these, and only reasoning/dialectic*.cc and the tests include this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/insertion_rank.h"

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

// Reads a hyperedge's "hyperedge_sources" text: decimal node ids separated
// by ",", digits only (no sign, no space), each fitting 32 bits, with at most
// one trailing "," and no repeated id. On success sets *sources to the ids
// ascending and returns true; otherwise leaves *sources empty and returns
// false. Never throws, whatever the stored text.
bool parse_hyperedge_sources(const std::string& text, std::vector<uint32_t>* sources);

// True when `text` is a plain decimal number (digits only, the whole text)
// equal to `count`. A number too large for 64 bits equals nothing.
bool hyperedge_arity_equals(const std::string& text, uint64_t count);

// The step factor of a complete hyperedge group: the geometric mean of its
// members' factors (each in [0, 1], in member order), the root of their
// product. Where that product would underflow, the same mean is taken
// through logarithms instead.
double hyperedge_step_factor(const std::vector<double>& factors);

}  // namespace velora
