// Hashes shared by the whole system. Every stored checksum depends on the
// exact start values below, so they must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velora {

// The start value of fnv1a64. Note: not the common FNV offset basis.
inline constexpr uint64_t kFnv1a64Start = 0x14650fb0739d0383ULL;  // 1469598103934665603
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;

inline constexpr uint32_t kFnv1a32Start = 0x811c9dc5U;
inline constexpr uint32_t kFnv1a32Prime = 16777619U;

// 64-bit FNV-1a. `start` continues a hash over further bytes. The pointer
// form takes its start value explicitly, so that fnv1a64("text", start) can
// never bind the start value to a length.
uint64_t fnv1a64(std::string_view bytes, uint64_t start = kFnv1a64Start);
uint64_t fnv1a64(const void* data, size_t size, uint64_t start);
// fnv1a64 of each of `count` texts (from kFnv1a64Start) into `out`. Each
// hash is a chain of dependent multiplications, so one text cannot be hashed
// faster than the multiplier's latency allows; texts of similar length are
// hashed in step, four chains at a time, which fills the pipeline.
void fnv1a64_each(const std::string_view* texts, size_t count, uint64_t* out);

// 32-bit FNV-1a with the common basis.
uint32_t fnv1a32(std::string_view bytes, uint32_t start = kFnv1a32Start);
uint32_t fnv1a32(const void* data, size_t size, uint32_t start);

}  // namespace velora
