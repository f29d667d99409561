// The complete governed reasoning runtime. One call of
// CompleteTamselRuntime::reason answers one query under governance: it
// retrieves causal evidence at one snapshot, builds and hashes a fiber
// bundle, criticises its stability, decides which target the evidence
// admits, plans corrective escapes, converges, lets a dialectic opposition
// challenge the answer, plans self-healing, runs a bounded recovery loop
// that may widen or deepen the retrieval, certifies the trajectory, projects
// one governed status and audits all of it in a receipt. It never writes to
// the database.
//
// The records here are plain values that own their members; nothing in them
// points into the database except RuntimeOptions::path_verifier, which the
// caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/fiber_bundle.h"
#include "reasoning/path_verifier.h"
#include "runtime/epistemic_control.h"
#include "runtime/escape.h"
#include "runtime/model_world.h"
#include "runtime/self_healing.h"
#include "runtime/stability_critic.h"
#include "storage/db.h"

namespace velora {

// The status a governed run projects.
enum class GovernedEpistemicStatus : uint8_t {
  // Every resolution condition was earned.
  resolved = 0,
  // An answer stands but not every condition was earned.
  provisionally_resolved = 1,
  // Contradiction or opposition blocks resolution.
  contested = 2,
  // Evidence is incomplete or missing.
  evidence_required = 3,
  // Two targets are semantically tied.
  open = 4,
  // No answer can be given.
  abstain = 5,
  // A theoretical claim without external verification.
  speculative = 6,
};

// The status's name; "abstain" for abstain and for any value outside the enum.
const char* governed_status_name(GovernedEpistemicStatus status);

// The stage that raised an epistemic event.
enum class EpistemicEventSource : uint8_t {
  velora_core = 0,
  tamsel = 1,
  dwm = 2,
};

// "tamsel", "dwm", or "velora_core" for any other value.
const char* epistemic_event_source_name(EpistemicEventSource source);

enum class EpistemicEventType : uint8_t {
  hypothesis_set = 0,
  decision = 1,
  challenge = 2,
  corroboration_search = 3,
  reopen = 4,
  revision = 5,
  decommitment = 6,
  recommitment = 7,
  resolution = 8,
  terminal = 9,
};

// The type's name; "decision" for any value above 9.
const char* epistemic_event_type_name(EpistemicEventType type);

// One entry of the receipt's event list.
struct NativeEpistemicEvent {
  // 1-based position in the receipt's list; set when the event is appended.
  uint32_t sequence = 0;
  // 0-based recovery round the event arose in.
  uint32_t round = 0;
  EpistemicEventSource source = EpistemicEventSource::velora_core;
  EpistemicEventType type = EpistemicEventType::hypothesis_set;
  // Node the epistemic state moves away from (0 = none).
  uint32_t from_node = 0;
  // Node it moves to (0 = none).
  uint32_t to_node = 0;
  // The four lists are ascending and distinct once the event is appended.
  std::vector<uint32_t> hypothesis_nodes;
  std::vector<uint32_t> focus_nodes;
  std::vector<uint32_t> evidence_edges;
  std::vector<std::string> evidence_families;
  // A short state word or a governed status name.
  std::string status;
  // One sentence that explains the event.
  std::string detail;
};

// The audit of one recovery round. Each *_before / *_after pair holds the
// value at the start of the round and the value used for, or produced by,
// the round's re-expansion; a round that stops before re-expanding leaves
// the after value equal to the before value.
struct RecoveryRoundTrace {
  uint32_t round = 0;
  uint32_t expansion_rounds_before = 0;
  bool rerun_required = false;
  bool searchable_action = false;
  bool search_requested = false;
  bool dwm_reopen_requested = false;
  bool material_opposition = false;
  bool corroboration_required = false;
  bool expansion_available = false;
  std::string expansion_code = "NO_EXPANSION_OPPORTUNITY";
  bool no_escape = false;
  bool options_changed = false;
  bool depth_repair = false;
  uint32_t max_hops_before = 0;
  uint32_t max_hops_after = 0;
  uint64_t semantic_candidates_before = 0;
  uint64_t semantic_candidates_after = 0;
  uint64_t max_paths_before = 0;
  uint64_t max_paths_after = 0;
  uint64_t max_paths_per_root_before = 0;
  uint64_t max_paths_per_root_after = 0;
  uint64_t max_visited_states_before = 0;
  uint64_t max_visited_states_after = 0;
  double minimum_confidence_before = 0.0;
  double minimum_confidence_after = 0.0;
  uint64_t seed_count_before = 0;
  uint64_t seed_count_after = 0;
  uint64_t bundle_hash_before = 0;
  uint64_t bundle_hash_after = 0;
  uint64_t visited_states_before = 0;
  uint64_t visited_states_after = 0;
  bool truncated_before = false;
  bool truncated_after = false;
  bool has_answer_before = false;
  bool has_answer_after = false;
  uint32_t primary_node_before = 0;
  uint32_t primary_node_after = 0;
  GovernedEpistemicStatus status_before = GovernedEpistemicStatus::abstain;
  GovernedEpistemicStatus status_after = GovernedEpistemicStatus::abstain;
  uint32_t committed_node_before = 0;
  uint32_t committed_node_after = 0;
  std::vector<EpistemicTarget> targets_before;
  std::vector<EpistemicTarget> targets_after;
  // The re-expansion produced a different bundle hash.
  bool bundle_changed = false;
  // The re-expansion reached new frontier.
  bool frontier_progress = false;
  // Consecutive rounds without a bundle-hash change, after this round.
  uint32_t unchanged_hash_rounds = 0;
  bool limit_cycle_detected = false;
  bool oscillation_detected = false;
  // Why the loop stopped in this round; empty when it went on.
  std::string stop_code;
};

// The audit record of one governed run.
struct ReasoningReceipt {
  // The snapshot the run read (never all ones).
  uint64_t snapshot_version = 0;
  uint64_t initial_bundle_hash = 0;
  uint64_t final_bundle_hash = 0;
  // ModelWorld::event_log_hash after recording; 0 when nothing was recorded.
  uint64_t model_world_event_hash = 0;
  // Recovery rounds that re-expanded.
  uint32_t expansion_rounds = 0;
  uint32_t frontier_progress_rounds = 0;
  // Consecutive rounds without a bundle-hash change, at the end.
  uint32_t unchanged_hash_rounds = 0;
  // The loop stopped with "no_progress_after_expansion".
  bool no_progress = false;
  // Why the recovery loop stopped; empty when no round ran.
  std::string recovery_stop_code;
  std::vector<RecoveryRoundTrace> recovery_rounds;
  // Append-only, sequence from 1.
  std::vector<NativeEpistemicEvent> events;
  bool dwm_reopen_enabled = false;
  bool tamsel_executed = false;
  bool dwm_executed = false;
  bool velora_executed = false;
  bool path_verifier_executed = false;
  bool fiber_bundle_built = false;
  bool evidence_projection_executed = false;
  bool stability_critic_executed = false;
  bool epistemic_control_executed = false;
  bool lyapunov_trajectory_executed = false;
  // The certificate's weights_positive, state_bounded and energy_nonnegative
  // all hold.
  bool lyapunov_certificate_valid = false;
  bool lyapunov_goal_reached = false;
  bool verification_required = true;
  bool escape_considered = false;
  bool convergence_executed = false;
  bool opposition_executed = false;
  // At least one recovery round re-expanded.
  bool recursive_cycle_executed = false;
  bool governed_projection_executed = false;
  bool model_world_recorded = false;
  // False when a resolved answer rested on a non-observed edge and was
  // lowered.
  bool no_silent_promotion = true;
  // Code of the final status projection or of the guard that overrode it.
  std::string projection_code;
};

// The options of one governed run. The caller's record is never changed;
// `reason` caps its own copy.
struct RuntimeOptions {
  // Writes the defaults below, table by table.
  RuntimeOptions();

  // Options of every expansion of the run; the recovery loop works on a copy.
  DialecticOptions dialectic;
  StabilityWeights stability_weights;
  // Thresholds of the critic and of the epistemic controller.
  StabilityThresholds stability_thresholds;
  LyapunovWeights lyapunov_weights;
  LyapunovTargets lyapunov_targets;
  // When set, applied to every expansion before its fiber bundle is built.
  // Not owned.
  const PathVerifier* path_verifier = nullptr;
  // The prior_* fields describe a previous governed result of the same
  // question.
  bool has_prior_state = false;
  bool prior_has_operative = false;
  uint32_t prior_operative_node = 0;
  uint32_t prior_committed_node = 0;
  // An earlier commitment, used when prior_committed_node is 0.
  uint32_t prior_last_committed_node = 0;
  GovernedEpistemicStatus prior_status = GovernedEpistemicStatus::abstain;
  // When non-zero (and has_prior_state is set) it opens the Lyapunov
  // trajectory as the hash of its first sample, with prior_stability as the
  // assessment.
  uint64_t prior_bundle_hash = 0;
  StabilityAssessment prior_stability;
  // Recovery rounds; values above 3 count as 3, 0 runs none.
  uint32_t max_recursive_cycles = 2;
  // Lets a DWM re-expansion request reopen the search at the challenged
  // frontier.
  bool enable_dwm_reopen = false;
  // Consecutive unchanged-bundle rounds a depth repair may take before the
  // loop stops; values above 3 count as 3.
  uint32_t max_depth_repair_rounds = 2;
  // False selects the G0 mode: evidence-state projection without hypothesis
  // selection.
  bool enable_tamsel = true;
  // Runs the dialectic opposition stage; requires enable_tamsel.
  bool enable_dwm = true;
  // Records the result into the attached ModelWorld when an answer exists.
  bool record_model_world = true;
};

// Everything one governed run produced.
struct TamselRuntimeResult {
  FiberBundle initial_bundle;
  StabilityAssessment initial_stability;
  EpistemicAdmissibility initial_admissibility;
  // The corrective escape plan of the first stage.
  EscapePlan escape_plan;
  ConvergedAnswer initial_convergence;
  // All empty without DWM.
  OppositionReport initial_opposition;
  SelfHealingPlan initial_self_healing;
  // After the last recovery round; copies of the initial records when no
  // round re-expanded.
  FiberBundle final_bundle;
  StabilityAssessment final_stability;
  EpistemicAdmissibility final_admissibility;
  ConvergedAnswer final_convergence;
  OppositionReport final_opposition;
  SelfHealingPlan final_self_healing;
  // The certificate of the whole trajectory.
  LyapunovCertificate lyapunov;
  GovernedEpistemicStatus status = GovernedEpistemicStatus::abstain;
  // final_convergence.primary_node (0 in G0 mode).
  uint32_t primary_node = 0;
  // final_convergence.confidence (0 in G0 mode).
  double confidence = 0.0;
  // Ascending, distinct evidence edges of the final answer; in G0 mode of
  // every path of the final bundle.
  std::vector<uint32_t> evidence_edges;
  // Ascending, distinct uncertainty texts.
  std::vector<std::string> residual_uncertainty;
  ReasoningReceipt receipt;
};

// Holds a reference to the database, which must outlive it, and an optional
// model world owned by the caller. `reason` is const and reads the database
// only; several threads may reason over one database at once, but a model
// world belongs to one caller at a time.
class CompleteTamselRuntime {
 public:
  CompleteTamselRuntime(const VeloraDB& db, ModelWorld* world);

  // Answers one query. `snapshot` kLatestSnapshot means the database's
  // current snapshot, resolved once; every read of the run uses it. Throws
  // std::invalid_argument when enable_dwm is set without enable_tamsel;
  // nothing else is reported as an error.
  TamselRuntimeResult reason(const std::vector<float>& query, uint64_t signature,
                             const RuntimeOptions& options, uint64_t snapshot) const;

 private:
  const VeloraDB& db_;
  ModelWorld* world_;
};

}  // namespace velora
