// The server's text embedding and cosine similarity. Stored vectors depend
// on the embedding bit for bit, so the vectors here are compared by their
// float bit patterns, not with a tolerance.
#include "server/text_embedding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velora::server {
namespace {

std::vector<uint32_t> bit_patterns(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) std::memcpy(&out[i], &v[i], sizeof(float));
  return out;
}

struct EmbeddingCase {
  std::string text;
  uint32_t dimension;
  std::vector<uint32_t> bits;
};

TEST(EmbedTextTest, FixedTextsGiveFixedBitPatterns) {
  const std::vector<EmbeddingCase> cases = {
      // +1 in bucket 6, -1 in buckets 4 and 5, each divided by sqrt(3) in single precision.
      {"abc", 8, {0, 0, 0, 0, 0xbf13cd3a, 0xbf13cd3a, 0x3f13cd3a, 0}},
      {"a", 4, {0, 0, 0x3f800000, 0}},
      {"VeloraDB keeps facts", 16,
       {0xbe5a514a, 0, 0, 0, 0xbeda514a, 0x3eda514a, 0xbe5a514a, 0, 0, 0, 0xbe5a514a, 0x3f23bcf7,
        0xbe5a514a, 0x3e5a514a, 0, 0}},
      {"disk full on db-7", 12,
       {0xbe8432a5, 0, 0x3e8432a5, 0x3e8432a5, 0xbe8432a5, 0x3e8432a5, 0xbf0432a5, 0, 0x3e8432a5, 0,
        0x3f0432a5, 0xbe8432a5}},
      // Empty text and a text whose two votes cancel in one bucket: zeros, never NaN.
      {"", 3, {0, 0, 0}},
      {"ab", 2, {0, 0}},
      {"anything", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.dimension));
    const std::vector<float> v = embed_text(c.text, c.dimension);
    EXPECT_EQ(bit_patterns(v), c.bits);
    EXPECT_EQ(bit_patterns(embed_text(c.text, c.dimension)), c.bits) << "not deterministic";
  }
}

TEST(EmbedTextTest, BytesAreNotFoldedOrTokenised) {
  EXPECT_NE(bit_patterns(embed_text("Disk", 64)), bit_patterns(embed_text("disk", 64)));
  EXPECT_NE(bit_patterns(embed_text("a b", 64)), bit_patterns(embed_text("ab", 64)));
  // Bytes above 127 are votes like any other; the vector stays unit length.
  const std::vector<float> v = embed_text("\xc3\xa9t\xc3\xa9", 32);
  double sum = 0;
  for (float x : v) sum += double{x} * x;
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(CosineVecTest, DegenerateInputsAreExactlyZero) {
  const std::vector<float> unit = {1.0f, 0.0f};
  const std::vector<std::pair<std::vector<float>, std::vector<float>>> cases = {
      {{}, {}}, {unit, {}}, {{}, unit}, {unit, {1.0f, 0.0f, 0.0f}}, {unit, {0.0f, 0.0f}}, {{0.0f, 0.0f}, unit},
  };
  for (const auto& [a, b] : cases) EXPECT_EQ(cosine_vec(a, b), 0.0);
}

TEST(CosineVecTest, MatchesTheAngle) {
  EXPECT_DOUBLE_EQ(cosine_vec({1.0f, 0.0f}, {1.0f, 0.0f}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_vec({1.0f, 0.0f}, {-2.0f, 0.0f}), -1.0);
  EXPECT_DOUBLE_EQ(cosine_vec({1.0f, 0.0f}, {0.0f, 3.0f}), 0.0);
  EXPECT_DOUBLE_EQ(cosine_vec({1.0f, 1.0f}, {1.0f, 0.0f}), 1.0 / std::sqrt(2.0));
  const std::vector<float> e = embed_text("abc", 8);
  EXPECT_NEAR(cosine_vec(e, e), 1.0, 1e-12);
}

}  // namespace
}  // namespace velora::server
