// Deterministic signatures and vectors of entity names, bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/generic_relation.h"

namespace velora {
namespace {

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

TEST(GenericRelationSignature, FixedNames) {
  struct Case {
    const char* text;
    uint64_t signature;
  };
  const Case cases[] = {
      {"abc", (uint64_t{1} << 13) | (uint64_t{1} << 30)},
      {"Abc!", (uint64_t{1} << 13) | (uint64_t{1} << 30)},
      {"  ABC  ", (uint64_t{1} << 13) | (uint64_t{1} << 30)},
      {"", 524296},
      {"?!--", 524296},
      {"Acme Corp", 67141632},
      {"new york city", 67108866},
  };
  // Names outside ASCII hash their own key instead of the empty one.
  EXPECT_NE(deterministic_text_signature("\xE6\x9D\xB1\xE4\xBA\xAC"), 524296u);  // 東京
  EXPECT_EQ(deterministic_text_signature("Z\xC3\xBCrich"),
            deterministic_text_signature(" z\xC3\xBCRICH! "));
  EXPECT_NE(deterministic_text_signature("Z\xC3\xBCrich"), deterministic_text_signature("Z-rich"));
  for (const Case& c : cases) {
    const uint64_t s = deterministic_text_signature(c.text);
    EXPECT_EQ(s, c.signature) << c.text;
    EXPECT_EQ(std::popcount(s & 0xFFFF), 1) << c.text;
    EXPECT_EQ(std::popcount(s & 0xFFFF0000), 1) << c.text;
    EXPECT_EQ(s >> 32, 0u) << c.text;
  }
}

TEST(GenericRelationVector, FixedNamesBitForBit) {
  constexpr uint32_t kOne = 0x3f800000;
  constexpr uint32_t kHalfSqrt2 = 0x3f3504f3;  // 1/sqrt(2) as float
  constexpr uint32_t kSqrt3 = 0x3f13cd3a;      // 1/sqrt(3)
  constexpr uint32_t kSqrt6 = 0x3ed105ec;      // 1/sqrt(6)
  constexpr uint32_t kNeg = 0x80000000;
  struct Case {
    const char* text;
    uint32_t dimension;
    std::vector<uint32_t> bits;
  };
  const std::vector<Case> cases = {
      {"abc", 4, {0, kOne, 0, 0}},
      {"abc", 8, {0, 0, 0, 0, 0, kOne, 0, 0}},
      {"Acme Corp", 8, {0, kHalfSqrt2, 0, 0, 0, 0, 0, kHalfSqrt2}},
      {"new york city", 8, {kSqrt3 | kNeg, 0, 0, kSqrt3, kSqrt3 | kNeg, 0, 0, 0}},
      {"a b c d e f", 8,
       {kSqrt6 | kNeg, 0, kSqrt6 | kNeg, kSqrt6, 0, kSqrt6, kSqrt6 | kNeg, kSqrt6}},
      {"", 3, {0, 0, 0}},
      {"--!", 2, {0, 0}},
      {"a b", 1, {0}},  // opposite signs in the only bucket cancel
      {"abc", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits_of(deterministic_text_vector(c.text, c.dimension)), c.bits)
        << c.text << " / " << c.dimension;
  }
  // The vector follows the key too: a name outside ASCII is no longer the
  // all-zero vector of an empty key.
  EXPECT_EQ(deterministic_text_vector("\xE6\x9D\xB1\xE4\xBA\xAC", 8),
            deterministic_text_vector("--\xE6\x9D\xB1\xE4\xBA\xAC--", 8));
  EXPECT_NE(deterministic_text_vector("\xE6\x9D\xB1\xE4\xBA\xAC", 8), std::vector<float>(8, 0.0f));
  // Repeated words add up before scaling.
  EXPECT_EQ(deterministic_text_vector("abc abc", 8), deterministic_text_vector("abc", 8));
}

}  // namespace
}  // namespace velora
