// The number scanners of number_scan.h.
#include "storage/number_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "storage/numeric.h"

namespace velora {

namespace {

// White space as the "C" locale's isspace sees it.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The decimal number at the start of `text` as strtoul/strtol read it: white
// space, an optional sign, then digits. `magnitude_overflow` is set when the
// digits exceed 64 bits.
struct DecimalScan {
  bool found = false;
  bool negative = false;
  bool magnitude_overflow = false;
  uint64_t magnitude = 0;
  size_t consumed = 0;
};

DecimalScan scan_decimal(std::string_view text) {
  DecimalScan scan;
  // The common case, digits from the first character and no more than 19 of
  // them, cannot overflow and needs no per-digit check.
  constexpr size_t kSafeDigits = 19;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    const size_t limit = std::min(text.size(), kSafeDigits);
    uint64_t magnitude = 0;
    size_t i = 0;
    for (; i < limit && text[i] >= '0' && text[i] <= '9'; ++i) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == text.size() || text[i] < '0' || text[i] > '9') {
      scan.found = true;
      scan.magnitude = magnitude;
      scan.consumed = i;
      return scan;
    }
    // Exactly twenty digits (the widest 64-bit values, such as the "never
    // deleted" version) need one range check, on the last digit.
    if (i == kSafeDigits && (i + 1 == text.size() || text[i + 1] < '0' || text[i + 1] > '9')) {
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
      if (magnitude <= (kMax - digit) / 10) {
        scan.found = true;
        scan.magnitude = magnitude * 10 + digit;
        scan.consumed = i + 1;
        return scan;
      }
    }
  }
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    scan.negative = text[i] == '-';
    ++i;
  }
  const size_t digits_start = i;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (scan.magnitude > (kMax - digit) / 10) {
      scan.magnitude_overflow = true;
    } else {
      scan.magnitude = scan.magnitude * 10 + digit;
    }
  }
  scan.found = i > digits_start;
  scan.consumed = scan.found ? i : 0;
  return scan;
}

template <typename Unsigned>
bool scan_unsigned(std::string_view text, Unsigned* out, size_t* consumed) {
  const DecimalScan scan = scan_decimal(text);
  if (!scan.found || scan.magnitude_overflow ||
      scan.magnitude > std::numeric_limits<Unsigned>::max()) {
    return false;
  }
  const auto magnitude = static_cast<Unsigned>(scan.magnitude);
  // Like strtoul, a negative value is the magnitude negated modulo 2^N.
  *out = scan.negative ? static_cast<Unsigned>(Unsigned{0} - magnitude) : magnitude;
  if (consumed != nullptr) *consumed = scan.consumed;
  return true;
}

}  // namespace

bool scan_stoul(std::string_view text, unsigned long* out, size_t* consumed) {
  return scan_unsigned(text, out, consumed);
}

bool scan_stoull(std::string_view text, unsigned long long* out, size_t* consumed) {
  return scan_unsigned(text, out, consumed);
}

bool scan_stoi(std::string_view text, int* out, size_t* consumed) {
  const DecimalScan scan = scan_decimal(text);
  if (!scan.found || scan.magnitude_overflow) return false;
  // strtol's range check and then stoi's narrower one come to the int range.
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int>::max());
  const uint64_t limit = scan.negative ? kMaxPositive + 1 : kMaxPositive;
  if (scan.magnitude > limit) return false;
  const int64_t value = scan.negative ? -static_cast<int64_t>(scan.magnitude)
                                      : static_cast<int64_t>(scan.magnitude);
  *out = static_cast<int>(value);
  if (consumed != nullptr) *consumed = scan.consumed;
  return true;
}

double stored_fixed6(double value) {
  std::string text;
  numeric::append_fixed6(&text, value);
  double reloaded = 0.0;
  return scan_stod(text, &reloaded) ? reloaded : value;
}

namespace {

// A text that is only [-]digits[.digits], with at least one digit and at
// most 15 in all, read without strtod: the digits form an integer below
// 2^53 and ten to the count of decimals is at most 10^15, both exact in a
// double, so their quotient is the correctly rounded value of the text, as
// strtod gives it. Such a value never overflows or underflows. False when
// the text has any other form.
bool short_fixed_decimal(std::string_view text, double* out) {
  constexpr size_t kMostDigits = 15;
  constexpr double kPowersOfTen[kMostDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  uint64_t digits = 0;
  size_t digit_count = 0;
  size_t decimals = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (++digit_count > kMostDigits) return false;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      if (point) ++decimals;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digit_count == 0) return false;
  const double value = static_cast<double>(digits) / kPowersOfTen[decimals];
  *out = negative ? -value : value;
  return true;
}

}  // namespace

bool scan_stod(std::string_view text, double* out, size_t* consumed) {
  if (short_fixed_decimal(text, out)) {
    if (consumed != nullptr) *consumed = text.size();
    return true;
  }
  const std::string copy(text);  // strtod needs a terminated string
  ClassicNumericScope classic;
  const int saved_errno = errno;
  errno = 0;
  char* stop = nullptr;
  const double value = std::strtod(copy.c_str(), &stop);
  const bool range_error = errno == ERANGE;
  errno = saved_errno;
  if (stop == copy.c_str() || range_error) return false;
  *out = value;
  if (consumed != nullptr) *consumed = static_cast<size_t>(stop - copy.c_str());
  return true;
}

}  // namespace velora
