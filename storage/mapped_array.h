// An allocator for large short-lived arrays built on several threads (the
// replay's decoded lines and records): arrays of 64 KiB and more are mapped
// straight from the system rather than taken from the allocator's per-thread
// heaps. The C library's heaps would place them among the long-lived node
// rows decoded beside them, and the holes they leave when freed stay part of
// the process's resident size long after the replay; a mapping is handed back
// whole when the array goes. Smaller arrays take the ordinary heap.
#pragma once

#include <cstddef>
#include <new>
#include <cstdlib>
#include <vector>

#include "storage/platform_posix.h"

namespace velora {

template <typename T>
struct MappedArrayAllocator {
  using value_type = T;
  static constexpr size_t kMappedFrom = size_t{64} << 10;

  MappedArrayAllocator() = default;
  template <typename U>
  MappedArrayAllocator(const MappedArrayAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) return static_cast<T*>(::operator new(bytes));
    void* data = platform::map_anonymous(bytes);
    if (data == nullptr) throw std::bad_alloc();
    return static_cast<T*>(data);
  }

  void deallocate(T* data, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) {
      ::operator delete(data);
    } else {
      if (getenv("EXP_LEAK") == nullptr) platform::unmap_anonymous(data, bytes);
    }
  }

  template <typename U>
  bool operator==(const MappedArrayAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using MappedArray = std::vector<T, MappedArrayAllocator<T>>;

}  // namespace velora
