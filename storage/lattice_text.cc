// Reads the lattice text file back, frame by frame.
#include "storage/lattice_text.h"

#include <string>
#include <string_view>
#include <vector>

#include "storage/codec.h"
#include "storage/hash.h"

namespace velora {

namespace {

// Walks the lattice text once, sorting each framed payload by its prefix into cell, begin or end
// record. A bad frame stops the walk, while a sound record out of place only clears a flag, so
// later cells are still counted. Completeness is judged after the last line.
constexpr std::string_view kBeginPrefix = "LATTICE_BEGIN\t1\t";
constexpr std::string_view kCellPrefix = "CELL\t";
constexpr std::string_view kEndPrefix = "LATTICE_END\t";

// A plain unsigned decimal that fits 64 bits.
bool parse_decimal(std::string_view text, uint64_t* value) {
  // The largest 64-bit value has 20 digits, so longer text is refused, even with leading zeros;
  // 99999999999999999999 passes here and fails the overflow checks below.
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(result, 10u, &result) ||
        __builtin_add_overflow(result, static_cast<uint64_t>(c - '0'), &result)) {
      return false;
    }
  }
  *value = result;
  return true;
}

}  // namespace

LatticeTextReading read_lattice_text(std::istream& in) {
  LatticeTextReading reading;
  std::string line;
  std::string_view payload;
  uint64_t line_number = 0;
  bool begun = false;
  bool ended = false;
  bool whole = true;  // nothing out of place so far
  uint64_t declared_cells = 0;
  std::string sealed_text;  // "<snapshot>:<count>" of the begin record
  while (std::getline(in, line)) {
    ++line_number;
    if (line.empty()) continue;
    if (!parse_frame_view(line, &payload)) {
      reading.bad_line = line_number;
      // Leaves complete false and keeps the cells counted so far.
      return reading;
    }
    if (payload.starts_with(kCellPrefix)) {
      ++reading.cell_frames;
      if (!begun || ended) whole = false;
    } else if (payload.starts_with(kBeginPrefix)) {
      const std::string_view fields = payload.substr(kBeginPrefix.size());
      const size_t tab = fields.find('\t');
      uint64_t snapshot = 0;
      if (begun || tab == std::string_view::npos || !parse_decimal(fields.substr(0, tab), &snapshot) ||
          !parse_decimal(fields.substr(tab + 1), &declared_cells)) {
        whole = false;
        continue;
      }
      begun = true;
      // Copied, since the next getline overwrites the line. The digits stay as written: fields 7
      // and 3 give "7:3", but 07 would hash differently.
      sealed_text = std::string(fields.substr(0, tab)) + ":" + std::string(fields.substr(tab + 1));
    } else if (payload.starts_with(kEndPrefix)) {
      uint64_t seal = 0;
      if (!begun || ended || !parse_decimal(payload.substr(kEndPrefix.size()), &seal) ||
          seal != fnv1a64(sealed_text)) {
        whole = false;
      }
      ended = true;
    } else {
      whole = false;
    }
  }
  // An empty file leaves whole true and both counts 0, so begun and ended must be tested too.
  reading.complete = whole && begun && ended && declared_cells == reading.cell_frames;
  return reading;
}

}  // namespace velora
