// Numbers and vectors as the command line and the TSV files spell them.
#include "cli/numbers.h"

#include <cctype>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace velora::cli {

uint32_t to_u32(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  // The library call would take "-1" as 2^64-1 and its low 32 bits as a
  // valid-looking id; a minus sign in an unsigned field is always a mistake.
  if (pos < text.size() && text[pos] == '-') throw std::invalid_argument("stoul");
  const unsigned long value = std::stoul(text);
  if (value > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("stoul");
  return static_cast<uint32_t>(value);
}

uint64_t to_u64(const std::string& text) { return std::stoull(text); }

int32_t to_i32(const std::string& text) { return std::stoi(text); }

double to_double(const std::string& text) { return std::stod(text); }

std::vector<float> parse_vec(const std::string& text) {
  std::vector<float> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    values.push_back(std::stof(text.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return values;
}

std::string format_double(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;  // default float field and precision 6: the %g form
  return out.str();
}

}  // namespace velora::cli
