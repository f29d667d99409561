// The bounded recovery loop of a governed run: up to three rounds that re-run
// the whole first stage with wider or deeper retrieval limits, each audited
// in a trace, raising the loop's epistemic events and adding one Lyapunov
// sample per re-expansion, until nothing is asked, nothing would change, the
// dynamics cycle or oscillate, the search stops progressing or the round
// budget is spent.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/tamsel_runtime_internal.h"

namespace velora {
namespace governed_run {

namespace {

constexpr uint32_t kMaxHopsCeiling = 16;
constexpr uint64_t kSemanticCandidatesCeiling = 64;
constexpr uint64_t kMaxPathsCeiling = 256;
constexpr uint64_t kMaxPathsPerRootCeiling = 64;
constexpr uint64_t kMaxVisitedStatesCeiling = 200000;
constexpr double kMinimumConfidenceCeiling = 0.95;

struct ExpansionOpportunity {
  bool available = false;
  std::string code = "NO_EXPANSION_OPPORTUNITY";
};

bool has_action(const EscapePlan& plan, EscapeAction action) {
  return std::any_of(plan.tasks.begin(), plan.tasks.end(),
                     [action](const EscapeTask& task) { return task.action == action; });
}

// Actions that a wider or deeper retrieval can serve. A test to define, an
// external verifier and a human reviewer are outside the search.
bool has_searchable_action(const EscapePlan& plan) {
  return std::any_of(plan.tasks.begin(), plan.tasks.end(), [](const EscapeTask& task) {
    switch (task.action) {
      case EscapeAction::retrieve_missing_critical_edge:
      case EscapeAction::find_valid_time_evidence:
      case EscapeAction::new_evidence_family:
      case EscapeAction::seek_discriminating_evidence:
      case EscapeAction::reopen_minority_explanation:
      case EscapeAction::quarantine_irrelevant_paths:
      case EscapeAction::labelled_analogy:
        return true;
      case EscapeAction::define_discriminating_test:
      case EscapeAction::external_verification:
      case EscapeAction::human_review:
        return false;
    }
    return false;
  });
}

// A missing critical edge or evidence valid at the wrong time is repaired by
// going deeper, not wider.
bool depth_repair_active(const EscapePlan& plan) {
  return has_action(plan, EscapeAction::retrieve_missing_critical_edge) ||
         has_action(plan, EscapeAction::find_valid_time_evidence);
}

// The limit arithmetic saturates: a huge caller value must stay huge (and
// then meet its ceiling) rather than wrap around to a tiny limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// max(min(2 x value, ceiling), 2).
uint64_t doubled_within(uint64_t value, uint64_t ceiling) {
  return std::max<uint64_t>(std::min(saturating_add(value, value), ceiling), 2);
}

// min(value + step, ceiling).
uint64_t raised_within(uint64_t value, uint64_t step, uint64_t ceiling) {
  return std::min(saturating_add(value, step), ceiling);
}

// The edge's lifecycle state: "evidence_state" when the key is present (also
// when empty), else "velora_evidence_state", else "active".
const std::string& edge_evidence_state(const Edge& edge) {
  static const std::string kActive = "active";
  auto it = edge.metadata.find("evidence_state");
  if (it != edge.metadata.end()) return it->second;
  it = edge.metadata.find("velora_evidence_state");
  if (it != edge.metadata.end()) return it->second;
  return kActive;
}

bool is_non_observed(EdgeOrigin origin) {
  return origin == EdgeOrigin::inferred || origin == EdgeOrigin::reinforced ||
         origin == EdgeOrigin::hypothetical;
}

bool edge_passes_mode(const Edge& edge, QueryMode mode) {
  switch (mode) {
    case QueryMode::empirical: {
      if (is_non_observed(edge.origin)) return false;
      if (edge.role == EdgeRole::analogical) return false;
      if (edge.role == EdgeRole::compressed) {
        const auto it = edge.metadata.find("derived_from");
        return it != edge.metadata.end() && !it->second.empty();
      }
      return true;
    }
    case QueryMode::balanced:
      return edge.origin != EdgeOrigin::hypothetical;
    case QueryMode::theoretical:
      return true;
  }
  return edge.origin != EdgeOrigin::hypothetical;
}

// Whether reopening at the opposition's nodes can reach anything new: an
// operative edge the mode admits that leads out of the bundle's known nodes,
// or else a bundle that some budget cut short.
ExpansionOpportunity assess_expansion_opportunity(const VeloraDB& db, const FiberBundle& bundle,
                                                  const OppositionReport& opposition,
                                                  const DialecticOptions& options,
                                                  uint64_t snapshot) {
  if (!opposition.requests_reexpansion || opposition.reopen_nodes.empty()) return {};

  std::unordered_set<uint32_t> known;
  uint64_t total_paths = 0;
  bool budget_bound = bundle.truncated || bundle.visited_states >= options.max_visited_states;
  for (const TargetFiber& fiber : bundle.targets) {
    known.insert(fiber.target);
    for (const FiberPath& path : fiber.paths) known.insert(path.nodes.begin(), path.nodes.end());
    total_paths += fiber.paths.size();
    if (fiber.paths.size() >= options.max_paths_per_root) budget_bound = true;
  }
  if (total_paths >= options.max_paths) budget_bound = true;

  for (uint32_t node : opposition.reopen_nodes) {
    for (const Edge& edge : db.outgoing_edges(node, snapshot)) {
      const std::string& state = edge_evidence_state(edge);
      if (state != "active" && state != "refuted") continue;
      if (!edge_passes_mode(edge, options.mode)) continue;
      if (known.count(edge.to) == 0) return {true, "NEW_ELIGIBLE_NODE_AVAILABLE"};
    }
  }
  if (budget_bound) return {true, "BUDGET_BOUND_AND_EXPANDABLE"};
  return {};
}

// The retrieval limits of the next round: escape or depth repair first, then
// the DWM reopen.
DialecticOptions next_limits(const DialecticOptions& working, const EscapePlan& plan,
                             bool depth_repair, bool dwm_reopen_requested,
                             const OppositionReport& opposition) {
  DialecticOptions next = working;
  if (depth_repair) {
    next.max_hops = std::min(saturating_add(next.max_hops, uint32_t{1}), kMaxHopsCeiling);
    next.max_visited_states = doubled_within(next.max_visited_states, kMaxVisitedStatesCeiling);
  } else {
    if (has_action(plan, EscapeAction::new_evidence_family)) {
      next.semantic_candidates =
          raised_within(next.semantic_candidates, 4, kSemanticCandidatesCeiling);
      next.max_paths = doubled_within(next.max_paths, kMaxPathsCeiling);
    }
    if (has_action(plan, EscapeAction::seek_discriminating_evidence) ||
        has_action(plan, EscapeAction::reopen_minority_explanation)) {
      next.max_paths_per_root = raised_within(next.max_paths_per_root, 4, kMaxPathsPerRootCeiling);
      next.max_paths = doubled_within(next.max_paths, kMaxPathsCeiling);
    }
    if (has_action(plan, EscapeAction::quarantine_irrelevant_paths)) {
      next.minimum_confidence = std::min(next.minimum_confidence + 0.05, kMinimumConfidenceCeiling);
    }
    if (has_searchable_action(plan)) {
      next.max_visited_states = doubled_within(next.max_visited_states, kMaxVisitedStatesCeiling);
    }
  }
  if (dwm_reopen_requested && opposition.requests_reexpansion && !opposition.reopen_nodes.empty()) {
    next.seed_nodes = opposition.reopen_nodes;
    const uint64_t k = std::min<uint64_t>(opposition.reopen_nodes.size(), 4);
    next.semantic_candidates =
        raised_within(next.semantic_candidates, k, kSemanticCandidatesCeiling);
    next.max_paths = doubled_within(next.max_paths, kMaxPathsCeiling);
    next.max_paths_per_root = raised_within(next.max_paths_per_root, k, kMaxPathsPerRootCeiling);
    next.max_visited_states = doubled_within(next.max_visited_states, kMaxVisitedStatesCeiling);
  }
  return next;
}

// Exactly the same confidence; a NaN that stays NaN is no change either.
bool same_confidence(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_limits(const DialecticOptions& a, const DialecticOptions& b) {
  return a.semantic_candidates == b.semantic_candidates && a.max_hops == b.max_hops &&
         a.max_paths == b.max_paths && a.max_paths_per_root == b.max_paths_per_root &&
         a.max_visited_states == b.max_visited_states &&
         same_confidence(a.minimum_confidence, b.minimum_confidence) &&
         a.seed_nodes == b.seed_nodes;
}

void record_limits_before(const DialecticOptions& o, RecoveryRoundTrace* t) {
  t->max_hops_before = t->max_hops_after = o.max_hops;
  t->semantic_candidates_before = t->semantic_candidates_after = o.semantic_candidates;
  t->max_paths_before = t->max_paths_after = o.max_paths;
  t->max_paths_per_root_before = t->max_paths_per_root_after = o.max_paths_per_root;
  t->max_visited_states_before = t->max_visited_states_after = o.max_visited_states;
  t->minimum_confidence_before = t->minimum_confidence_after = o.minimum_confidence;
  t->seed_count_before = t->seed_count_after = o.seed_nodes.size();
}

void record_limits_after(const DialecticOptions& o, RecoveryRoundTrace* t) {
  t->max_hops_after = o.max_hops;
  t->semantic_candidates_after = o.semantic_candidates;
  t->max_paths_after = o.max_paths;
  t->max_paths_per_root_after = o.max_paths_per_root;
  t->max_visited_states_after = o.max_visited_states;
  t->minimum_confidence_after = o.minimum_confidence;
  t->seed_count_after = o.seed_nodes.size();
}

NativeEpistemicEvent challenge_event(uint32_t round, uint32_t target, const FiberBundle& bundle,
                                     const OppositionReport& opposition, bool reopen_requested) {
  NativeEpistemicEvent event;
  event.round = round;
  event.source = EpistemicEventSource::dwm;
  event.type = EpistemicEventType::challenge;
  event.to_node = target;
  event.hypothesis_nodes = hypothesis_nodes(bundle);
  if (reopen_requested) event.focus_nodes = opposition.reopen_nodes;
  event.evidence_edges = evidence_edges_for_nodes(bundle, {target});
  event.evidence_families = evidence_families_for_nodes(bundle, {target});
  event.status = reopen_requested ? "challenged_expandable" : "challenged_frontier_exhausted";
  event.detail = "material opposition challenges target " + std::to_string(target);
  return event;
}

NativeEpistemicEvent reopen_event(uint32_t round, uint32_t operative, const FiberBundle& bundle,
                                  const std::vector<uint32_t>& seeds) {
  NativeEpistemicEvent event;
  event.round = round;
  event.source = EpistemicEventSource::dwm;
  event.type = EpistemicEventType::reopen;
  event.from_node = operative;
  event.to_node = operative;
  event.hypothesis_nodes = hypothesis_nodes(bundle);
  event.focus_nodes = seeds;
  event.evidence_edges = evidence_edges_for_nodes(bundle, seeds);
  event.evidence_families = evidence_families_for_nodes(bundle, seeds);
  event.status = "reopened";
  event.detail = "DWM opposition request activated bounded re-expansion";
  return event;
}

}  // namespace

void run_recovery_loop(const RunContext& context, TamselRuntimeResult* result,
                       std::vector<LyapunovSample>* samples) {
  using S = GovernedEpistemicStatus;
  using Type = EpistemicEventType;
  using Source = EpistemicEventSource;

  const RuntimeOptions& options = context.options;
  const uint32_t max_rounds = options.max_recursive_cycles;
  if (max_rounds == 0) return;

  const QueryMode mode = options.dialectic.mode;
  ReasoningReceipt& receipt = result->receipt;
  const EpistemicController controller;

  DialecticOptions working = options.dialectic;
  EscapePlan working_plan = result->escape_plan;
  S running = project_status(result->final_convergence, result->final_opposition,
                             result->final_stability, result->final_admissibility, mode)
                  .status;
  uint32_t unchanged = 0;

  for (uint32_t round = 0;;) {
    RecoveryRoundTrace trace;
    // Ends the loop in this round.
    auto stop = [&](const char* code) {
      trace.stop_code = code;
      receipt.recovery_stop_code = code;
      receipt.recovery_rounds.push_back(std::move(trace));
    };

    // Where the round starts.
    trace.round = round;
    trace.expansion_rounds_before = receipt.expansion_rounds;
    trace.rerun_required = result->final_stability.rerun_required;
    trace.searchable_action = has_searchable_action(working_plan);
    trace.search_requested = trace.rerun_required && trace.searchable_action;
    trace.material_opposition = options.enable_dwm && result->final_opposition.material_opposition;
    trace.corroboration_required = result->final_opposition.corroboration_required;

    const ExpansionOpportunity opportunity = assess_expansion_opportunity(
        context.db, result->final_bundle, result->final_opposition, working, context.snapshot);
    trace.expansion_available = opportunity.available;
    trace.expansion_code = opportunity.code;
    trace.dwm_reopen_requested = options.enable_dwm && options.enable_dwm_reopen &&
                                 result->final_opposition.requests_reexpansion &&
                                 opportunity.available;

    trace.no_escape = working_plan.no_escape;
    trace.depth_repair = depth_repair_active(working_plan);
    record_limits_before(working, &trace);
    trace.bundle_hash_before = trace.bundle_hash_after = result->final_bundle.bundle_hash;
    trace.visited_states_before = trace.visited_states_after = result->final_bundle.visited_states;
    trace.truncated_before = trace.truncated_after = result->final_bundle.truncated;
    trace.has_answer_before = trace.has_answer_after = result->final_convergence.has_answer;
    trace.primary_node_before = trace.primary_node_after =
        operative_node(result->final_convergence);
    trace.status_before = trace.status_after = running;
    trace.committed_node_before = trace.committed_node_after =
        committed_node(running, operative_node(result->final_convergence));
    trace.targets_before = controller.inspect_targets(result->final_bundle);
    trace.targets_after = trace.targets_before;

    // What the standing opposition says before anything is re-run.
    if (trace.material_opposition) {
      for (uint32_t target : result->final_opposition.challenged_targets) {
        append_epistemic_event(
            &receipt, challenge_event(round, target, result->final_bundle, result->final_opposition,
                                      trace.dwm_reopen_requested));
      }
    }
    if (trace.corroboration_required) {
      const std::vector<std::string>& requests = result->final_opposition.corroboration_requests;
      append_epistemic_event(
          &receipt,
          answer_event(round, Source::tamsel, Type::corroboration_search, 0,
                       operative_node(result->final_convergence), result->final_bundle,
                       result->final_convergence, "evidence_insufficient",
                       requests.empty() ? "additional independent corroboration is required"
                                        : requests.front()));
    }

    // Whether, and with which limits, to search again.
    if (!trace.search_requested && !trace.dwm_reopen_requested) {
      stop("no_search_requested");
      return;
    }
    const DialecticOptions next = next_limits(working, working_plan, trace.depth_repair,
                                              trace.dwm_reopen_requested, result->final_opposition);
    record_limits_after(next, &trace);
    trace.options_changed = !same_limits(next, working);
    if (!trace.options_changed && !trace.dwm_reopen_requested) {
      stop("options_unchanged_before_expansion");
      return;
    }
    working = next;
    const uint32_t old_operative = operative_node(result->final_convergence);
    const bool old_has_answer = result->final_convergence.has_answer;

    if (trace.dwm_reopen_requested && !working.seed_nodes.empty()) {
      append_epistemic_event(
          &receipt, reopen_event(round, old_operative, result->final_bundle, working.seed_nodes));
    }

    // The re-expansion and what it changed.
    StageOutcome stage = run_stage(context, working);
    const ProjectedStatus projected =
        project_status(stage.answer, stage.opposition, stage.stability, stage.admissibility, mode);
    const uint32_t new_operative = operative_node(stage.answer);
    trace.has_answer_after = stage.answer.has_answer;
    trace.primary_node_after = new_operative;
    trace.status_after = projected.status;
    trace.committed_node_after = committed_node(projected.status, new_operative);
    trace.targets_after = controller.inspect_targets(stage.bundle);

    const bool revised = stage.answer.has_answer != old_has_answer ||
                         (stage.answer.has_answer && old_has_answer &&
                          stage.answer.primary_node != result->final_convergence.primary_node);
    if (revised) {
      const bool by_dwm = trace.dwm_reopen_requested;
      append_epistemic_event(
          &receipt, answer_event(round, by_dwm ? Source::dwm : Source::tamsel, Type::revision,
                                 old_operative, new_operative, stage.bundle, stage.answer,
                                 stage.answer.has_answer ? "revised" : "abstain",
                                 by_dwm ? "post-reopen governed convergence changed the "
                                          "operative hypothesis"
                                        : "bounded recovery changed the operative hypothesis"));
    }

    // Progress.
    const bool hash_unchanged = stage.bundle.bundle_hash == trace.bundle_hash_before;
    trace.bundle_changed = !hash_unchanged;
    bool progress = stage.bundle.visited_states > trace.visited_states_before ||
                    (stage.bundle.truncated && !trace.truncated_before);
    if (!progress && trace.depth_repair && trace.max_hops_before < trace.max_hops_after) {
      progress = true;
    }
    unchanged = hash_unchanged ? unchanged + 1 : 0;
    trace.frontier_progress = progress;
    if (progress) receipt.frontier_progress_rounds += 1;
    receipt.unchanged_hash_rounds = unchanged;
    trace.unchanged_hash_rounds = unchanged;
    trace.bundle_hash_after = stage.bundle.bundle_hash;
    trace.visited_states_after = stage.bundle.visited_states;
    trace.truncated_after = stage.bundle.truncated;

    // The round's records become the final ones.
    result->final_self_healing =
        RecursiveSelfHealingController().plan(stage.stability, stage.opposition, stage.plan);
    result->final_bundle = std::move(stage.bundle);
    result->final_stability = std::move(stage.stability);
    result->final_admissibility = std::move(stage.admissibility);
    result->final_convergence = std::move(stage.answer);
    result->final_opposition = std::move(stage.opposition);
    working_plan = std::move(stage.plan);
    receipt.expansion_rounds += 1;

    // The trajectory so far.
    samples->push_back(LyapunovSample{reasoning_state_hash(result->final_bundle, working),
                                      result->final_stability});
    const LyapunovCertificate certificate = LyapunovCritic().analyse(
        *samples, mode, options.lyapunov_weights, options.lyapunov_targets);
    trace.limit_cycle_detected = certificate.limit_cycle_detected;
    trace.oscillation_detected = certificate.oscillation_detected;

    // Commitment. Cycling dynamics withdraw any commitment; a resolution
    // without observed practical stability is only provisional.
    const bool unsettled = certificate.limit_cycle_detected || certificate.oscillation_detected;
    auto commitment_event = [&](Type type, uint32_t from, uint32_t to, const char* status,
                                const char* detail) {
      append_epistemic_event(
          &receipt, answer_event(round, Source::tamsel, type, from, to, result->final_bundle,
                                 result->final_convergence, status, detail));
    };
    if (!unsettled) {
      if (trace.status_after == S::resolved && !certificate.practical_stability_observed) {
        trace.status_after = S::provisionally_resolved;
      }
      if (trace.committed_node_before != 0 &&
          trace.committed_node_before != trace.committed_node_after) {
        commitment_event(Type::decommitment, trace.committed_node_before, 0, "decommitted",
                         "governed projection withdrew the previous commitment");
        if (trace.committed_node_after != 0) {
          commitment_event(Type::recommitment, trace.committed_node_before,
                           trace.committed_node_after, "recommitted",
                           "governed projection committed to the revised hypothesis");
        }
      }
    } else {
      trace.committed_node_after = 0;
      trace.status_after = result->final_convergence.has_answer ? S::contested : S::abstain;
      if (trace.committed_node_before != 0) {
        commitment_event(Type::decommitment, trace.committed_node_before, 0, "decommitted",
                         "governed projection withdrew the previous commitment");
      }
    }
    if (trace.status_before != S::resolved && trace.status_after == S::resolved &&
        trace.committed_node_after != 0) {
      commitment_event(Type::resolution, 0, trace.committed_node_after, "resolved",
                       "all governed resolution conditions were earned");
    }
    running = trace.status_after;

    // Stops.
    if (certificate.limit_cycle_detected) {
      stop("lyapunov_limit_cycle");
      return;
    }
    if (certificate.oscillation_detected) {
      stop("lyapunov_oscillation");
      return;
    }
    const bool repair_spent = !trace.depth_repair || unchanged > options.max_depth_repair_rounds;
    if (repair_spent && !progress && hash_unchanged) {
      receipt.no_progress = true;
      stop("no_progress_after_expansion");
      return;
    }
    round += 1;
    if (round >= max_rounds) {
      stop("max_recursive_cycles_exhausted");
      return;
    }
    receipt.recovery_rounds.push_back(std::move(trace));
  }
}

}  // namespace governed_run
}  // namespace velora
