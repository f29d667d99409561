// Hexagonal lattice geometry: distances, neighbours and disk sizes on the
// axial grid, computed in 64 bits, and the bond rules the writes, the
// extraction ingest and validation share.
//
// Internal header of the storage engine.
#pragma once

#include <cstdint>

#include "storage/db.h"

namespace velora {

// Lattice bond rules shared by the writes, extraction ingest and validation.
bool are_same_layer_hex_neighbors(const LatticeCoord& a, const LatticeCoord& b);
bool are_cross_layer_neighbors(const LatticeCoord& a, const LatticeCoord& b, LayerCoupling coupling);

// Lattice geometry, computed in 64 bits so no int32 coordinate or large
// radius overflows.
namespace lattice {

struct Direction {
  int32_t dq;
  int32_t dr;
};
// The six same-layer neighbour directions in their fixed order; direction i
// and (i + 3) % 6 are opposite.
inline constexpr Direction kDirections[6] = {{+1, 0}, {+1, -1}, {0, -1}, {-1, 0}, {-1, +1}, {0, +1}};

// Hex distance of (q, r) from the origin of its layer: max(|q|, |r|, |q + r|).
uint64_t ring(int64_t q, int64_t r);
// Hex distance between two cells of one layer.
uint64_t distance(const LatticeCoord& a, const LatticeCoord& b);
// Cells of a disk of radius R: 3R(R+1) + 1. False when that overflows 64 bits.
bool disk_capacity(uint64_t radius, uint64_t* capacity);
// The neighbour of `c` in direction `dir`; false when it leaves the int32 range.
bool neighbor(const LatticeCoord& c, int dir, LatticeCoord* out);
// The radius the physical lattice uses: the option, or 256 when it is 0.
inline uint32_t effective_radius(uint32_t option) { return option == 0 ? 256 : option; }

// The largest lattice binary file the engine will address (1 TiB). Records sit
// at 40 + ordinal * 64, so a far layer or a huge radius would put one at an
// offset no filesystem accepts (or only as a file nobody can back up); such a
// cell is refused up front instead of failing every later full write and open.
inline constexpr uint64_t kMaxPhysicalLatticeFileBytes = uint64_t{1} << 40;

}  // namespace lattice

}  // namespace velora
