// What the sources of the governed runtime share: one stage of the run
// (expansion to opposition), the status projection, the state hash of a
// Lyapunov sample, the evidence lists that events quote, event appending and
// the recovery loop. Not part of the public interface: only
// runtime/tamsel_runtime*.cc include this file. The names live in their own
// namespace so that generic ones can never meet another unit's at link time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tamsel_runtime.h"

namespace velora {
namespace governed_run {

// What stays fixed for a whole run.
struct RunContext {
  const VeloraDB& db;
  const std::vector<float>& query;
  uint64_t signature = 0;
  // The caller's options with the recovery caps applied.
  const RuntimeOptions& options;
  // The resolved snapshot; never all ones.
  uint64_t snapshot = 0;
};

// Everything one full-mode stage produces from one expansion.
struct StageOutcome {
  FiberBundle bundle;
  StabilityAssessment stability;
  EpistemicAdmissibility admissibility;
  EscapePlan plan;
  ConvergedAnswer answer;
  // Empty without DWM.
  OppositionReport opposition;
};

// Expands with `retrieval`, folds in the path verifier, builds the bundle and
// runs the critic, admissibility, escape planning, convergence and (with
// DWM) opposition over it.
StageOutcome run_stage(const RunContext& context, const DialecticOptions& retrieval);

struct ProjectedStatus {
  GovernedEpistemicStatus status = GovernedEpistemicStatus::abstain;
  std::string code;
};

// The governed status a stage's records earn, before any guard.
ProjectedStatus project_status(const ConvergedAnswer& answer, const OppositionReport& opposition,
                               const StabilityAssessment& stability,
                               const EpistemicAdmissibility& admissibility, QueryMode mode);

// primary_node when the answer has one, else 0.
uint32_t operative_node(const ConvergedAnswer& answer);

// The operative node when the status commits to it (resolved or
// provisionally resolved), else 0.
uint32_t committed_node(GovernedEpistemicStatus status, uint32_t operative);

// The identity of a search state: the bundle's hash continued over its
// visit count, its truncation and the retrieval limits that produced it.
// A bundle retrieved again under the same limits hashes the same, which is
// what lets the Lyapunov analysis see a search revisit a state.
uint64_t reasoning_state_hash(const FiberBundle& bundle, const DialecticOptions& options);

// Every target of the bundle, ascending and distinct.
std::vector<uint32_t> hypothesis_nodes(const FiberBundle& bundle);
// The edges (families) of every path of the fibers whose target is in
// `nodes`, ascending and distinct.
std::vector<uint32_t> evidence_edges_for_nodes(const FiberBundle& bundle,
                                               const std::vector<uint32_t>& nodes);
std::vector<std::string> evidence_families_for_nodes(const FiberBundle& bundle,
                                                     const std::vector<uint32_t>& nodes);
// The answer's evidence edges, ascending and distinct.
std::vector<uint32_t> all_evidence_edges(const ConvergedAnswer& answer);
// The evidence families of the paths the answer selected, ascending and
// distinct. References that name no fiber or no path add nothing.
std::vector<std::string> selected_evidence_families(const FiberBundle& bundle,
                                                    const ConvergedAnswer& answer);

// An event about an answer: hypothesis_nodes(bundle), the answer's evidence
// edges and its selected families, no focus nodes.
NativeEpistemicEvent answer_event(uint32_t round, EpistemicEventSource source,
                                  EpistemicEventType type, uint32_t from_node, uint32_t to_node,
                                  const FiberBundle& bundle, const ConvergedAnswer& answer,
                                  std::string status, std::string detail);

// Numbers the event, sorts and de-duplicates its lists and appends it.
void append_epistemic_event(ReasoningReceipt* receipt, NativeEpistemicEvent event);

// The bounded recovery loop. May replace every final_* field of `result`,
// appends one sample per re-expansion and fills the receipt's recovery
// counters, traces, stop code and events.
void run_recovery_loop(const RunContext& context, TamselRuntimeResult* result,
                       std::vector<LyapunovSample>* samples);

}  // namespace governed_run
}  // namespace velora
