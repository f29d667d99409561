// A table of an enumeration's names, and its lookups both ways: the shape
// every name table of the tree (the stored enumerations, the learning
// records') is written in.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velora {

template <typename Enum>
struct Named {
  Enum value;
  const char* name;
};

// The name of `value`, or nullptr when the table has none.
template <typename Enum, size_t N>
const char* name_in(const std::array<Named<Enum>, N>& table, Enum value) {
  for (const Named<Enum>& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

// True and `*out` set when `name` is exactly one of the table's names.
template <typename Enum, size_t N>
bool value_in(const std::array<Named<Enum>, N>& table, std::string_view name, Enum* out) {
  for (const Named<Enum>& entry : table) {
    if (name == entry.name) {
      *out = entry.value;
      return true;
    }
  }
  return false;
}

}  // namespace velora
