// FNV-1a hashes (see hash.h).
#include "storage/hash.h"

namespace velora {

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
