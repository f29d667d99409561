// The vector component writer against std::to_chars: the fast integer form
// must print every float exactly as the reference does, so stored vectors
// and log bytes never change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/codec.h"
#include "storage/float_text.h"

namespace velora {
namespace {

std::string fast_text(float value) {
  char buffer[kFloat9MaxChars];
  return std::string(buffer, write_float9(buffer, value));
}

std::string reference_text(float value) {
  char buffer[kFloat9MaxChars];
  return std::string(buffer, write_float9_reference(buffer, value));
}

float from_bits(uint32_t bits) {
  float value = 0.0F;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Counts mismatches and reports the first few.
class Comparison {
 public:
  void check(float value) {
    const std::string fast = fast_text(value);
    const std::string reference = reference_text(value);
    if (fast == reference) return;
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    if (++mismatches_ <= 5) ADD_FAILURE() << "bits " << std::hex << bits << ": " << fast << " vs " << reference;
  }
  int mismatches() const { return mismatches_; }

 private:
  int mismatches_ = 0;
};

TEST(FloatTextTest, MatchesToCharsOnChosenValues) {
  const float kInf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {
      0.0F, -0.0F, 1.0F, -1.0F, 0.1F, 0.5F, 2.0F / 3.0F, 1e-4F, 1e-5F, 9.9999997e-05F, 1e-9F, 1e-10F,
      123456789.0F, 999999999.0F, 1e9F, 16777216.0F, 100000000.0F, 99999999.0F, 0.000123456789F,
      103.0F / 1024.0F,  // ten digits ending in 5: the tie rounds to even
      std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
      std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
      std::numeric_limits<float>::epsilon(), kInf, -kInf, std::numeric_limits<float>::quiet_NaN(),
      std::nextafter(1.0F, 0.0F), std::nextafter(1e-4F, 0.0F), std::nextafter(1e-4F, 1.0F),
      std::nextafter(1e9F, 0.0F), std::nextafter(1e-9F, 0.0F), std::nextafter(10.0F, 0.0F)};
  Comparison comparison;
  for (const float value : values) {
    comparison.check(value);
    comparison.check(-value);
  }
  EXPECT_EQ(comparison.mismatches(), 0);
  EXPECT_EQ(fast_text(103.0F / 1024.0F), "0.100585938");
  EXPECT_EQ(fast_text(-0.0F), "-0");
  EXPECT_EQ(fast_text(1e-5F), "9.99999975e-06");
}

// Binary fractions m / 2^q have short exact decimal forms, among them every
// value whose tenth digit is a final 5: the exact ties.
TEST(FloatTextTest, MatchesToCharsOnExactBinaryFractions) {
  Comparison comparison;
  for (int q = 0; q <= 34; ++q) {
    for (uint32_t m = 1; m <= 4096; ++m) comparison.check(std::ldexp(static_cast<float>(m), -q));
  }
  for (int q = 0; q <= 30; ++q) {
    for (uint32_t m = (1U << 24) - 2048; m < (1U << 24); ++m) {
      comparison.check(std::ldexp(static_cast<float>(m), -q));
      comparison.check(std::ldexp(static_cast<float>(m), q));
    }
  }
  EXPECT_EQ(comparison.mismatches(), 0);
}

// The decimal exponent changes at each power of ten: the floats on both
// sides of every one in and around the fast range.
TEST(FloatTextTest, MatchesToCharsAroundPowersOfTen) {
  Comparison comparison;
  for (int power = -12; power <= 12; ++power) {
    const float near = std::pow(10.0F, static_cast<float>(power));
    uint32_t bits = 0;
    std::memcpy(&bits, &near, sizeof(bits));
    for (uint32_t b = bits - 64; b <= bits + 64; ++b) {
      comparison.check(from_bits(b));
      comparison.check(-from_bits(b));
    }
  }
  EXPECT_EQ(comparison.mismatches(), 0);
}

TEST(FloatTextTest, MatchesToCharsOnRandomFloats) {
  std::mt19937 rng(97);
  Comparison comparison;
  // Every bit pattern is equally likely: all exponents, NaNs and subnormals.
  for (int i = 0; i < 300000; ++i) comparison.check(from_bits(static_cast<uint32_t>(rng())));
  // Embedding-like components, where nearly all stored values lie.
  std::normal_distribution<float> component(0.0F, 0.3F);
  for (int i = 0; i < 300000; ++i) comparison.check(component(rng));
  // A stride through every binade of the fast range and its edges.
  for (uint64_t bits = 0x30000000; bits < 0x4f000000; bits += 4099) {
    comparison.check(from_bits(static_cast<uint32_t>(bits)));
  }
  EXPECT_EQ(comparison.mismatches(), 0);
}

// The node payload's vector field is the components' reference texts joined
// by commas, whatever the vector's length.
TEST(FloatTextTest, NodePayloadVectorFieldMatchesReference) {
  std::mt19937 rng(5);
  std::normal_distribution<float> component(0.0F, 2.0F);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{64}, size_t{200}, size_t{1000}}) {
    Node node;
    node.vector.resize(size);
    std::string expected;
    for (size_t i = 0; i < size; ++i) {
      node.vector[i] = i % 7 == 3 ? from_bits(static_cast<uint32_t>(rng()) & 0x7f7fffffU) : component(rng);
      if (i > 0) expected.push_back(',');
      expected += reference_text(node.vector[i]);
    }
    const std::string payload = node_payload(node, "DATA_NODE");
    FieldViews fields;
    split_tab_views(payload, &fields);
    ASSERT_EQ(fields.size(), 14U);
    EXPECT_EQ(fields[10], expected) << "size " << size;
  }
}

}  // namespace
}  // namespace velora
