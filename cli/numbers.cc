// Numbers and vectors as the command line and the TSV files spell them.
#include "cli/numbers.h"

#include <cctype>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace velora::cli {

namespace {

// Runs a standard conversion and insists it used the whole text: "12abc" is
// a mistake, not 12. The refusal carries the conversion's name, as the
// conversion's own failures do.
template <typename Convert>
auto whole(const std::string& text, const char* name, Convert convert) {
  size_t used = 0;
  const auto value = convert(text, &used);
  if (used != text.size()) throw std::invalid_argument(name);
  return value;
}

// An unsigned field never takes a minus sign: the library conversion would
// read "-1" as 2^64-1, a valid-looking value.
void refuse_minus(const std::string& text, const char* name) {
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos < text.size() && text[pos] == '-') throw std::invalid_argument(name);
}

}  // namespace

uint32_t to_u32(const std::string& text) {
  refuse_minus(text, "stoul");
  const unsigned long value =
      whole(text, "stoul", [](const std::string& t, size_t* used) { return std::stoul(t, used); });
  if (value > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("stoul");
  return static_cast<uint32_t>(value);
}

uint64_t to_u64(const std::string& text) {
  return whole(text, "stoull", [](const std::string& t, size_t* used) { return std::stoull(t, used); });
}

uint64_t to_byte_count(const std::string& text) {
  refuse_minus(text, "stoull");
  return to_u64(text);
}

int32_t to_i32(const std::string& text) {
  return whole(text, "stoi", [](const std::string& t, size_t* used) { return std::stoi(t, used); });
}

double to_double(const std::string& text) {
  return whole(text, "stod", [](const std::string& t, size_t* used) { return std::stod(t, used); });
}

std::vector<float> parse_vec(const std::string& text) {
  std::vector<float> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    values.push_back(whole(text.substr(pos, comma - pos), "stof",
                           [](const std::string& t, size_t* used) { return std::stof(t, used); }));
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
