// The reader of the lattice text file, velora.lattice: framed lines, a
// LATTICE_BEGIN record, one CELL record per occupied cell and a LATTICE_END
// record sealing the begin record's snapshot and cell count.
//
// Internal header. The reader trusts nothing it reads: it never throws, and a
// bad line only ends the reading.
#pragma once

#include <cstdint>
#include <istream>

namespace velora {

struct LatticeTextReading {
  // CELL records read before the first bad frame (or to the end).
  uint64_t cell_frames = 0;
  // Line number (counting from 1) of the first line that is not a sound
  // frame; 0 when every non-empty line is one.
  uint64_t bad_line = 0;
  // The file is whole: a begin record first, an end record last whose seal
  // matches the begin record, and as many CELL records as the begin declares.
  bool complete = false;
};

LatticeTextReading read_lattice_text(std::istream& in);

}  // namespace velora
