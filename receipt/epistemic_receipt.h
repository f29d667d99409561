// The compact epistemic receipt: one governed reasoning run condensed into a
// flat, normalised record with a single 64-bit hash.
//
// Every list except the event list is sorted and de-duplicated before it is
// hashed (and so are the lists inside each event), so two runs that differ
// only in the order or repetition of list elements hash alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "runtime/tamsel_runtime.h"

namespace velora {

struct CompactEpistemicReceipt {
  uint32_t format_version = 3;
  uint64_t snapshot_version = 0;
  uint64_t final_bundle_hash = 0;
  uint64_t receipt_hash = 0;  // computed last; not part of its own stream
  uint32_t primary_node = 0;
  GovernedEpistemicStatus status = GovernedEpistemicStatus::abstain;
  double confidence = 0.0;
  double lyapunov_energy = 0.0;
  SemanticVerification semantic_verification = SemanticVerification::unverified;
  std::vector<uint32_t> evidence_edges;  // ascending, distinct
  bool tamsel_executed = true;
  bool dwm_executed = true;
  bool dwm_reopen_enabled = false;
  bool velora_executed = false;
  bool path_verifier_executed = false;
  bool stability_critic_executed = false;
  bool epistemic_control_executed = false;
  bool convergence_executed = false;
  bool opposition_executed = false;
  bool recursive_cycle_executed = false;
  bool governed_projection_executed = false;
  bool model_world_recorded = false;
  std::string projection_code;
  // The target fiber of the primary node (0 when the final bundle has none).
  uint32_t primary_target = 0;
  // What the selected paths into the primary target carry; each ascending,
  // distinct.
  std::vector<uint64_t> selected_path_fingerprints;
  std::vector<std::string> selected_evidence_keys;
  std::vector<std::string> selected_evidence_families;
  std::vector<std::string> selected_derivations;
  std::vector<std::string> selected_verifier_versions;  // non-empty values only
  uint64_t target_independent_families = 0;
  double target_max_opposition = 0.0;              // not hashed
  double target_critical_path_completeness = 0.0;  // not hashed
  // In the run's append order; the lists inside each event ascending, distinct.
  std::vector<NativeEpistemicEvent> events;
  std::vector<std::string> residual_uncertainty;  // ascending, distinct
};

// Builds the receipt of `result`. Pure and deterministic; reads nothing else.
CompactEpistemicReceipt build_compact_epistemic_receipt(const TamselRuntimeResult& result);

// The eight-byte pattern a double contributes to the receipt hash: the value
// times 1e9, truncated toward zero, as an unsigned 64-bit integer (a negative
// product as its signed value in two's complement). Values the cast cannot
// hold are clamped first to fixed patterns:
//   NaN                                  -> 0
//   +infinity, products of 2^64 and up   -> 0xFFFFFFFFFFFFFFFF
//   -infinity, products below -2^63      -> 0x8000000000000000
uint64_t receipt_double_bits(double value);

}  // namespace velora
