// Builders for the database options and node and edge inputs most storage tests start
// from: everything at its default except what the test names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.h"

namespace velora::test_support {

// Options for vectors of `dimension` values, everything else at its default.
inline DBOptions OptionsOfDimension(uint32_t dimension) {
  DBOptions options;
  options.dimension = dimension;
  return options;
}

// A node input with `content`, `vector` and, when given, a lattice cell.
inline NodeInput NodeOf(std::string content, std::vector<float> vector,
                        std::optional<LatticeCoord> cell = std::nullopt) {
  NodeInput input;
  input.content = std::move(content);
  input.vector = std::move(vector);
  input.lattice = cell;
  return input;
}

// An edge input from node `from` to node `to`, everything else at its default.
inline EdgeInput EdgeOf(uint32_t from, uint32_t to) {
  EdgeInput input;
  input.from = from;
  input.to = to;
  return input;
}

}  // namespace velora::test_support
