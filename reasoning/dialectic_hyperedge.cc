// The numbers of a hyperedge group: its numeric metadata ("hyperedge_sources",
// "hyperedge_arity"), read by hand because stored text is untrusted and the
// standard conversions accept signs and spaces and throw on overflow, and the
// group's step factor.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "reasoning/dialectic_internal.h"

namespace velora {

namespace {

// Parses text[begin, end) as digits only; false for an empty range, any
// other character, or a value above `most`.
bool parse_digits(const std::string& text, size_t begin, size_t end, uint64_t most,
                  uint64_t* value) {
  if (begin >= end) return false;
  uint64_t result = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (result > (most - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

}  // namespace

bool parse_hyperedge_sources(const std::string& text, std::vector<uint32_t>* sources) {
  sources->clear();
  size_t end = text.size();
  // One trailing separator is tolerated; anything else empty is refused.
  if (end > 0 && text[end - 1] == ',') --end;
  if (end == 0) return false;

  std::vector<uint32_t> parsed;
  size_t begin = 0;
  while (true) {
    size_t comma = text.find(',', begin);
    if (comma == std::string::npos || comma > end) comma = end;
    uint64_t value = 0;
    if (!parse_digits(text, begin, comma, std::numeric_limits<uint32_t>::max(), &value)) {
      return false;
    }
    parsed.push_back(static_cast<uint32_t>(value));
    if (comma == end) break;
    begin = comma + 1;
  }

  std::sort(parsed.begin(), parsed.end());
  if (std::adjacent_find(parsed.begin(), parsed.end()) != parsed.end()) return false;
  *sources = std::move(parsed);
  return true;
}

bool hyperedge_arity_equals(const std::string& text, uint64_t count) {
  uint64_t value = 0;
  if (!parse_digits(text, 0, text.size(), std::numeric_limits<uint64_t>::max(), &value)) {
    return false;
  }
  return value == count;
}

double hyperedge_step_factor(const std::vector<double>& factors) {
  double product = 1.0;
  for (double factor : factors) product *= factor;
  const double members = static_cast<double>(factors.size());
  if (product >= std::numeric_limits<double>::min() || factors.empty()) {
    return std::pow(product, 1.0 / members);
  }
  // The product of a large group underflows (about 1,075 members of 0.5
  // reach 0) although the mean is nowhere near 0. Only there is the same
  // mean taken through logarithms, so every other group keeps its score to
  // the bit. A zero member makes the mean 0 either way.
  double log_sum = 0.0;
  for (double factor : factors) {
    if (!(factor > 0.0)) return 0.0;
    log_sum += std::log(factor);
  }
  return std::exp(log_sum / members);
}

}  // namespace velora
