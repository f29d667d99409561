// Fuzz target: the command line tool's TSV reader and its number and vector
// conversions.
//
// The input is read as a TSV file; every field of every record then goes
// through each conversion. A conversion either returns a value or throws a
// standard exception named after it; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "cli/numbers.h"
#include "cli/tsv.h"

namespace {

template <typename Convert>
void convert_or_refuse(const std::string& text, const char* name, Convert convert) {
  try {
    convert(text);
  } catch (const std::exception& e) {
    if (std::strcmp(e.what(), name) != 0) std::abort();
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
      convert_or_refuse(field, "stoul", [](const std::string& t) { return cli::to_u32(t); });
      convert_or_refuse(field, "stoull", [](const std::string& t) { return cli::to_u64(t); });
      convert_or_refuse(field, "stoull", [](const std::string& t) { return cli::to_byte_count(t); });
      convert_or_refuse(field, "stoi", [](const std::string& t) { return cli::to_i32(t); });
      convert_or_refuse(field, "stod", [](const std::string& t) { return cli::to_double(t); });
      convert_or_refuse(field, "stof", [](const std::string& t) { return cli::parse_vec(t); });
    }
  }
  return 0;
}
