// Building the compact epistemic receipt and its hash byte stream.
#include "receipt/epistemic_receipt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/hash.h"

namespace velora {

namespace {

template <typename T>
void sort_unique(std::vector<T>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// The receipt's hash stream: integers as eight little-endian bytes, doubles
// through receipt_double_bits, strings as their bytes and one 0xFF.
class HashStream {
 public:
  // Shifting fixes the byte order whatever the host's endianness: 258 is written as 02 01 followed
  // by six zero bytes.
  void u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  void real(double value) { u64(receipt_double_bits(value)); }
  // The closing 0xFF, a byte that never occurs in UTF-8, keeps the neighbours "ab", "c" distinct
  // from "a", "bc".
  void text(const std::string& value) {
    bytes_.append(value);
    bytes_.push_back(static_cast<char>(0xFF));
  }
  // Each 32-bit id is widened to eight bytes, so it takes the same space as a 64-bit one.
  void numbers(const std::vector<uint32_t>& values) {
    for (uint32_t v : values) u64(v);
  }
  void numbers(const std::vector<uint64_t>& values) {
    for (uint64_t v : values) u64(v);
  }
  void texts(const std::vector<std::string>& values) {
    for (const std::string& v : values) text(v);
  }
  uint64_t hash() const { return fnv1a64(bytes_); }

 private:
  std::string bytes_;
};

// The order of the calls is the format: moving, adding or dropping one changes the hash of every
// receipt. The lists are hashed as they stand, so the caller must have sorted them already.
// target_max_opposition and target_critical_path_completeness are carried in the receipt but do
// not enter the stream.
uint64_t receipt_hash(const CompactEpistemicReceipt& r) {
  HashStream s;
  s.u64(r.format_version);
  s.u64(r.snapshot_version);
  s.u64(r.final_bundle_hash);
  s.u64(r.primary_node);
  s.u64(static_cast<uint8_t>(r.status));
  s.real(r.confidence);
  s.real(r.lyapunov_energy);
  s.u64(static_cast<uint8_t>(r.semantic_verification));
  s.numbers(r.evidence_edges);
  // A flag's position in this list is its only identity in the stream, and each one takes eight
  // bytes.
  for (bool flag : {r.tamsel_executed, r.dwm_executed, r.dwm_reopen_enabled, r.velora_executed,
                    r.path_verifier_executed, r.stability_critic_executed,
                    r.epistemic_control_executed, r.convergence_executed, r.opposition_executed,
                    r.recursive_cycle_executed, r.governed_projection_executed,
                    r.model_world_recorded}) {
    s.u64(flag ? 1 : 0);
  }
  s.text(r.projection_code);
  s.numbers(r.selected_path_fingerprints);
  s.u64(r.target_independent_families);
  s.texts(r.selected_evidence_keys);
  s.texts(r.selected_evidence_families);
  s.texts(r.selected_derivations);
  s.texts(r.selected_verifier_versions);
  // Events are hashed in the order the run recorded them; only the lists inside each event are
  // sorted beforehand.
  for (const NativeEpistemicEvent& e : r.events) {
    s.u64(e.sequence);
    s.u64(e.round);
    s.u64(static_cast<uint8_t>(e.source));
    s.u64(static_cast<uint8_t>(e.type));
    s.u64(e.from_node);
    s.u64(e.to_node);
    s.numbers(e.hypothesis_nodes);
    s.numbers(e.focus_nodes);
    s.numbers(e.evidence_edges);
    s.texts(e.evidence_families);
    s.text(e.status);
    s.text(e.detail);
  }
  s.texts(r.residual_uncertainty);
  return s.hash();
}

}  // namespace

uint64_t receipt_double_bits(double value) {
  // Converting a double the target type cannot hold is undefined, so every
  // such product is clamped to a fixed pattern before any cast.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const double product = value * 1e9;
  // NaN has to be handled first, since it fails every comparison below and would reach the final
  // cast.
  if (std::isnan(product)) return 0;
  if (product >= kTwoTo64) return UINT64_MAX;
  // Values from 2^63 up to 2^64 fit only the unsigned type, so non-negative products are cast
  // directly. Negative zero also lands here and gives 0.
  if (product >= 0.0) return static_cast<uint64_t>(product);
  // A product of exactly -2^63 passes this test, and the cast below gives the same pattern, with
  // only the top bit set.
  if (product < -kTwoTo63) return uint64_t{1} << 63;
  // Going through int64_t keeps negatives defined: the second cast wraps modulo 2^64, so -0.5
  // becomes 2^64 - 500000000.
  return static_cast<uint64_t>(static_cast<int64_t>(product));
}

// Copies the run's outcome into the receipt, puts its set-like lists into sorted distinct form,
// adds the evidence of the selected paths of the primary target, and hashes the result last.
// `result` itself is not changed.
CompactEpistemicReceipt build_compact_epistemic_receipt(const TamselRuntimeResult& result) {
  CompactEpistemicReceipt r;
  const ReasoningReceipt& run = result.receipt;
  r.snapshot_version = run.snapshot_version;
  r.final_bundle_hash = result.final_bundle.bundle_hash;
  r.primary_node = result.primary_node;
  r.status = result.status;
  r.confidence = result.confidence;
  r.lyapunov_energy = result.final_stability.lyapunov_energy;
  r.semantic_verification = result.final_admissibility.semantic_verification;
  r.evidence_edges = result.evidence_edges;
  // Sorting makes the hash independent of the order in which edges were gathered, and a repeated
  // edge counts once.
  sort_unique(&r.evidence_edges);
  r.tamsel_executed = run.tamsel_executed;
  r.dwm_executed = run.dwm_executed;
  r.dwm_reopen_enabled = run.dwm_reopen_enabled;
  r.velora_executed = run.velora_executed;
  r.path_verifier_executed = run.path_verifier_executed;
  r.stability_critic_executed = run.stability_critic_executed;
  r.epistemic_control_executed = run.epistemic_control_executed;
  r.convergence_executed = run.convergence_executed;
  r.opposition_executed = run.opposition_executed;
  r.recursive_cycle_executed = run.recursive_cycle_executed;
  r.governed_projection_executed = run.governed_projection_executed;
  r.model_world_recorded = run.model_world_recorded;
  r.projection_code = run.projection_code;
  r.events = run.events;
  // Works on the receipt's own copies, so the events in `result` keep their original lists. The
  // sequence of the events is left alone.
  for (NativeEpistemicEvent& e : r.events) {
    sort_unique(&e.hypothesis_nodes);
    sort_unique(&e.focus_nodes);
    sort_unique(&e.evidence_edges);
    sort_unique(&e.evidence_families);
  }
  r.residual_uncertainty = result.residual_uncertainty;
  sort_unique(&r.residual_uncertainty);

  // Points into result.final_bundle, so nothing is copied. When no fiber has the primary node as
  // its target, the pointer stays null, the target fields keep their defaults and the selected
  // lists stay empty.
  const TargetFiber* primary = nullptr;
  for (const TargetFiber& fiber : result.final_bundle.targets) {
    if (fiber.target == result.primary_node) {
      primary = &fiber;
      break;
    }
  }
  if (primary != nullptr) {
    r.primary_target = primary->target;
    r.target_independent_families = primary->independent_families;
    r.target_max_opposition = primary->max_opposition;
    r.target_critical_path_completeness = primary->critical_path_completeness;
    for (const PathReference& ref : result.final_convergence.selected_paths) {
      // path_index is a position in the fiber's `paths`, so it is checked before use: with three
      // paths, index 3 is skipped. References to other roots are skipped as well, because their
      // indices belong to another fiber.
      if (ref.root_node != primary->target || ref.path_index >= primary->paths.size()) continue;
      const FiberPath& path = primary->paths[ref.path_index];
      r.selected_path_fingerprints.push_back(path.fingerprint);
      r.selected_evidence_keys.insert(r.selected_evidence_keys.end(), path.evidence_keys.begin(),
                                      path.evidence_keys.end());
      r.selected_evidence_families.insert(r.selected_evidence_families.end(),
                                          path.evidence_families.begin(),
                                          path.evidence_families.end());
      r.selected_derivations.insert(r.selected_derivations.end(), path.derivations.begin(),
                                    path.derivations.end());
      // Without this test, a path with no verifier version would put an empty string in the list.
      if (!path.verifier_version.empty()) {
        r.selected_verifier_versions.push_back(path.verifier_version);
      }
    }
    // Selected paths may share sources, families or derivations; after this each appears once,
    // whatever order the paths were selected in.
    sort_unique(&r.selected_path_fingerprints);
    sort_unique(&r.selected_evidence_keys);
    sort_unique(&r.selected_evidence_families);
    sort_unique(&r.selected_derivations);
    sort_unique(&r.selected_verifier_versions);
  }

  // Must stay the last step, because the hash reads the fields filled in and sorted above.
  r.receipt_hash = receipt_hash(r);
  return r;
}

}  // namespace velora
