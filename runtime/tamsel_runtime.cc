// CompleteTamselRuntime::reason: the G0 evidence projection, the first stage
// of the full governed run, the final projection with its guards, the
// prior-state and terminal events, the receipt and the model-world record.
#include "runtime/tamsel_runtime.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "reasoning/dialectic.h"
#include "reasoning/fiber_bundle.h"
#include "reasoning/path_verifier.h"
#include "runtime/tamsel_runtime_internal.h"
#include "storage/numeric.h"

namespace velora {

namespace {

using governed_run::RunContext;
using S = GovernedEpistemicStatus;
using Type = EpistemicEventType;
using Source = EpistemicEventSource;

// Answers a query from evidence at one pinned snapshot and records how the answer came about. With
// Tamsel disabled, `reason` hands over to `run_g0`, which reports the evidence and abstains.
// Otherwise a first stage fills the initial results, the recovery loop works on the final ones and
// on the list of Lyapunov samples, and the status is projected and then checked by guards that can
// withdraw a resolution. All steps share one result with its receipt, so their order matters:
// events, guards and the model-world record read what earlier steps stored there.
constexpr uint32_t kMaxRecoveryRounds = 3;


// `std::unique` drops only neighbouring duplicates, hence the sort first; the order in which the
// texts were added is lost.
void sort_unique_strings(std::vector<std::string>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// The evidence-state projection: retrieval and the bundle, every evidence
// edge of it, and an abstention without any hypothesis selection.
void run_g0(const RunContext& context, TamselRuntimeResult* result) {
  const RuntimeOptions& options = context.options;
  BundleSet set =
      VeloraEvidenceExpander(context.db)
          .expand(context.query, context.signature, options.dialectic, context.snapshot);
  // The verifier works on the expanded set in place, so it has to run before the fiber bundle is
  // built from that set.
  if (options.path_verifier != nullptr) {
    apply_path_verifier(&set, *options.path_verifier, context.query, context.signature,
                        options.dialectic.mode);
  }
  result->initial_bundle = FiberBundleBuilder().build(set);
  // No recovery runs on this path, so both bundle hashes in the receipt are equal.
  result->final_bundle = result->initial_bundle;

  result->status = S::abstain;
  result->primary_node = 0;
  result->confidence = 0.0;
  // One node list feeds both the edges and the families, so the result and the terminal event
  // describe the same evidence.
  const std::vector<uint32_t> nodes = governed_run::hypothesis_nodes(result->final_bundle);
  result->evidence_edges = governed_run::evidence_edges_for_nodes(result->final_bundle, nodes);
  result->residual_uncertainty = {
      "G0 exposes persistent evidence/provenance state without hypothesis selection"};

  ReasoningReceipt& receipt = result->receipt;
  NativeEpistemicEvent terminal;
  terminal.source = Source::velora_core;
  terminal.type = Type::terminal;
  terminal.evidence_edges = result->evidence_edges;
  terminal.evidence_families =
      governed_run::evidence_families_for_nodes(result->final_bundle, nodes);
  terminal.status = "abstain";
  terminal.detail = "G0 evidence-state projection completed without Tamsel or DWM execution";
  governed_run::append_epistemic_event(&receipt, std::move(terminal));

  // Only the stages that ran here are marked. The flags for the stability critic, the convergence
  // and the Lyapunov trajectory are not touched, unlike at the end of `reason`.
  receipt.snapshot_version = context.snapshot;
  receipt.initial_bundle_hash = result->initial_bundle.bundle_hash;
  receipt.final_bundle_hash = result->final_bundle.bundle_hash;
  receipt.path_verifier_executed = options.path_verifier != nullptr;
  receipt.velora_executed = true;
  receipt.fiber_bundle_built = true;
  receipt.evidence_projection_executed = true;
  receipt.governed_projection_executed = true;
  receipt.projection_code = "g0_evidence_projection_no_hypothesis_selection";
}

// Lowers a resolution that rests on evidence the store does not hold as
// observed. The guard fails closed: an edge it cannot read at the run's
// snapshot is not known to be observed, so it counts as non-observed.
void apply_non_observed_guard(const RunContext& context, TamselRuntimeResult* result) {
  ReasoningReceipt& receipt = result->receipt;
  // Set before the early return, so a result that was not resolved to begin with also reports
  // true; false means the guard had to step in.
  receipt.no_silent_promotion = true;
  if (result->status != S::resolved) return;
  for (uint32_t id : result->evidence_edges) {
    const std::optional<Edge> edge = context.db.get_edge(id, context.snapshot);
    // Only these three origins and an unreadable edge are caught. A new origin that is not
    // observed has to be added here, or it would pass.
    const bool non_observed = !edge.has_value() || edge->origin == EdgeOrigin::inferred ||
                              edge->origin == EdgeOrigin::reinforced ||
                              edge->origin == EdgeOrigin::hypothetical;
    if (!non_observed) continue;
    receipt.no_silent_promotion = false;
    result->status = S::provisionally_resolved;
    receipt.projection_code = "non_observed_evidence_prevented_silent_resolution";
    result->residual_uncertainty.push_back(
        "selected evidence contains a non-observed edge and cannot be silently resolved");
    // One such edge settles the matter; returning at once keeps the explanation from being added
    // again for further edges.
    return;
  }
}

// Events against a previous governed result of the same question. An event
// the recovery loop already raised (same type, same nodes) is not repeated.
void append_prior_state_events(const RuntimeOptions& options, uint32_t operative,
                               uint32_t committed, TamselRuntimeResult* result) {
  if (!options.has_prior_state) return;
  ReasoningReceipt& receipt = result->receipt;
  // The events raised here carry the number of the last expansion round.
  const uint32_t round = receipt.expansion_rounds;
  auto raise = [&](Type type, uint32_t from, uint32_t to, std::string status, std::string detail) {
    const bool present = std::any_of(
        receipt.events.begin(), receipt.events.end(), [&](const NativeEpistemicEvent& e) {
          return e.type == type && e.from_node == from && e.to_node == to;
        });
    if (present) return;
    NativeEpistemicEvent event =
        governed_run::answer_event(round, Source::tamsel, type, from, to, result->final_bundle,
                                   result->final_convergence, std::move(status), std::move(detail));
    // Replaces whatever edges `answer_event` chose with the full list of the result.
    event.evidence_edges = result->evidence_edges;
    governed_run::append_epistemic_event(&receipt, std::move(event));
  };

  // Node 0 stands for no node. A prior operative 7 with 9 now gives a revision from 7 to 9; with
  // none now it gives a revision from 7 to 0.
  if (options.prior_has_operative && options.prior_operative_node != 0 &&
      options.prior_operative_node != operative) {
    raise(Type::revision, options.prior_operative_node, operative,
          operative == 0 ? "revised_to_no_operative" : "revised_across_evidence_update",
          "new persistent evidence changed the previously governed operative hypothesis");
  }

  const char* const kRecommitted =
      "new persistent evidence earned a governed commitment after a previous commitment";
  // Nothing was committed last time, but an earlier commitment is remembered. If that was 7, a
  // commitment now raises a recommitment from 7, even when the node is 7 again.
  if (options.prior_committed_node == 0) {
    if (options.prior_last_committed_node != 0 && committed != 0) {
      raise(Type::recommitment, options.prior_last_committed_node, committed, "recommitted",
            kRecommitted);
    }
  } else if (options.prior_committed_node != committed) {
    // A change from 7 to 9 raises two events, a decommitment of 7 and then a recommitment from 7
    // to 9; losing the commitment raises only the first.
    raise(Type::decommitment, options.prior_committed_node, 0, "decommitted",
          "new persistent evidence withdrew the previous governed commitment");
    // Returning here skips nothing below, because the resolution event also needs a committed
    // node.
    if (committed == 0) return;
    raise(Type::recommitment, options.prior_committed_node, committed, "recommitted", kRecommitted);
  }

  // Marks the transition only: a question that was already resolved before does not raise it
  // again.
  if (options.prior_status != S::resolved && result->status == S::resolved && committed != 0) {
    raise(Type::resolution, 0, committed, "resolved",
          "persistent evidence updates satisfied governed resolution and stability requirements");
  }
}

// Records the answer, the first opposition claim and the self-healing
// proposals in the caller's model world.
void record_in_model_world(const RuntimeOptions& options, ModelWorld* world,
                           TamselRuntimeResult* result) {
  ReasoningReceipt& receipt = result->receipt;
  // Each node recorded here, the answer included, is marked hypothetical and carries a copy of the
  // result's evidence edges.
  auto node_of = [&](ModelWorldNodeKind kind, ModelWorldStatus status, std::string statement) {
    ModelWorldNode node;
    node.kind = kind;
    node.status = status;
    node.statement = std::move(statement);
    node.origin = EdgeOrigin::hypothetical;
    node.evidence_edges = result->evidence_edges;
    return node;
  };

  // Only a contested result gets its own node status; an abstention or a provisional resolution is
  // entered as active, and the exact status is kept in the metadata.
  ModelWorldNode hypothesis = node_of(
      ModelWorldNodeKind::hypothesis,
      result->status == S::contested ? ModelWorldStatus::contested : ModelWorldStatus::active,
      "Reasoning result for Velora node " + std::to_string(result->primary_node));
  hypothesis.metadata["epistemic_status"] = governed_status_name(result->status);
  hypothesis.metadata["bundle_hash"] = std::to_string(result->final_bundle.bundle_hash);
  hypothesis.metadata["lyapunov_energy"] = numeric::fixed6(result->lyapunov.final_energy);
  hypothesis.metadata["evidence_admissible"] =
      result->final_admissibility.admissible ? "true" : "false";
  // Written as a number, not a name, so renumbering the values would change the meaning of entries
  // already recorded.
  hypothesis.metadata["semantic_verification"] =
      std::to_string(static_cast<unsigned>(result->final_admissibility.semantic_verification));
  hypothesis.metadata["path_verifier_executed"] = receipt.path_verifier_executed ? "true" : "false";
  hypothesis.metadata["frontier_progress_rounds"] =
      std::to_string(receipt.frontier_progress_rounds);
  world->add(std::move(hypothesis), "record governed reasoning result");

  // The check for an empty list protects `front()`; only the first claim is recorded.
  if (options.enable_dwm && !result->final_opposition.challenged_claims.empty()) {
    world->add(node_of(ModelWorldNodeKind::opposition, ModelWorldStatus::active,
                       result->final_opposition.challenged_claims.front()),
               "record dialectic opposition");
  }
  // The steps are entered as proposals, one node for each; none is carried out here.
  for (const SafeRepairStep& step : result->final_self_healing.steps) {
    world->add(node_of(ModelWorldNodeKind::self_healing_proposal, ModelWorldStatus::proposed,
                       step.instruction),
               "record bounded self-healing proposal");
  }
  // Taken after the last `add`, so that the hash reflects the nodes added above.
  receipt.model_world_event_hash = world->event_log_hash();
  receipt.model_world_recorded = true;
}

}  // namespace

// A null `world` is accepted; `reason` then skips the recording.
CompleteTamselRuntime::CompleteTamselRuntime(const VeloraDB& db, ModelWorld* world)
    : db_(db), world_(world) {}

// Throws `std::invalid_argument` when `enable_dwm` is set without `enable_tamsel`. Although the
// method is const, a call can add nodes to the caller's model world.
TamselRuntimeResult CompleteTamselRuntime::reason(const std::vector<float>& query,
                                                  uint64_t signature,
                                                  const RuntimeOptions& caller_options,
                                                  uint64_t snapshot) const {
  // A private copy, because the caps below change it.
  RuntimeOptions options = caller_options;
  if (options.enable_dwm && !options.enable_tamsel) {
    throw std::invalid_argument("DWM requires Tamsel; disable enable_dwm before requesting G0");
  }
  // Both caps are applied before `context` is built, so the stages work with bounded values; a
  // request for 10 rounds becomes 3.
  options.max_recursive_cycles = std::min(options.max_recursive_cycles, kMaxRecoveryRounds);
  options.max_depth_repair_rounds = std::min(options.max_depth_repair_rounds, kMaxRecoveryRounds);
  // The latest snapshot is looked up once and then used for the whole run; looking it up again
  // later could mix evidence from two states of the store if a write came in between.
  const uint64_t pinned = snapshot == kLatestSnapshot ? db_.snapshot() : snapshot;
  const RunContext context{db_, query, signature, options, pinned};

  TamselRuntimeResult result;
  ReasoningReceipt& receipt = result.receipt;
  receipt.tamsel_executed = options.enable_tamsel;
  receipt.dwm_executed = options.enable_dwm;
  receipt.dwm_reopen_enabled = options.enable_dwm && options.enable_dwm_reopen;

  // This path ignores any prior state and records nothing in the model world, but the three
  // receipt flags above are already set.
  if (!options.enable_tamsel) {
    run_g0(context, &result);
    return result;
  }

  const QueryMode mode = options.dialectic.mode;

  // The first stage.
  governed_run::StageOutcome first = governed_run::run_stage(context, options.dialectic);
  // The parts are moved out of `first`, so from here on they have to be read from `result`, as the
  // self-healing plan below does.
  result.initial_bundle = std::move(first.bundle);
  result.initial_stability = std::move(first.stability);
  result.initial_admissibility = std::move(first.admissibility);
  result.escape_plan = std::move(first.plan);
  result.initial_convergence = std::move(first.answer);
  result.initial_opposition = std::move(first.opposition);
  result.initial_self_healing = RecursiveSelfHealingController().plan(
      result.initial_stability, result.initial_opposition, result.escape_plan);

  {
    // The competing nodes are logged before the decision among them, so the event log reads in the
    // order of the reasoning.
    NativeEpistemicEvent competing;
    competing.source = Source::tamsel;
    competing.type = Type::hypothesis_set;
    competing.hypothesis_nodes = governed_run::hypothesis_nodes(result.initial_bundle);
    competing.evidence_edges =
        governed_run::evidence_edges_for_nodes(result.initial_bundle, competing.hypothesis_nodes);
    competing.evidence_families = governed_run::evidence_families_for_nodes(
        result.initial_bundle, competing.hypothesis_nodes);
    competing.status = "competing";
    competing.detail = "runtime-observed target fibers available for governed competition";
    governed_run::append_epistemic_event(&receipt, std::move(competing));

    // Having no answer is logged as a decision too, with the status "abstain".
    const bool answered = result.initial_convergence.has_answer;
    governed_run::append_epistemic_event(
        &receipt,
        governed_run::answer_event(0, Source::tamsel, Type::decision, 0,
                                   governed_run::operative_node(result.initial_convergence),
                                   result.initial_bundle, result.initial_convergence,
                                   answered ? "selected" : "abstain",
                                   answered ? "initial governed convergence selected a hypothesis"
                                            : "initial governed convergence emitted no answer"));
  }

  // The final results start as copies of the initial ones, so they are complete even if the
  // recovery loop changes nothing.
  result.final_bundle = result.initial_bundle;
  result.final_stability = result.initial_stability;
  result.final_admissibility = result.initial_admissibility;
  result.final_convergence = result.initial_convergence;
  result.final_opposition = result.initial_opposition;
  result.final_self_healing = result.initial_self_healing;

  std::vector<LyapunovSample> samples;
  // The earlier result goes first because the critic compares each sample with its predecessor: a
  // rise in energy since then counts as divergence. A hash of 0 is taken to mean there is no
  // earlier bundle.
  if (options.has_prior_state && options.prior_bundle_hash != 0) {
    samples.push_back(LyapunovSample{options.prior_bundle_hash, options.prior_stability});
  }
  samples.push_back(
      LyapunovSample{governed_run::reasoning_state_hash(result.initial_bundle, options.dialectic),
                     result.initial_stability});

  // Has to run before the critic and the projection, which read the samples and final results it
  // is given to work on.
  governed_run::run_recovery_loop(context, &result, &samples);

  // Projection and guards.
  result.lyapunov =
      LyapunovCritic().analyse(samples, mode, options.lyapunov_weights, options.lyapunov_targets);
  // This status is provisional until the checks below have run.
  const governed_run::ProjectedStatus projected =
      governed_run::project_status(result.final_convergence, result.final_opposition,
                                   result.final_stability, result.final_admissibility, mode);
  result.status = projected.status;
  receipt.projection_code = projected.code;
  // A trajectory that cycles or swings overrides the projected status and its code, whatever they
  // were: contested if there is an answer, otherwise an abstention.
  if (result.lyapunov.limit_cycle_detected || result.lyapunov.oscillation_detected) {
    result.status = result.final_convergence.has_answer ? S::contested : S::abstain;
    receipt.projection_code = "lyapunov_limit_cycle_or_oscillation";
  } else if (result.status == S::resolved && !result.lyapunov.practical_stability_observed) {
    // Being at the goal is not enough. With a required dwell of 2, a single sample at the goal has
    // a dwell of 1, so a resolved status is lowered here.
    result.status = S::provisionally_resolved;
    receipt.projection_code = "practical_stability_not_observed";
  }

  // The node and confidence come from the final convergence and are not changed when a guard
  // lowers the status.
  result.primary_node = result.final_convergence.primary_node;
  result.confidence = result.final_convergence.confidence;
  result.evidence_edges = governed_run::all_evidence_edges(result.final_convergence);

  // An alias of the result's list, so texts that the guard below adds through `result` are sorted
  // along with these.
  std::vector<std::string>& residual = result.residual_uncertainty;
  for (const std::vector<std::string>* texts :
       {&result.final_convergence.residual_uncertainty, &result.final_stability.reasons,
        &result.final_admissibility.blockers, &result.lyapunov.violations}) {
    residual.insert(residual.end(), texts->begin(), texts->end());
  }

  // Needs the evidence edges and the status left by the Lyapunov checks, and must come before
  // `committed` is worked out, since that depends on the status.
  apply_non_observed_guard(context, &result);

  const uint32_t operative = governed_run::operative_node(result.final_convergence);
  // Derived from the status after all guards, so the commitment events match the status that is
  // returned.
  const uint32_t committed = governed_run::committed_node(result.status, operative);
  append_prior_state_events(options, operative, committed, &result);

  // Waits until the guard has added its text; the same text may come from more than one of the
  // lists.
  sort_unique_strings(&residual);

  // Comes after the last change to the status and the projection code, so the terminal event
  // carries the values that are returned.
  governed_run::append_epistemic_event(
      &receipt,
      governed_run::answer_event(0, Source::velora_core, Type::terminal, 0, operative,
                                 result.final_bundle, result.final_convergence,
                                 governed_status_name(result.status), receipt.projection_code));

  receipt.snapshot_version = pinned;
  receipt.initial_bundle_hash = result.initial_bundle.bundle_hash;
  receipt.final_bundle_hash = result.final_bundle.bundle_hash;
  receipt.velora_executed = true;
  receipt.fiber_bundle_built = true;
  receipt.evidence_projection_executed = true;
  receipt.stability_critic_executed = true;
  receipt.epistemic_control_executed = true;
  receipt.lyapunov_trajectory_executed = true;
  receipt.escape_considered = true;
  receipt.convergence_executed = true;
  receipt.governed_projection_executed = true;
  receipt.path_verifier_executed = options.path_verifier != nullptr;
  // Says only that weights, states and energies were well formed; a trajectory whose energy rose
  // can still have a valid certificate.
  receipt.lyapunov_certificate_valid = result.lyapunov.weights_positive &&
                                       result.lyapunov.state_bounded &&
                                       result.lyapunov.energy_nonnegative;
  receipt.lyapunov_goal_reached = result.lyapunov.goal_reached;
  receipt.verification_required = result.final_admissibility.verification_required;
  receipt.opposition_executed = options.enable_dwm;
  receipt.recursive_cycle_executed = receipt.expansion_rounds != 0;

  // Done last because the record includes the final status, the Lyapunov energy and fields of the
  // receipt. Without an answer there is no primary node worth recording, so the world stays
  // unchanged.
  if (world_ != nullptr && options.record_model_world && result.final_convergence.has_answer) {
    record_in_model_world(options, world_, &result);
  }
  return result;
}

}  // namespace velora
