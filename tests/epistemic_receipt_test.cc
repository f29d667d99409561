// The compact epistemic receipt: its hash over a hand-built byte stream,
// normalisation of list order and repetition, the primary fiber's selected
// paths, and the defined conversions of every double to its hash bytes.
#include "receipt/epistemic_receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace velora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An independent FNV-1a and byte-stream builder, so the test does not share
// the code it checks.
struct Stream {
  std::string bytes;
  // Writes eight bytes, lowest first, whatever the host's byte order: 3 becomes 03 and seven zero
  // bytes. Flags and enumeration values take the same width.
  Stream& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // No length is written, so a 0xFF byte ends each text. It does not occur in UTF-8, so "ab", "c"
  // and "a", "bc" give different streams, and an empty text still leaves one byte.
  Stream& text(const std::string& s) {
    bytes += s;
    bytes.push_back('\xFF');
    return *this;
  }
  uint64_t hash() const {
    // This start value and the multiplier below have to match those of the receipt builder;
    // changing one side alone fails each comparison with a hand-built stream.
    uint64_t h = 0x14650fb0739d0383ULL;
    // Where char is signed, a plain char such as the 0xFF terminator would widen to all ones, and
    // the xor would flip the upper 56 bits of h as well.
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    return h;
  }
};

TEST(EpistemicReceipt, DefaultResultHashesItsFixedStream) {
  TamselRuntimeResult result;
  result.final_stability.lyapunov_energy = 0.25;
  const CompactEpistemicReceipt r = build_compact_epistemic_receipt(result);

  EXPECT_EQ(r.format_version, 3u);
  EXPECT_EQ(r.primary_target, 0u);
  EXPECT_THAT(r.evidence_edges, IsEmpty());
  EXPECT_THAT(r.selected_path_fingerprints, IsEmpty());

  // The order is version, snapshot, bundle hash, primary node, status, confidence, energy,
  // semantic verification. The 5 is thus the default status, and the energy 0.25 appears in
  // billionths. The empty evidence list adds nothing before the flags, not even a count.
  Stream s;
  s.u64(3).u64(0).u64(0).u64(0).u64(5).u64(0).u64(250000000).u64(0);
  for (int i = 0; i < 12; ++i) s.u64(0);  // the runtime's stage flags start false
  // The empty projection code still costs its terminator, and the independent family count is
  // written as 0 rather than left out.
  s.text("").u64(0);
  EXPECT_EQ(r.receipt_hash, s.hash());
  EXPECT_EQ(build_compact_epistemic_receipt(result).receipt_hash, r.receipt_hash);
}

// A result with one primary fiber, selected paths (one for another root, one
// out of range), an event and residual texts.
TamselRuntimeResult fixed_result() {
  TamselRuntimeResult result;
  result.status = GovernedEpistemicStatus::resolved;
  result.primary_node = 7;
  result.confidence = 0.5;
  result.final_stability.lyapunov_energy = 0.125;
  result.final_admissibility.semantic_verification = SemanticVerification::verified;
  result.evidence_edges = {9, 3, 9};
  result.residual_uncertainty = {"b", "a", "b"};
  result.receipt.snapshot_version = 11;
  result.receipt.tamsel_executed = true;
  result.receipt.model_world_recorded = true;
  result.receipt.projection_code = "P";
  result.final_bundle.bundle_hash = 0xABCDEF;

  // Placed before the fiber for node 7, so a builder that took the first target instead of
  // searching by node would report fingerprint 555. The cases that edit targets[1] also rely on
  // this order.
  TargetFiber other;
  other.target = 2;
  other.paths.resize(1);
  other.paths[0].fingerprint = 555;
  TargetFiber fiber;
  fiber.target = 7;
  fiber.independent_families = 4;
  fiber.max_opposition = 0.3;
  fiber.critical_path_completeness = 0.6;
  fiber.paths.resize(3);
  fiber.paths[0].fingerprint = 40;
  fiber.paths[0].evidence_keys = {"k2", "k1"};
  fiber.paths[0].evidence_families = {"f1"};
  fiber.paths[0].derivations = {"d1"};
  fiber.paths[0].verifier_version = "v1";
  fiber.paths[1].fingerprint = 20;
  fiber.paths[1].evidence_keys = {"k1"};
  fiber.paths[1].verifier_version = "";
  fiber.paths[2].fingerprint = 99;  // never selected
  result.final_bundle.targets = {other, fiber};
  // Each entry starts with a target node and a path index. For primary node 7, {2, 0} belongs to
  // another target, {7, 8} points past the three paths and {7, 0} comes twice, which leaves paths
  // 1 and 0 with fingerprints 20 and 40.
  result.final_convergence.selected_paths = {{7, 1, ""}, {7, 0, ""}, {2, 0, ""}, {7, 8, ""},
                                             {7, 0, ""}};

  NativeEpistemicEvent e1;
  e1.sequence = 1;
  e1.hypothesis_nodes = {5, 1, 5};
  e1.evidence_families = {"z", "a"};
  e1.status = "open";
  NativeEpistemicEvent e2;
  e2.sequence = 2;
  e2.type = EpistemicEventType::decision;
  e2.detail = "chosen";
  result.receipt.events = {e1, e2};
  return result;
}

TEST(EpistemicReceipt, PrimaryFiberGivesTheSelectedPaths) {
  const CompactEpistemicReceipt r = build_compact_epistemic_receipt(fixed_result());
  EXPECT_EQ(r.primary_target, 7u);
  EXPECT_EQ(r.target_independent_families, 4u);
  EXPECT_DOUBLE_EQ(r.target_max_opposition, 0.3);
  EXPECT_THAT(r.selected_path_fingerprints, ElementsAre(20u, 40u));
  EXPECT_THAT(r.selected_evidence_keys, ElementsAre("k1", "k2"));
  EXPECT_THAT(r.selected_evidence_families, ElementsAre("f1"));
  EXPECT_THAT(r.selected_derivations, ElementsAre("d1"));
  EXPECT_THAT(r.selected_verifier_versions, ElementsAre("v1"));
  EXPECT_THAT(r.evidence_edges, ElementsAre(3u, 9u));
  EXPECT_THAT(r.residual_uncertainty, ElementsAre("a", "b"));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_THAT(r.events[0].hypothesis_nodes, ElementsAre(1u, 5u));
  EXPECT_THAT(r.events[0].evidence_families, ElementsAre("a", "z"));

  // The whole stream, written out once by hand.
  Stream s;
  s.u64(3).u64(11).u64(0xABCDEF).u64(7).u64(0).u64(500000000).u64(125000000).u64(1);
  s.u64(3).u64(9);
  // The two flags set in the fixture sit at the ends of the block. A new stage flag needs an entry
  // here and a higher count than 12 in the default test.
  for (bool flag : {true, false, false, false, false, false, false, false, false, false, false,
                    true}) {
    s.u64(flag);
  }
  // The lists follow straight after the family count of 4: the opposition 0.3 and completeness 0.6
  // set in the fixture have no place in the stream.
  s.text("P").u64(20).u64(40).u64(4);
  s.text("k1").text("k2").text("f1").text("d1").text("v1");
  // An event gives its sequence, five numbers, its sorted unique nodes and families, then status
  // and detail. In the second event the decision type is the 1 in fourth place.
  s.u64(1).u64(0).u64(0).u64(0).u64(0).u64(0).u64(1).u64(5).text("a").text("z").text("open");
  s.text("");
  s.u64(2).u64(0).u64(0).u64(1).u64(0).u64(0).text("").text("chosen");
  s.text("a").text("b");
  EXPECT_EQ(r.receipt_hash, s.hash());
}

TEST(EpistemicReceipt, NoFiberForThePrimaryNodeLeavesTargetFieldsEmpty) {
  TamselRuntimeResult result = fixed_result();
  result.primary_node = 8;
  const CompactEpistemicReceipt r = build_compact_epistemic_receipt(result);
  // The target is copied from the fiber that was found, not from primary_node, so a failed search
  // leaves 0 here and not 8.
  EXPECT_EQ(r.primary_target, 0u);
  EXPECT_EQ(r.target_independent_families, 0u);
  EXPECT_THAT(r.selected_path_fingerprints, IsEmpty());
  EXPECT_THAT(r.selected_evidence_keys, IsEmpty());
  EXPECT_NE(r.receipt_hash, build_compact_epistemic_receipt(fixed_result()).receipt_hash);
}

TEST(EpistemicReceipt, HashFollowsExactlyTheHashedFields) {
  const uint64_t base = build_compact_epistemic_receipt(fixed_result()).receipt_hash;
  struct Case {
    const char* name;
    std::function<void(TamselRuntimeResult*)> change;
    bool same_hash;
  };
  // The confidence rows mark the resolution: 0.5000000004 scales to 500000000.4 and yields the
  // same integer as 0.5, while 0.500000001 yields 500000001.
  const std::vector<Case> cases = {
      {"evidence order and repetition", [](auto* r) { r->evidence_edges = {3, 9, 3, 3}; }, true},
      {"residual order", [](auto* r) { r->residual_uncertainty = {"a", "b"}; }, true},
      {"event list order",
       [](auto* r) { r->receipt.events[0].hypothesis_nodes = {1, 5, 1}; }, true},
      {"selected path order and repetition",
       [](auto* r) {
         // The {2, 0} and {7, 8} entries are gone here as well, so the unchanged hash also shows
         // that skipped selections leave no trace.
         r->final_convergence.selected_paths = {{7, 0, ""}, {7, 1, ""}, {7, 1, ""}};
       },
       true},
      {"max opposition", [](auto* r) { r->final_bundle.targets[1].max_opposition = 0.9; }, true},
      {"critical path completeness",
       [](auto* r) { r->final_bundle.targets[1].critical_path_completeness = 0.1; }, true},
      {"confidence below one nano", [](auto* r) { r->confidence = 0.5000000004; }, true},
      {"confidence one nano more", [](auto* r) { r->confidence = 0.500000001; }, false},
      {"events swapped",
       [](auto* r) { std::swap(r->receipt.events[0], r->receipt.events[1]); }, false},
      {"extra evidence edge", [](auto* r) { r->evidence_edges.push_back(10); }, false},
      {"snapshot", [](auto* r) { r->receipt.snapshot_version = 12; }, false},
      {"one stage flag", [](auto* r) { r->receipt.opposition_executed = true; }, false},
      {"projection code", [](auto* r) { r->receipt.projection_code = "Q"; }, false},
      {"independent families",
       [](auto* r) { r->final_bundle.targets[1].independent_families = 5; }, false},
      {"a verifier version",
       [](auto* r) { r->final_bundle.targets[1].paths[1].verifier_version = "v2"; }, false},
      {"event detail", [](auto* r) { r->receipt.events[1].detail = "other"; }, false},
      {"energy", [](auto* r) { r->final_stability.lyapunov_energy = 0.5; }, false},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps one change from leaking into the next.
    TamselRuntimeResult result = fixed_result();
    c.change(&result);
    const uint64_t hash = build_compact_epistemic_receipt(result).receipt_hash;
    EXPECT_EQ(hash == base, c.same_hash) << c.name;
  }
}

// Scaling by 1e9 can leave the range of a 64-bit integer, and C++ leaves the conversion of such a
// double, or of a NaN, undefined. The table therefore pins clamping at both ends and 0 for NaN.
TEST(EpistemicReceipt, EveryDoubleConvertsToAFixedPattern) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kMin = uint64_t{1} << 63;
  struct Case {
    double value;
    uint64_t bits;
  };
  // 1e10 scales to 1e19, above 2^63 (about 9.22e18) but below 2^64 (about 1.84e19), so a purely
  // signed conversion could not hold it. Negative values keep their two's complement bits.
  const Case cases[] = {
      {0.5, 500000000},
      {0.5000000004, 500000000},
      {-0.5, static_cast<uint64_t>(int64_t{-500000000})},
      {-1e-10, 0},
      {1e10, 10000000000000000000ULL},  // above 2^63: kept as an unsigned value
      {1.8e10, 18000000000000000000ULL},
      {1e11, kMax},                     // 2^64 and above
      {-9223372036.854775808, kMin},    // exactly -2^63 after scaling
      {-1e11, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::quiet_NaN(), 0},
      {kInf, kMax},
      {-kInf, kMin},
      {std::numeric_limits<double>::max(), kMax},
      {std::numeric_limits<double>::lowest(), kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(receipt_double_bits(c.value), c.bits) << c.value;
}

TEST(EpistemicReceipt, NonFiniteValuesBuildAReceipt) {
  TamselRuntimeResult nan_result = fixed_result();
  nan_result.confidence = std::numeric_limits<double>::quiet_NaN();
  TamselRuntimeResult zero_result = fixed_result();
  zero_result.confidence = 0.0;
  EXPECT_EQ(build_compact_epistemic_receipt(nan_result).receipt_hash,
            build_compact_epistemic_receipt(zero_result).receipt_hash);

  // Infinity and 1e300 both lie beyond 2^64 once scaled, so both clamp to the same maximum and the
  // hashes agree.
  TamselRuntimeResult inf_result = fixed_result();
  inf_result.final_stability.lyapunov_energy = std::numeric_limits<double>::infinity();
  TamselRuntimeResult huge_result = fixed_result();
  huge_result.final_stability.lyapunov_energy = 1e300;
  EXPECT_EQ(build_compact_epistemic_receipt(inf_result).receipt_hash,
            build_compact_epistemic_receipt(huge_result).receipt_hash);
}

}  // namespace
}  // namespace velora
