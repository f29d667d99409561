// Vector component text (see float_text.h).
//
// A finite float is m * 2^e with m below 2^24. Its nine significant digits
// are m * 2^e * 10^s rounded to an integer for the s that leaves nine digits
// before the point; with s at most 17 the product m * 5^s fits 64 bits, so
// the digits and the exact remainder come from one multiply and one shift.
// Ties round to even, as printf and std::to_chars do.
#include "storage/float_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace velora {

namespace {

constexpr int kMaxScale = 17;  // 5^17 * 2^24 < 2^64

constexpr uint64_t kPowersOfFive[kMaxScale + 1] = {
    1ULL,           5ULL,           25ULL,           125ULL,           625ULL,
    3125ULL,        15625ULL,       78125ULL,        390625ULL,        1953125ULL,
    9765625ULL,     48828125ULL,    244140625ULL,    1220703125ULL,    6103515625ULL,
    30517578125ULL, 152587890625ULL, 762939453125ULL,
};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kNineDigitsLow = 100000000;
constexpr uint64_t kNineDigitsEnd = 1000000000;

// m * 2^e * 10^s split into its integer part and whether the exact rest asks
// to round that up. False when the case is outside the 64-bit arithmetic.
bool scale_and_round(uint32_t m, int e, int s, uint64_t* rounded_floor, bool* round_up) {
  if (s < 0 || s > kMaxScale) return false;
  const uint64_t product = uint64_t{m} * kPowersOfFive[s];
  const int shift = s + e;
  if (shift >= 0) {
    // An integer: at most ten digits here, so 40 bits of room suffice.
    if (shift > 24) return false;
    *rounded_floor = product << shift;
    *round_up = false;
    return true;
  }
  const int drop = -shift;
  if (drop >= 64) return false;
  const uint64_t whole = product >> drop;
  const uint64_t rest = product & ((uint64_t{1} << drop) - 1);
  const uint64_t half = uint64_t{1} << (drop - 1);
  *rounded_floor = whole;
  *round_up = rest > half || (rest == half && (whole & 1) != 0);
  return true;
}

void write_pair(char* out, uint32_t pair) { std::memcpy(out, kDigitPairs + 2 * pair, 2); }

}  // namespace

char* write_float9_reference(char* out, float value) {
  return std::to_chars(out, out + kFloat9MaxChars, static_cast<double>(value), std::chars_format::general, 9).ptr;
}

char* write_float9(char* out, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  const bool negative = (bits >> 31) != 0;
  const uint32_t biased = (bits >> 23) & 0xff;
  const uint32_t fraction = bits & 0x7fffff;
  if (biased == 0 && fraction == 0) {
    if (negative) *out++ = '-';
    *out++ = '0';
    return out;
  }
  // Subnormals lie far below 1e-9; infinities and NaN are not numbers here.
  if (biased == 0 || biased == 0xff) return write_float9_reference(out, value);

  const uint32_t m = fraction | 0x800000;
  const int e = static_cast<int>(biased) - 150;
  // floor(log10) of the value is this estimate or one more (the value lies
  // in [2^(e + 23), 2^(e + 24))); the digit count below settles it.
  int exponent = ((e + 23) * 78913) >> 18;
  uint64_t whole = 0;
  bool round_up = false;
  if (!scale_and_round(m, e, 8 - exponent, &whole, &round_up)) return write_float9_reference(out, value);
  if (whole >= kNineDigitsEnd || whole < kNineDigitsLow) {
    exponent += whole >= kNineDigitsEnd ? 1 : -1;
    if (!scale_and_round(m, e, 8 - exponent, &whole, &round_up)) return write_float9_reference(out, value);
    if (whole >= kNineDigitsEnd || whole < kNineDigitsLow) return write_float9_reference(out, value);
  }
  auto digits = static_cast<uint32_t>(whole + (round_up ? 1 : 0));
  if (digits == kNineDigitsEnd) {
    digits = kNineDigitsLow;
    ++exponent;
  }

  char text[9];
  text[0] = static_cast<char>('0' + digits / kNineDigitsLow);
  const uint32_t low = digits % kNineDigitsLow;
  write_pair(text + 1, low / 1000000);
  write_pair(text + 3, low / 10000 % 100);
  write_pair(text + 5, low / 100 % 100);
  write_pair(text + 7, low % 100);
  int used = 9;
  while (text[used - 1] == '0') --used;  // text[0] is never '0'

  if (negative) *out++ = '-';
  if (exponent < -4 || exponent >= 9) {
    *out++ = text[0];
    if (used > 1) {
      *out++ = '.';
      std::memcpy(out, text + 1, static_cast<size_t>(used - 1));
      out += used - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;  // below 100 here
    *out++ = static_cast<char>('0' + magnitude / 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
  } else if (exponent >= 0) {
    const int integer_digits = exponent + 1;
    std::memcpy(out, text, static_cast<size_t>(integer_digits));
    out += integer_digits;
    if (used > integer_digits) {
      *out++ = '.';
      std::memcpy(out, text + integer_digits, static_cast<size_t>(used - integer_digits));
      out += used - integer_digits;
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exponent; --i) *out++ = '0';
    std::memcpy(out, text, static_cast<size_t>(used));
    out += used;
  }
  return out;
}

}  // namespace velora
