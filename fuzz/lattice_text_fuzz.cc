// Fuzz target: the reader of the lattice text file, velora.lattice.
//
// Any bytes are read without fault. A file read as whole has no bad line,
// and its cell count is what a second reading of the same bytes finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "storage/lattice_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  const velora::LatticeTextReading reading = velora::read_lattice_text(in);
  if (reading.complete && reading.bad_line != 0) std::abort();
  std::istringstream again(bytes);
  const velora::LatticeTextReading second = velora::read_lattice_text(again);
  if (second.cell_frames != reading.cell_frames || second.bad_line != reading.bad_line ||
      second.complete != reading.complete) {
    std::abort();
  }
  return 0;
}
