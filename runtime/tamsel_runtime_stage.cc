// One full-mode stage of a governed run (expansion, verifier, bundle,
// stability, admissibility, escape, convergence, opposition), the status
// projection over its records, and the state hash of a Lyapunov sample.
#include <cstdint>

#include "reasoning/dialectic.h"
#include "reasoning/fiber_bundle.h"
#include "reasoning/path_verifier.h"
#include "runtime/tamsel_runtime_internal.h"
#include "storage/hash.h"

namespace velora {
namespace governed_run {

namespace {

// Continues an FNV-1a 64 hash over `value` as eight little-endian bytes.
uint64_t hash_u64(uint64_t hash, uint64_t value) {
  // Shifting the bytes out makes the hash independent of the machine's byte order: the value 1
  // always feeds 01 and then seven zero bytes.
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return fnv1a64(bytes, sizeof bytes, hash);
}

// minimum_confidence in millionths, truncated. Only what the conversion
// cannot represent is bounded: NaN and negatives read as 0, and values at or
// beyond 2^64 millionths saturate (their conversion would be undefined).
// Everything else converts as it is, so 1.0 and 1.5 stay different states.
uint64_t confidence_millionths(double confidence) {
  // Written as a negated comparison because every comparison with NaN is false; testing for
  // confidence <= 0 would let NaN through to the conversion.
  if (!(confidence > 0.0)) return 0;
  const double scaled = confidence * 1000000.0;
  // The constant is 2^64, which a double holds exactly, so infinity and other oversized values are
  // caught before the cast. A confidence of 0.5 passes and gives 500000.
  if (scaled >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

}  // namespace

// The search limits come from `retrieval`, while mode, weights and thresholds come from the run's
// options, so recovery rounds can change the first without affecting how results are judged.
StageOutcome run_stage(const RunContext& context, const DialecticOptions& retrieval) {
  const RuntimeOptions& options = context.options;
  const QueryMode mode = options.dialectic.mode;

  BundleSet set = DialecticEngine(context.db)
                      .expand(context.query, context.signature, retrieval, context.snapshot);
  // The verifier works on the set in place and must run before the bundle is built from it, or its
  // findings would not reach the later assessments.
  if (options.path_verifier != nullptr) {
    apply_path_verifier(&set, *options.path_verifier, context.query, context.signature, mode);
  }

  StageOutcome stage;
  stage.bundle = FiberBundleBuilder().build(set);
  stage.stability = LyapunovCritic().assess(stage.bundle, mode, options.stability_weights,
                                            options.stability_thresholds, options.lyapunov_weights,
                                            options.lyapunov_targets);
  const EpistemicController controller;
  stage.admissibility =
      controller.assess(stage.bundle, stage.stability, mode, options.stability_thresholds);
  stage.plan = CorrectiveEscape().plan(stage.bundle, stage.stability, mode);
  // Each step consumes earlier ones: the answer needs admissibility and stability, and the
  // opposition below needs the answer.
  stage.answer = controller.converge(stage.bundle, stage.admissibility, stage.stability, retrieval,
                                     options.stability_thresholds);
  // When disabled, the opposition report keeps its default-constructed values, and project_status
  // reads those.
  if (options.enable_dwm) {
    stage.opposition = controller.oppose(stage.bundle, stage.answer, stage.admissibility,
                                         stage.stability, retrieval);
  }
  return stage;
}

ProjectedStatus project_status(const ConvergedAnswer& answer, const OppositionReport& opposition,
                               const StabilityAssessment& stability,
                               const EpistemicAdmissibility& admissibility, QueryMode mode) {
  using S = GovernedEpistemicStatus;
  // The first matching test wins, so blocking conditions come ahead of the favourable ones.
  if (answer.has_answer) {
    if (admissibility.semantic_verification == SemanticVerification::contradicted) {
      return {S::contested, "semantic_verification_contradicted"};
    }
    if (admissibility.material_opposition) {
      return {S::contested, "material_contradiction_blocks_resolution"};
    }
    // Opposition of 0.5 or more blocks, while full resolution further down demands exactly 0. A
    // value of 0.3 therefore gives a provisional resolution at best.
    if (opposition.primary_opposition >= 0.5) {
      return {S::contested, "dialectic_opposition_blocks_resolution"};
    }
    if (!admissibility.admissible) {
      // Completeness 0.4 asks for more evidence whatever the provenance; completeness 0.8 with
      // provenance 0.5 means the evidence is there but not admissible, so the run abstains.
      if (stability.critical_path_completeness < 0.5 || stability.provenance < 0.25) {
        return {S::evidence_required, "evidence_incomplete_or_low_provenance"};
      }
      return {S::abstain, "evidence_not_admissible"};
    }
    if (mode == QueryMode::theoretical &&
        admissibility.semantic_verification == SemanticVerification::unverified) {
      return {S::speculative, "theoretical_claim_unverified"};
    }
    // All four conditions are required; missing any one of them falls through to the provisional
    // status.
    if (stability.stable && opposition.primary_opposition == 0.0 &&
        admissibility.multiple_families &&
        admissibility.semantic_verification == SemanticVerification::verified) {
      return {S::resolved, "earned_resolution"};
    }
    return {S::provisionally_resolved, "resolution_conditions_not_fully_earned"};
  }
  if (admissibility.material_opposition) {
    return {S::contested, "material_contradiction_without_earned_replacement"};
  }
  if (admissibility.semantic_tie) return {S::open, "unresolved_semantic_tie"};
  if (stability.missing_evidence > 0.0) {
    return {S::evidence_required, "no_answer_missing_evidence"};
  }
  return {S::abstain, "no_answer_abstain"};
}

// Node 0 stands for "no node" throughout, so a primary_node left in an answer without has_answer
// is never passed on.
uint32_t operative_node(const ConvergedAnswer& answer) {
  return answer.has_answer ? answer.primary_node : 0;
}

uint32_t committed_node(GovernedEpistemicStatus status, uint32_t operative) {
  const bool commits = status == GovernedEpistemicStatus::resolved ||
                       status == GovernedEpistemicStatus::provisionally_resolved;
  return commits ? operative : 0;
}

// The order of the fields is part of the hash. Seeds come last because their number varies, and
// their order matters too: {3, 5} and {5, 3} feed different bytes.
uint64_t reasoning_state_hash(const FiberBundle& bundle, const DialecticOptions& options) {
  uint64_t h = bundle.bundle_hash;
  h = hash_u64(h, bundle.visited_states);
  h = hash_u64(h, bundle.truncated ? 1 : 0);
  h = hash_u64(h, options.semantic_candidates);
  h = hash_u64(h, options.max_hops);
  h = hash_u64(h, options.max_paths);
  h = hash_u64(h, options.max_paths_per_root);
  h = hash_u64(h, options.max_visited_states);
  h = hash_u64(h, confidence_millionths(options.minimum_confidence));
  for (uint32_t seed : options.seed_nodes) h = hash_u64(h, seed);
  return h;
}

}  // namespace governed_run
}  // namespace velora
