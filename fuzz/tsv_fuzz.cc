// Fuzz target: the command line tool's TSV reader and its number and vector
// conversions.
//
// The input is read as a TSV file; every field of every record then goes
// through each conversion. A conversion either returns a value or throws a
// standard exception whose message names what was read and quotes the text;
// nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/numbers.h"
#include "cli/tsv.h"

namespace {

template <typename Convert>
void convert_or_refuse(const std::string& text, const char* name, Convert convert) {
  // Compared as C strings: the message ends at a NUL byte of the text.
  const std::string quoted = ": '" + text + "'";
  const std::string invalid = "invalid " + std::string(name) + quoted;
  const std::string out_of_range = std::string(name) + " out of range" + quoted;
  try {
    convert(text, name);
  } catch (const std::invalid_argument& e) {
    if (std::strcmp(e.what(), invalid.c_str()) != 0) std::abort();
  } catch (const std::out_of_range& e) {
    if (std::strcmp(e.what(), out_of_range.c_str()) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = velora::cli;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<cli::TsvRecord> records;
  if (!cli::read_tsv(in, &records)) return 0;
  size_t previous_line = 0;
  for (const cli::TsvRecord& record : records) {
    if (record.line_number <= previous_line || record.fields.empty()) std::abort();
    previous_line = record.line_number;
    for (const std::string& field : record.fields) {
      if (field.find('\t') != std::string::npos || field.find('\n') != std::string::npos) std::abort();
      convert_or_refuse(field, "id", cli::to_u32);
      convert_or_refuse(field, "signature", cli::to_u64);
      convert_or_refuse(field, "size", cli::to_byte_count);
      convert_or_refuse(field, "coordinate", cli::to_i32);
      convert_or_refuse(field, "strength", cli::to_double);
      convert_or_refuse(field, "vector", cli::parse_vec);
    }
  }
  return 0;
}
