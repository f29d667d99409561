// Vector component text (see float_text.h).
//
// A finite float is m * 2^e with m below 2^24. Its nine significant digits
// are m * 2^e * 10^s rounded to an integer for the s that leaves nine digits
// before the point; with s at most 17 the product m * 5^s fits 64 bits, so
// the digits and the exact remainder come from one multiply and one shift.
// Ties round to even, as printf and std::to_chars do.
#include "storage/float_text.h"

#include <bit>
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

// The bits of the least float at or above 10^p, for p from kLowestPower to
// kHighestPower.
constexpr int kLowestPower = -10;
constexpr int kHighestPower = 10;
constexpr uint32_t kPowerOfTenBits[kHighestPower - kLowestPower + 1] = {
    0x2edbe6ff, 0x30897060, 0x322bcc78, 0x33d6bf95, 0x358637be, 0x3727c5ad, 0x38d1b718,
    0x3a83126f, 0x3c23d70b, 0x3dcccccd, 0x3f800000, 0x41200000, 0x42c80000, 0x447a0000,
    0x461c4000, 0x47c35000, 0x49742400, 0x4b189680, 0x4cbebc20, 0x4e6e6b28, 0x501502f9,
};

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
  *round_up = (rest > half) | ((rest == half) & ((whole & 1) != 0));
  return true;
}

// The eight decimal digits of `n` (below 10^8) as byte values 0-9, most
// significant first in memory order: each step splits every lane of the word
// at once (into halves of four digits, pairs, then single digits).
uint64_t eight_digits(uint32_t n) {
  uint64_t merged = (n / 10000) | (uint64_t{n % 10000} << 32);
  const uint64_t hundreds = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7FULL);
  merged -= hundreds * 100;
  merged = (merged << 16) | hundreds;
  const uint64_t tens = ((merged * 103) >> 10) & ((0xFULL << 48) | (0xFULL << 32) | (0xFULL << 16) | 0xFULL);
  merged -= tens * 10;
  return (merged << 8) | tens;
}

// Stores the eight bytes of `word`, lowest first: the digit order above.
void store_word(char* out, uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, 8);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(word >> (8 * i));
  }
}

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
  // in [2^(e + 23), 2^(e + 24))): one more when the value reaches the next
  // power of ten, which a comparison of bit patterns settles without a
  // branch (positive floats order as their bits do).
  const int estimate = ((e + 23) * 78913) >> 18;
  if (estimate < kLowestPower || estimate >= kHighestPower) return write_float9_reference(out, value);
  int exponent = estimate + ((bits & 0x7fffffffU) >= kPowerOfTenBits[estimate + 1 - kLowestPower] ? 1 : 0);
  uint64_t whole = 0;
  bool round_up = false;
  if (!scale_and_round(m, e, 8 - exponent, &whole, &round_up) || whole >= kNineDigitsEnd ||
      whole < kNineDigitsLow) {
    return write_float9_reference(out, value);
  }
  auto digits = static_cast<uint32_t>(whole + (round_up ? 1 : 0));
  if (digits == kNineDigitsEnd) {
    digits = kNineDigitsLow;
    ++exponent;
  }

  // The leading digit alone, the other eight as one word of characters.
  const uint32_t lead = digits / kNineDigitsLow;
  const uint64_t tail_digits = eight_digits(digits % kNineDigitsLow);
  // Significant digits after the leading one: trailing zeros are dropped.
  const int tail_used = tail_digits == 0 ? 0 : 8 - std::countl_zero(tail_digits) / 8;
  const uint64_t tail = tail_digits + 0x3030303030303030ULL;

  *out = '-';
  out += negative ? 1 : 0;
  if (exponent < -4 || exponent >= 9) {
    *out++ = static_cast<char>('0' + lead);
    if (tail_used > 0) {
      *out++ = '.';
      store_word(out, tail);
      out += tail_used;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;  // below 100 here
    *out++ = static_cast<char>('0' + magnitude / 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
  } else if (exponent >= 0) {
    // `exponent` digits of the tail belong before the point.
    *out++ = static_cast<char>('0' + lead);
    store_word(out, tail);
    if (tail_used > exponent) {
      out += exponent;
      *out++ = '.';
      const uint64_t fraction = tail >> (8 * exponent);  // exponent < 8 here
      store_word(out, fraction);
      out += tail_used - exponent;
    } else {
      out += exponent;
    }
  } else {
    std::memcpy(out, "0.0000", 6);
    out += 1 - exponent;  // "0." and -exponent - 1 zeros
    *out++ = static_cast<char>('0' + lead);
    store_word(out, tail);
    out += tail_used;
  }
  return out;
}

}  // namespace velora
