// Numbers and vectors as the command line and the TSV files spell them.
#include "cli/numbers.h"

#include <cctype>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace velora::cli {

namespace {

std::string invalid(const char* what, const std::string& text) { return std::string("invalid ") + what + ": '" + text + "'"; }

// Runs a standard conversion and insists it used the whole text: "12abc" is
// a mistake, not 12. Every failure names `what` and quotes `text`.
template <typename Convert>
auto whole(const std::string& text, const char* what, Convert convert) {
  size_t used = 0;
  try {
    const auto value = convert(text, &used);
    if (used != text.size()) throw std::invalid_argument(invalid(what, text));
    return value;
  } catch (const std::out_of_range&) {
    throw std::out_of_range(std::string(what) + " out of range: '" + text + "'");
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(invalid(what, text));
  }
}

// An unsigned field never takes a minus sign: the library conversion would
// read "-1" as 2^64-1, a valid-looking value.
void refuse_minus(const std::string& text, const char* what) {
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos < text.size() && text[pos] == '-') throw std::invalid_argument(invalid(what, text));
}

}  // namespace

uint32_t to_u32(const std::string& text, const char* what) {
  refuse_minus(text, what);
  const unsigned long value =
      whole(text, what, [](const std::string& t, size_t* used) { return std::stoul(t, used); });
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::out_of_range(std::string(what) + " out of range: '" + text + "'");
  }
  return static_cast<uint32_t>(value);
}

uint64_t to_u64(const std::string& text, const char* what) {
  return whole(text, what, [](const std::string& t, size_t* used) { return std::stoull(t, used); });
}

uint64_t to_byte_count(const std::string& text, const char* what) {
  refuse_minus(text, what);
  return to_u64(text, what);
}

int32_t to_i32(const std::string& text, const char* what) {
  return whole(text, what, [](const std::string& t, size_t* used) { return std::stoi(t, used); });
}

double to_double(const std::string& text, const char* what) {
  return whole(text, what, [](const std::string& t, size_t* used) { return std::stod(t, used); });
}

std::vector<float> parse_vec(const std::string& text, const char* what) {
  std::vector<float> values;
  size_t pos = 0;
  try {
    while (pos < text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      values.push_back(whole(text.substr(pos, comma - pos), what,
                             [](const std::string& t, size_t* used) { return std::stof(t, used); }));
      pos = comma + 1;
    }
  } catch (const std::out_of_range&) {
    throw std::out_of_range(std::string(what) + " out of range: '" + text + "'");
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(invalid(what, text));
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
