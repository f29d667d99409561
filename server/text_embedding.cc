// Text embedding: fnv1a64 votes into buckets, normalised in single precision.
#include "server/text_embedding.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/hash.h"

namespace velora::server {

// Turns text into a vector by hashing and compares two such vectors. embed_text() carries one hash
// across the bytes, so each vote depends on everything before it, while cosine_vec() divides by
// both lengths and thus also takes vectors that are not normalised.
std::vector<float> embed_text(std::string_view text, uint32_t dimension) {
  std::vector<float> vector(dimension, 0.0f);
  if (dimension == 0) return vector;
  uint64_t h = kFnv1a64Start;
  for (const char c : text) {
    h = (h ^ static_cast<unsigned char>(c)) * kFnv1a64Prime;
    float& bucket = vector[static_cast<size_t>(h % dimension)];
    // With dimension 8, a hash of 0x10B adds 1 to bucket 3, as bit 0x100 is set.
    if ((h & 0x100u) != 0) {
      bucket += 1.0f;
    } else {
      bucket -= 1.0f;
    }
  }
  // Single precision in element order: the order fixes the rounding.
  float sum = 0.0f;
  for (const float x : vector) sum += x * x;
  const float norm = std::sqrt(sum);
  if (norm > 0.0f) {
    for (float& x : vector) x /= norm;
  }
  return vector;
}

double cosine_vec(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Storing the product in a float rounds it before it is widened, which affects the result.
    const float ab = a[i] * b[i];
    const float aa = a[i] * a[i];
    const float bb = b[i] * b[i];
    dot += static_cast<double>(ab);
    na += static_cast<double>(aa);
    nb += static_cast<double>(bb);
  }
  if (na <= 0.0 || nb <= 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace velora::server
