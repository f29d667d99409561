// Deterministic signatures and vectors of entity names, so that entity nodes
// get the same vector and signature for the same name on every machine.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/entity_resolution.h"
#include "ingest/generic_relation.h"
#include "storage/hash.h"

namespace velora {

uint64_t deterministic_text_signature(const std::string& text) {
  const uint64_t h = fnv1a64(normalise_entity_name(text));
  return (uint64_t{1} << (h & 15)) | (uint64_t{1} << (16 + ((h >> 8) & 15)));
}

std::vector<float> deterministic_text_vector(const std::string& text, uint32_t dimension) {
  if (dimension == 0) return {};
  std::vector<float> v(dimension, 0.0f);
  const std::string n = normalise_entity_name(text);
  size_t start = 0;
  while (start < n.size()) {
    size_t end = n.find(' ', start);
    if (end == std::string::npos) end = n.size();
    const uint64_t h = fnv1a64(std::string_view(n).substr(start, end - start));
    v[h % dimension] += (h & 1) ? 1.0f : -1.0f;
    start = end + 1;
  }
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  if (sum > 0.0) {
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= scale;
  }
  return v;
}

}  // namespace velora
