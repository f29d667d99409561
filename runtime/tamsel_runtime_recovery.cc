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

// Growth stops at these ceilings. The helpers take a minimum against them, so a caller limit
// already above its ceiling comes down to it on the first step that touches that limit.
constexpr uint32_t kMaxHopsCeiling = 16;
constexpr uint64_t kSemanticCandidatesCeiling = 64;
constexpr uint64_t kMaxPathsCeiling = 256;
constexpr uint64_t kMaxPathsPerRootCeiling = 64;
constexpr uint64_t kMaxVisitedStatesCeiling = 200000;
constexpr double kMinimumConfidenceCeiling = 0.95;

// The default value is the "nothing to gain" answer, so assess_expansion_opportunity can return an
// empty brace list for it and fill both members only on success.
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
    // Reached only by a value outside the listed enumerators, which then counts as not searchable.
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
  // Comparing a with max - b detects the overflow before any addition happens. With b = 2 and a =
  // max - 1 the test holds and the result is max; with a = max - 2 it fails and the plain sum is
  // exactly max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The 32-bit form serves max_hops. A hop limit of UINT32_MAX stays there after adding 1, so the
// minimum taken next yields 16 instead of a limit of 0.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// max(min(2 x value, ceiling), 2).
uint64_t doubled_within(uint64_t value, uint64_t ceiling) {
  // With ceiling 256, a value of 100 gives 200, 200 gives 256, and 256 stays 256, which is how a
  // fully widened limit stops counting as a change. The floor of 2 lets a limit of 0 start
  // growing, since doubling alone would leave it at 0.
  return std::max<uint64_t>(std::min(saturating_add(value, value), ceiling), 2);
}

// min(value + step, ceiling).
uint64_t raised_within(uint64_t value, uint64_t step, uint64_t ceiling) {
  // With step 4 and ceiling 64, a value of 30 becomes 34 and 62 becomes 64.
  return std::min(saturating_add(value, step), ceiling);
}

// The edge's lifecycle state: "evidence_state" when the key is present (also
// when empty), else "velora_evidence_state", else "active".
const std::string& edge_evidence_state(const Edge& edge) {
  // The fallback is static because the function returns a reference and a local string would
  // dangle. The other two results refer into the edge's own metadata, so they are valid only while
  // that edge lives.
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

// Decides which edges may count as a way out of the known nodes. Empirical is the strictest mode,
// balanced refuses only hypothetical origins, and theoretical admits everything.
bool edge_passes_mode(const Edge& edge, QueryMode mode) {
  switch (mode) {
    case QueryMode::empirical: {
      if (is_non_observed(edge.origin)) return false;
      if (edge.role == EdgeRole::analogical) return false;
      // A compressed edge passes in empirical mode only when it names what it was derived from; a
      // missing or empty "derived_from" excludes it.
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
  // A mode value outside the enumerators is treated like balanced.
  return edge.origin != EdgeOrigin::hypothetical;
}

// Whether reopening at the opposition's nodes can reach anything new: an
// operative edge the mode admits that leads out of the bundle's known nodes,
// or else a bundle that some budget cut short.
ExpansionOpportunity assess_expansion_opportunity(const VeloraDB& db, const FiberBundle& bundle,
                                                  const OppositionReport& opposition,
                                                  const DialecticOptions& options,
                                                  uint64_t snapshot) {
  // Both parts are needed: a request without nodes would leave the reopen with no seeds to start
  // from.
  if (!opposition.requests_reexpansion || opposition.reopen_nodes.empty()) return {};

  // Every fiber target and every node on its paths is known. An edge leading to one of them offers
  // nothing new, even when that edge itself is on no path.
  std::unordered_set<uint32_t> known;
  uint64_t total_paths = 0;
  // Reaching a limit exactly already counts as being cut short, here and in the two path checks
  // below. With max_paths_per_root at 4, a target holding 4 paths marks the bundle as budget
  // bound, because a fifth path could have been left out.
  bool budget_bound = bundle.truncated || bundle.visited_states >= options.max_visited_states;
  for (const TargetFiber& fiber : bundle.targets) {
    known.insert(fiber.target);
    for (const FiberPath& path : fiber.paths) known.insert(path.nodes.begin(), path.nodes.end());
    total_paths += fiber.paths.size();
    if (fiber.paths.size() >= options.max_paths_per_root) budget_bound = true;
  }
  if (total_paths >= options.max_paths) budget_bound = true;

  // The first qualifying edge settles the question, so the scan ends there. Refuted edges qualify
  // as well as active ones; an edge in another state is passed over even when its far node is
  // unknown.
  for (uint32_t node : opposition.reopen_nodes) {
    for (const Edge& edge : db.outgoing_edges(node, snapshot)) {
      const std::string& state = edge_evidence_state(edge);
      if (state != "active" && state != "refuted") continue;
      if (!edge_passes_mode(edge, options.mode)) continue;
      if (known.count(edge.to) == 0) return {true, "NEW_ELIGIBLE_NODE_AVAILABLE"};
    }
  }
  // Consulted only after no reopen node offered a new neighbour, so the trace names the more
  // specific reason when both hold.
  if (budget_bound) return {true, "BUDGET_BOUND_AND_EXPANDABLE"};
  return {};
}

// What the next round's limits answer to.
struct LimitRequest {
  // While set, the plan's widening actions are not looked at in this round; only hops and visited
  // states grow.
  bool depth_repair = false;  // deeper instead of the plan's widening
  // Applied on top of either branch, so one round can both go deeper and reopen.
  bool dwm_reopen = false;    // also reopen at the opposition's nodes
};

// The retrieval limits of the next round: escape or depth repair first, then
// the DWM reopen.
DialecticOptions next_limits(const DialecticOptions& working, const EscapePlan& plan,
                             LimitRequest request, const OppositionReport& opposition) {
  // Starting from a copy keeps each limit no action touches, including seeds set by an earlier
  // reopen, which stay in force until another reopen replaces them.
  DialecticOptions next = working;
  if (request.depth_repair) {
    // One hop per round: 3 becomes 4, and 16 stays 16. The visited-state budget grows along with
    // it, since a deeper search has more states to walk through.
    next.max_hops = std::min(saturating_add(next.max_hops, uint32_t{1}), kMaxHopsCeiling);
    next.max_visited_states = doubled_within(next.max_visited_states, kMaxVisitedStatesCeiling);
  } else {
    // The branches below accumulate rather than exclude each other. A plan asking for both a new
    // evidence family and discriminating evidence doubles max_paths twice, so 32 becomes 128.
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
      // Raising the threshold narrows the search instead of widening it: 0.70 goes to about 0.75,
      // and 0.93 is held at 0.95. A NaN passes through unchanged, because std::min keeps its first
      // argument when the comparison with NaN is false.
      next.minimum_confidence = std::min(next.minimum_confidence + 0.05, kMinimumConfidenceCeiling);
    }
    // Any searchable action earns a larger visited-state budget. For a labelled analogy, which has
    // no branch of its own above, this is the whole effect.
    if (has_searchable_action(plan)) {
      next.max_visited_states = doubled_within(next.max_visited_states, kMaxVisitedStatesCeiling);
    }
  }
  if (request.dwm_reopen && opposition.requests_reexpansion && !opposition.reopen_nodes.empty()) {
    // The reopen nodes replace the previous seeds rather than joining them.
    next.seed_nodes = opposition.reopen_nodes;
    // The step follows the number of reopened nodes but is held to 4: two nodes add 2 to the
    // candidate and per-root limits, nine nodes add 4. The seed list itself is not shortened.
    const uint64_t k = std::min<uint64_t>(opposition.reopen_nodes.size(), 4);
    next.semantic_candidates =
        raised_within(next.semantic_candidates, k, kSemanticCandidatesCeiling);
    // This doubling comes on top of the ones above, so a plan that already took max_paths from 32
    // to 128 ends at 256 here.
    next.max_paths = doubled_within(next.max_paths, kMaxPathsCeiling);
    next.max_paths_per_root = raised_within(next.max_paths_per_root, k, kMaxPathsPerRootCeiling);
    next.max_visited_states = doubled_within(next.max_visited_states, kMaxVisitedStatesCeiling);
  }
  return next;
}

// Exactly the same confidence; a NaN that stays NaN is no change either.
bool same_confidence(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Covers exactly the fields next_limits can alter. A limit newly adjusted there must be compared
// here too, or a round that changes only that limit would be taken for one that changes nothing
// and end the loop. Seeds are compared in order, so the same nodes rearranged count as a change.
bool same_limits(const DialecticOptions& a, const DialecticOptions& b) {
  return a.semantic_candidates == b.semantic_candidates && a.max_hops == b.max_hops &&
         a.max_paths == b.max_paths && a.max_paths_per_root == b.max_paths_per_root &&
         a.max_visited_states == b.max_visited_states &&
         same_confidence(a.minimum_confidence, b.minimum_confidence) &&
         a.seed_nodes == b.seed_nodes;
}

// Sets both halves of each pair, so a round that ends before widening reports equal values instead
// of default ones.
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

// The evidence is limited to the one challenged target, while the hypothesis nodes describe the
// whole bundle. Focus nodes are filled only when the round will reopen; otherwise they stay empty
// and the status says the frontier is exhausted.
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

// Source and destination are the same node because the current hypothesis is being reopened, not
// yet replaced. The evidence comes from the bundle that stood before the new search.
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

// What a re-expansion changed in the bundle: whether its hash stayed, and
// whether the search reached further than before.
struct RoundProgress {
  bool hash_unchanged = false;
  // True when more states were visited, when truncation newly appeared, or when a depth repair
  // really gained a hop.
  bool frontier = false;
};

// One governed run's recovery: the state the rounds hand on to each other
// (the working limits and plan, the running status, the count of rounds whose
// bundle hash stayed) and the steps of a round. Each step writes to the
// round's trace and the receipt in the order the rounds are audited.
class RecoveryLoop {
 public:
  // The context, result and sample vector are borrowed and must outlive the loop. The result must
  // already hold the first stage's records, because the starting plan and status are taken from
  // them. Members initialise in declaration order, and mode_ and result_ stand ahead of the ones
  // that depend on them.
  RecoveryLoop(const RunContext& context, TamselRuntimeResult* result,
               std::vector<LyapunovSample>* samples)
      : context_(context),
        options_(context.options),
        mode_(context.options.dialectic.mode),
        result_(result),
        receipt_(result->receipt),
        samples_(samples),
        working_(context.options.dialectic),
        working_plan_(result->escape_plan),
        running_(project_status(result->final_convergence, result->final_opposition,
                                result->final_stability, result->final_admissibility, mode_)
                     .status) {}

  // Runs one round into `trace`; returns the code that ends the loop here,
  // or nullptr when the next round may follow.
  const char* run_round(uint32_t round, RecoveryRoundTrace* trace) {
    // The order of the steps is binding: events about the old state need the old final records,
    // and everything after adopt_stage works on the new ones.
    open_trace(round, trace);
    announce_standing_opposition(round, *trace);
    if (!trace->search_requested && !trace->dwm_reopen_requested) return "no_search_requested";
    if (!widen_limits(trace)) return "options_unchanged_before_expansion";
    // Both old values are saved here because adopt_stage later overwrites final_convergence.
    const uint32_t old_operative = operative_node(result_->final_convergence);
    const bool old_has_answer = result_->final_convergence.has_answer;
    // Has to follow widen_limits, which puts the reopen nodes into the working seeds this event
    // reports.
    announce_reopen(round, old_operative, *trace);
    StageOutcome stage = reexpand(trace);
    // This step and the progress measurement read `stage` and the old records, so they must come
    // before adopt_stage, which moves the stage's contents away.
    announce_revision(round, old_operative, old_has_answer, stage, *trace);
    const RoundProgress progress = measure_progress(stage, trace);
    adopt_stage(&stage);
    // Needs the adopted bundle and stability, and it supplies the certificate on which both the
    // commitment and the stop decision depend.
    const LyapunovCertificate certificate = extend_trajectory(trace);
    settle_commitment(round, certificate, trace);
    return stop_after_expansion(certificate, progress, *trace);
  }

  // Ends the loop with `code` on the round in `trace`.
  void stop(const char* code, RecoveryRoundTrace* trace) {
    // The trace is moved into the receipt, so the caller must not read it afterwards. The code is
    // written to the trace first, and also to the receipt as the reason for the whole loop.
    trace->stop_code = code;
    receipt_.recovery_stop_code = code;
    receipt_.recovery_rounds.push_back(std::move(*trace));
  }

  // Used for a round that another one follows; its trace is stored without a stop code being set.
  void record(RecoveryRoundTrace* trace) { receipt_.recovery_rounds.push_back(std::move(*trace)); }

 private:
  using S = GovernedEpistemicStatus;
  using Type = EpistemicEventType;
  using Source = EpistemicEventSource;

  // Where the round starts: what is asked, what could be reached, and every
  // "after" field primed with its "before" value for a round that stops early.
  void open_trace(uint32_t round, RecoveryRoundTrace* trace) const {
    const OppositionReport& opposition = result_->final_opposition;
    trace->round = round;
    trace->expansion_rounds_before = receipt_.expansion_rounds;
    trace->rerun_required = result_->final_stability.rerun_required;
    trace->searchable_action = has_searchable_action(working_plan_);
    // Instability alone does not start a search: the plan must also contain an action that
    // retrieval can serve. A plan asking only for human review leaves this false.
    trace->search_requested = trace->rerun_required && trace->searchable_action;
    trace->material_opposition = options_.enable_dwm && opposition.material_opposition;
    trace->corroboration_required = opposition.corroboration_required;

    // Judged against the working limits, so after a re-expansion the bundle is measured against
    // the very limits that produced it.
    const ExpansionOpportunity opportunity = assess_expansion_opportunity(
        context_.db, result_->final_bundle, opposition, working_, context_.snapshot);
    trace->expansion_available = opportunity.available;
    trace->expansion_code = opportunity.code;
    // All four conditions must hold. An opposition request with nothing new to reach is dropped
    // here, which keeps the loop from repeating a search in vain.
    trace->dwm_reopen_requested = options_.enable_dwm && options_.enable_dwm_reopen &&
                                  opposition.requests_reexpansion && opportunity.available;

    trace->no_escape = working_plan_.no_escape;
    trace->depth_repair = depth_repair_active(working_plan_);
    record_limits_before(working_, trace);
    const FiberBundle& bundle = result_->final_bundle;
    trace->bundle_hash_before = trace->bundle_hash_after = bundle.bundle_hash;
    trace->visited_states_before = trace->visited_states_after = bundle.visited_states;
    trace->truncated_before = trace->truncated_after = bundle.truncated;
    trace->has_answer_before = trace->has_answer_after = result_->final_convergence.has_answer;
    trace->primary_node_before = trace->primary_node_after =
        operative_node(result_->final_convergence);
    trace->status_before = trace->status_after = running_;
    // The commitment follows the running status, not merely the presence of an answer. If the
    // previous round ended as contested, the answer may still name a node, but the committed node
    // is 0.
    trace->committed_node_before = trace->committed_node_after =
        committed_node(running_, operative_node(result_->final_convergence));
    trace->targets_before = controller_.inspect_targets(bundle);
    trace->targets_after = trace->targets_before;
  }

  // What the standing opposition says before anything is re-run.
  void announce_standing_opposition(uint32_t round, const RecoveryRoundTrace& trace) {
    if (trace.material_opposition) {
      // One event per challenged target, each marked by whether this round will reopen. They are
      // raised even if the round then stops without searching.
      for (uint32_t target : result_->final_opposition.challenged_targets) {
        append_epistemic_event(
            &receipt_, challenge_event(round, target, result_->final_bundle,
                                       result_->final_opposition, trace.dwm_reopen_requested));
      }
    }
    if (trace.corroboration_required) {
      const std::vector<std::string>& requests = result_->final_opposition.corroboration_requests;
      append_epistemic_event(
          &receipt_,
          answer_event(round, Source::tamsel, Type::corroboration_search, 0,
                       operative_node(result_->final_convergence), result_->final_bundle,
                       result_->final_convergence, "evidence_insufficient",
                       requests.empty() ? "additional independent corroboration is required"
                                        : requests.front()));
    }
  }

  // The limits of the next search. Returns false (keeping the working limits)
  // when they would not change and no reopen asks for a search anyway.
  bool widen_limits(RecoveryRoundTrace* trace) {
    const DialecticOptions next = next_limits(
        working_, working_plan_,
        {.depth_repair = trace->depth_repair, .dwm_reopen = trace->dwm_reopen_requested},
        result_->final_opposition);
    // Recorded before the decision, so the trace shows the proposed limits even when the round
    // stops here.
    record_limits_after(next, trace);
    trace->options_changed = !same_limits(next, working_);
    // A reopen goes ahead even with identical limits, for instance when everything is at its
    // ceiling and the seeds are the same as last time. Without one, an identical search is
    // refused.
    if (!trace->options_changed && !trace->dwm_reopen_requested) return false;
    working_ = next;
    return true;
  }

  void announce_reopen(uint32_t round, uint32_t old_operative, const RecoveryRoundTrace& trace) {
    // The flag matters because the working seeds may be left from an earlier round or set by the
    // caller, and those must not be reported as a new reopen.
    if (trace.dwm_reopen_requested && !working_.seed_nodes.empty()) {
      append_epistemic_event(
          &receipt_, reopen_event(round, old_operative, result_->final_bundle, working_.seed_nodes));
    }
  }

  // The re-expansion, and where its answer stands.
  StageOutcome reexpand(RecoveryRoundTrace* trace) const {
    // Only the trace is written here; the final records stay untouched for the comparisons that
    // follow. The status noted is the plain projection, which settle_commitment may still lower.
    StageOutcome stage = run_stage(context_, working_);
    const ProjectedStatus projected =
        project_status(stage.answer, stage.opposition, stage.stability, stage.admissibility, mode_);
    const uint32_t new_operative = operative_node(stage.answer);
    trace->has_answer_after = stage.answer.has_answer;
    trace->primary_node_after = new_operative;
    trace->status_after = projected.status;
    trace->committed_node_after = committed_node(projected.status, new_operative);
    trace->targets_after = controller_.inspect_targets(stage.bundle);
    return stage;
  }

  void announce_revision(uint32_t round, uint32_t old_operative, bool old_has_answer,
                         const StageOutcome& stage, const RecoveryRoundTrace& trace) {
    // A revision is an answer that appeared, vanished or moved to another node. Going from node 7
    // to 9 counts, and so does 7 to none, with 0 as the new node. When neither side has an answer,
    // a differing primary_node is ignored.
    const bool revised = stage.answer.has_answer != old_has_answer ||
                         (stage.answer.has_answer && old_has_answer &&
                          stage.answer.primary_node != result_->final_convergence.primary_node);
    if (!revised) return;
    const bool by_dwm = trace.dwm_reopen_requested;
    append_epistemic_event(
        &receipt_, answer_event(round, by_dwm ? Source::dwm : Source::tamsel, Type::revision,
                                old_operative, operative_node(stage.answer), stage.bundle,
                                stage.answer, stage.answer.has_answer ? "revised" : "abstain",
                                by_dwm ? "post-reopen governed convergence changed the "
                                         "operative hypothesis"
                                       : "bounded recovery changed the operative hypothesis"));
  }

  RoundProgress measure_progress(const StageOutcome& stage, RecoveryRoundTrace* trace) {
    RoundProgress progress;
    progress.hash_unchanged = stage.bundle.bundle_hash == trace->bundle_hash_before;
    trace->bundle_changed = !progress.hash_unchanged;
    progress.frontier = stage.bundle.visited_states > trace->visited_states_before ||
                        (stage.bundle.truncated && !trace->truncated_before);
    // A depth repair that gained a hop counts as progress even if no additional state was visited.
    // At the hop ceiling the two values are equal and this allowance ends.
    if (!progress.frontier && trace->depth_repair && trace->max_hops_before < trace->max_hops_after) {
      progress.frontier = true;
    }
    // Counts consecutive rounds only: a single changed hash resets it to 0.
    unchanged_ = progress.hash_unchanged ? unchanged_ + 1 : 0;
    trace->frontier_progress = progress.frontier;
    if (progress.frontier) receipt_.frontier_progress_rounds += 1;
    receipt_.unchanged_hash_rounds = unchanged_;
    trace->unchanged_hash_rounds = unchanged_;
    trace->bundle_hash_after = stage.bundle.bundle_hash;
    trace->visited_states_after = stage.bundle.visited_states;
    trace->truncated_after = stage.bundle.truncated;
    return progress;
  }

  // The round's records become the final ones.
  void adopt_stage(StageOutcome* stage) {
    // The healing plan must be computed before the moves below, which take the records it reads
    // out of the stage.
    result_->final_self_healing =
        RecursiveSelfHealingController().plan(stage->stability, stage->opposition, stage->plan);
    result_->final_bundle = std::move(stage->bundle);
    result_->final_stability = std::move(stage->stability);
    result_->final_admissibility = std::move(stage->admissibility);
    result_->final_convergence = std::move(stage->answer);
    result_->final_opposition = std::move(stage->opposition);
    working_plan_ = std::move(stage->plan);
    // Counted only once a stage has been adopted, so rounds that stop before searching do not add
    // to it.
    receipt_.expansion_rounds += 1;
  }

  // The trajectory so far.
  LyapunovCertificate extend_trajectory(RecoveryRoundTrace* trace) {
    // The state hash covers the limits as well as the bundle, so an unchanged bundle found under
    // wider limits is still a different state.
    samples_->push_back(LyapunovSample{reasoning_state_hash(result_->final_bundle, working_),
                                       result_->final_stability});
    // The whole trajectory is analysed again each round, including samples the caller's vector
    // held before the loop began.
    LyapunovCertificate certificate = LyapunovCritic().analyse(
        *samples_, mode_, options_.lyapunov_weights, options_.lyapunov_targets);
    trace->limit_cycle_detected = certificate.limit_cycle_detected;
    trace->oscillation_detected = certificate.oscillation_detected;
    return certificate;
  }

  void commitment_event(uint32_t round, Type type, uint32_t from, uint32_t to, const char* status,
                        const char* detail) {
    // Evidence comes from the final records, so this may be called only after adopt_stage if the
    // event is to describe the new bundle.
    append_epistemic_event(
        &receipt_, answer_event(round, Source::tamsel, type, from, to, result_->final_bundle,
                                result_->final_convergence, status, detail));
  }

  // Commitment. Cycling dynamics withdraw any commitment; a resolution
  // without observed practical stability is only provisional.
  void settle_commitment(uint32_t round, const LyapunovCertificate& certificate,
                         RecoveryRoundTrace* trace) {
    const bool unsettled = certificate.limit_cycle_detected || certificate.oscillation_detected;
    if (!unsettled) {
      // Lowering the status leaves the committed node alone, because a provisional resolution
      // commits to its node as well.
      if (trace->status_after == S::resolved && !certificate.practical_stability_observed) {
        trace->status_after = S::provisionally_resolved;
      }
      // Moving from 7 to 9 raises a decommitment 7 to 0 and then a recommitment 7 to 9. Moving
      // from 7 to none raises only the first, and a first commitment from 0 raises neither.
      if (trace->committed_node_before != 0 &&
          trace->committed_node_before != trace->committed_node_after) {
        commitment_event(round, Type::decommitment, trace->committed_node_before, 0, "decommitted",
                         "governed projection withdrew the previous commitment");
        if (trace->committed_node_after != 0) {
          commitment_event(round, Type::recommitment, trace->committed_node_before,
                           trace->committed_node_after, "recommitted",
                           "governed projection committed to the revised hypothesis");
        }
      }
    } else {
      // The answer itself is kept, but nothing stays committed: it is reported as contested, or as
      // abstain when there is none.
      trace->committed_node_after = 0;
      trace->status_after = result_->final_convergence.has_answer ? S::contested : S::abstain;
      if (trace->committed_node_before != 0) {
        commitment_event(round, Type::decommitment, trace->committed_node_before, 0, "decommitted",
                         "governed projection withdrew the previous commitment");
      }
    }
    // Raised only on entering the resolved status, after any lowering above, so a provisional
    // result or a round that stays resolved produces no resolution event.
    if (trace->status_before != S::resolved && trace->status_after == S::resolved &&
        trace->committed_node_after != 0) {
      commitment_event(round, Type::resolution, 0, trace->committed_node_after, "resolved",
                       "all governed resolution conditions were earned");
    }
    // Carries the adjusted status, not the raw projection, into the next round's "before" fields.
    running_ = trace->status_after;
  }

  // Whether the dynamics or a search that no longer moves end the loop.
  const char* stop_after_expansion(const LyapunovCertificate& certificate,
                                   const RoundProgress& progress, const RecoveryRoundTrace& trace) {
    // The dynamics are checked first, and a limit cycle takes precedence when both flags are set.
    if (certificate.limit_cycle_detected) return "lyapunov_limit_cycle";
    if (certificate.oscillation_detected) return "lyapunov_oscillation";
    // Depth repair gets extra patience. With max_depth_repair_rounds at 1, the first unchanged
    // hash lets the loop go on and the second one in a row exhausts it. Other rounds have no such
    // allowance.
    const bool repair_spent = !trace.depth_repair || unchanged_ > options_.max_depth_repair_rounds;
    if (repair_spent && !progress.frontier && progress.hash_unchanged) {
      receipt_.no_progress = true;
      return "no_progress_after_expansion";
    }
    return nullptr;
  }

  // The pointers and references here are borrowed; only the working state further down belongs to
  // the loop.
  const RunContext& context_;
  const RuntimeOptions& options_;
  const QueryMode mode_;
  TamselRuntimeResult* const result_;
  ReasoningReceipt& receipt_;
  std::vector<LyapunovSample>* const samples_;
  const EpistemicController controller_{};

  DialecticOptions working_;
  EscapePlan working_plan_;
  GovernedEpistemicStatus running_;
  uint32_t unchanged_ = 0;
};

}  // namespace

// Expects a result already filled by the first stage and updates it in place. A budget of 0
// returns at once, leaving result, receipt and samples as they were.
void run_recovery_loop(const RunContext& context, TamselRuntimeResult* result,
                       std::vector<LyapunovSample>* samples) {
  const uint32_t max_rounds = context.options.max_recursive_cycles;
  if (max_rounds == 0) return;

  RecoveryLoop loop(context, result, samples);
  for (uint32_t round = 0;;) {
    RecoveryRoundTrace trace;
    // Each pass fills a fresh trace and hands it over exactly once, through either stop or record.
    const char* stop_code = loop.run_round(round, &trace);
    if (stop_code == nullptr) {
      round += 1;
      // The budget code is used only when the round gave no reason of its own. With a budget of 3,
      // rounds 0, 1 and 2 run, and the code lands on the trace of round 2.
      if (round >= max_rounds) stop_code = "max_recursive_cycles_exhausted";
    }
    if (stop_code != nullptr) {
      loop.stop(stop_code, &trace);
      return;
    }
    loop.record(&trace);
  }
}

}  // namespace governed_run
}  // namespace velora
