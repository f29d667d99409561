// FNV-1a hashes (see hash.h).
#include "storage/hash.h"

namespace velora {

// Hashes bytes by xoring each into the state and multiplying by the prime, with unsigned
// wraparound as the modulus. Zero bytes return the start value unchanged, and a returned hash can
// serve as the start for the bytes that follow. The batch form relies on this: it advances four
// hashes together, then hands each one to the pointer form for the rest of its text.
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

void fnv1a64_each(const std::string_view* bytes, size_t count, uint64_t* hashes) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const auto* p0 = reinterpret_cast<const unsigned char*>(bytes[i].data());
    const auto* p1 = reinterpret_cast<const unsigned char*>(bytes[i + 1].data());
    const auto* p2 = reinterpret_cast<const unsigned char*>(bytes[i + 2].data());
    const auto* p3 = reinterpret_cast<const unsigned char*>(bytes[i + 3].data());
    // Texts are grouped in the order given, so the shortest may be any of the four; reading past
    // its length would overrun it.
    size_t common = bytes[i].size();
    for (size_t k = 1; k < 4; ++k) {
      if (bytes[i + k].size() < common) common = bytes[i + k].size();
    }
    uint64_t h0 = kFnv1a64Start, h1 = kFnv1a64Start, h2 = kFnv1a64Start, h3 = kFnv1a64Start;
    for (size_t j = 0; j < common; ++j) {
      h0 = (h0 ^ p0[j]) * kFnv1a64Prime;
      h1 = (h1 ^ p1[j]) * kFnv1a64Prime;
      h2 = (h2 ^ p2[j]) * kFnv1a64Prime;
      h3 = (h3 ^ p3[j]) * kFnv1a64Prime;
    }
    // Lengths 5, 3, 8 and 4 give a common length of 3 and tails of 2, 0, 5 and 1 bytes.
    hashes[i] = fnv1a64(p0 + common, bytes[i].size() - common, h0);
    hashes[i + 1] = fnv1a64(p1 + common, bytes[i + 1].size() - common, h1);
    hashes[i + 2] = fnv1a64(p2 + common, bytes[i + 2].size() - common, h2);
    hashes[i + 3] = fnv1a64(p3 + common, bytes[i + 3].size() - common, h3);
  }
  for (; i < count; ++i) hashes[i] = fnv1a64(bytes[i]);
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
