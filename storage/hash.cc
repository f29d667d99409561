// FNV-1a hashes (see hash.h).
#include "storage/hash.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace velora {

// Folds bytes into a running hash one at a time: the byte is xored into the state, then the state
// is multiplied by the prime, wrapping modulo 2^64 or 2^32. That state is the whole result, so
// feeding a returned hash back in as the start equals hashing the joined bytes in one go. The
// string_view forms forward to the pointer forms, and the batch form uses the same chaining to
// finish each text after its group's shared length.
uint64_t fnv1a64(const void* data, size_t size, uint64_t start) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = start;
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= kFnv1a64Prime;
  }
  return h;
}

uint64_t fnv1a64(std::string_view bytes, uint64_t start) {
  return fnv1a64(bytes.data(), bytes.size(), start);
}

void fnv1a64_each(const std::string_view* texts, size_t count, uint64_t* out) {
  // Longest first, so that each group of four has similar lengths.
  thread_local std::vector<size_t> order;
  // The array keeps its capacity between calls on a thread; iota then overwrites whatever indices
  // the last call left.
  order.resize(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [texts](size_t a, size_t b) { return texts[a].size() > texts[b].size(); });
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const std::string_view t0 = texts[order[i]], t1 = texts[order[i + 1]];
    const std::string_view t2 = texts[order[i + 2]], t3 = texts[order[i + 3]];
    const auto* p0 = reinterpret_cast<const unsigned char*>(t0.data());
    const auto* p1 = reinterpret_cast<const unsigned char*>(t1.data());
    const auto* p2 = reinterpret_cast<const unsigned char*>(t2.data());
    const auto* p3 = reinterpret_cast<const unsigned char*>(t3.data());
    const size_t common = t3.size();  // the shortest of the four
    uint64_t h0 = kFnv1a64Start, h1 = kFnv1a64Start, h2 = kFnv1a64Start, h3 = kFnv1a64Start;
    for (size_t k = 0; k < common; ++k) {
      h0 = (h0 ^ p0[k]) * kFnv1a64Prime;
      h1 = (h1 ^ p1[k]) * kFnv1a64Prime;
      h2 = (h2 ^ p2[k]) * kFnv1a64Prime;
      h3 = (h3 ^ p3[k]) * kFnv1a64Prime;
    }
    // Lengths 9, 7, 7 and 4 share 4 steps, leaving tails of 5, 3, 3 and 0 bytes. Writing through
    // order[] puts each hash at its text's original index.
    out[order[i]] = fnv1a64(p0 + common, t0.size() - common, h0);
    out[order[i + 1]] = fnv1a64(p1 + common, t1.size() - common, h1);
    out[order[i + 2]] = fnv1a64(p2 + common, t2.size() - common, h2);
    out[order[i + 3]] = fnv1a64(p3 + common, t3.size() - common, h3);
  }
  for (; i < count; ++i) out[order[i]] = fnv1a64(texts[order[i]]);
}

uint32_t fnv1a32(const void* data, size_t size, uint32_t start) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t h = start;
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= kFnv1a32Prime;
  }
  return h;
}

uint32_t fnv1a32(std::string_view bytes, uint32_t start) {
  return fnv1a32(bytes.data(), bytes.size(), start);
}

}  // namespace velora
