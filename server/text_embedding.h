// The server's deterministic text embedding and the cosine similarity it
// compares embeddings with.
//
// Every vector the server stores or searches with comes from embed_text, so
// stored vectors depend on it bit for bit: the hash, the bucket rule and the
// single-precision arithmetic below must never change.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velora::server {

// A vector of exactly `dimension` elements. Each prefix of the text casts one
// +1 or -1 vote into the bucket its running fnv1a64 hash selects; the result
// is normalised to unit length, or all zeros when every vote cancels.
std::vector<float> embed_text(std::string_view text, uint32_t dimension);

// Cosine similarity with single-precision products summed in double
// precision; 0 for empty vectors, vectors of different length and zero
// vectors.
double cosine_vec(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace velora::server
