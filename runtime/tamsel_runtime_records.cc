// The runtime's vocabulary: the default options of a governed run and the
// names of statuses, event sources and event types.
#include "runtime/tamsel_runtime.h"

namespace velora {

// The tables are written out here rather than left to the members' own
// initialisers: the governed run's defaults are part of its contract and must
// not move when another component changes its own.
RuntimeOptions::RuntimeOptions() {
  // This body runs after the member initialisers, so these values win over the structs' own
  // defaults. A field not assigned here, such as one newly added to a struct, keeps its struct's
  // default until it gets a line in this table.
  stability_weights.temporal_consistency = 0.14;
  stability_weights.path_diversity = 0.08;
  stability_weights.degeneracy = 0.10;
  stability_weights.provenance = 0.14;
  stability_weights.material_contradiction = 0.16;
  stability_weights.pattern_lock = 0.08;
  stability_weights.missing_evidence = 0.08;
  stability_weights.query_relevance = 0.08;
  stability_weights.target_relevance = 0.06;
  stability_weights.critical_path_completeness = 0.08;
  stability_weights.retrieval_noise = 0.08;

  // The three limits on the total descend from stable 0.62 through rerun 0.48 to abstain 0.25;
  // keep that order when tuning, or the bands they mark would overlap.
  stability_thresholds.stable_total_min = 0.62;
  stability_thresholds.rerun_total_min = 0.48;
  stability_thresholds.contestation_material_min = 0.15;
  stability_thresholds.abstain_total_min = 0.25;
  // The energy limits run the other way, rising from 0.08 through 0.25 to 0.70, because lower
  // energy is the better state.
  stability_thresholds.practical_energy_max = 0.08;
  stability_thresholds.rerun_energy_max = 0.25;
  stability_thresholds.abstain_energy_max = 0.70;
  stability_thresholds.query_relevance_min = 0.50;
  stability_thresholds.target_relevance_min = 0.50;
  stability_thresholds.completeness_min = 0.50;
  stability_thresholds.material_opposition_min = 0.15;
  stability_thresholds.noise_max = 0.40;

  // These eleven weights add up to 1.00, so raising one without lowering another changes the
  // total.
  lyapunov_weights.temporal_consistency = 0.12;
  lyapunov_weights.path_diversity = 0.06;
  lyapunov_weights.independent_family_support = 0.08;
  lyapunov_weights.provenance = 0.12;
  lyapunov_weights.contradiction = 0.16;
  lyapunov_weights.pattern_lock = 0.08;
  lyapunov_weights.missing_evidence = 0.08;
  lyapunov_weights.query_relevance = 0.08;
  lyapunov_weights.target_relevance = 0.06;
  lyapunov_weights.critical_path_completeness = 0.08;
  lyapunov_weights.retrieval_noise = 0.08;

  // Several targets ask for more than the matching stability threshold: query and target relevance
  // 0.60 against 0.50, completeness 0.75 against 0.50, and noise 0.10 against a maximum of 0.40.
  lyapunov_targets.temporal_consistency = 0.90;
  lyapunov_targets.path_diversity = 0.25;
  lyapunov_targets.independent_family_support = 0.50;
  lyapunov_targets.provenance = 0.75;
  lyapunov_targets.contradiction = 0.15;
  lyapunov_targets.pattern_lock = 0.55;
  lyapunov_targets.missing_evidence = 0.10;
  lyapunov_targets.query_relevance = 0.60;
  lyapunov_targets.target_relevance = 0.60;
  lyapunov_targets.critical_path_completeness = 0.75;
  lyapunov_targets.retrieval_noise = 0.10;
  // Equal to practical_energy_max above; the two are separate literals, so changing one does not
  // move the other.
  lyapunov_targets.goal_energy = 0.08;
  lyapunov_targets.descent_tolerance = 0.005;
  lyapunov_targets.increase_tolerance = 0.005;
  lyapunov_targets.oscillation_tolerance = 0.002;
  lyapunov_targets.sufficient_decrease_coefficient = 0.02;
  // The dwell of 2 is smaller than the history window of 4; keep that relation in mind when
  // changing either count.
  lyapunov_targets.equilibrium_dwell = 2;
  lyapunov_targets.history_window = 4;
}

// The returned names are string literals, so callers must not free them and may keep the pointer.
// The switch has no default label, which lets compilers warn when a new enumerator lacks a case.
const char* governed_status_name(GovernedEpistemicStatus status) {
  switch (status) {
    case GovernedEpistemicStatus::resolved:
      return "resolved";
    case GovernedEpistemicStatus::provisionally_resolved:
      return "provisionally_resolved";
    case GovernedEpistemicStatus::contested:
      return "contested";
    case GovernedEpistemicStatus::evidence_required:
      return "evidence_required";
    case GovernedEpistemicStatus::open:
      return "open";
    case GovernedEpistemicStatus::speculative:
      return "speculative";
    // Breaks out to share the final return with values outside the enum, so a cast value of 9 also
    // reads "abstain".
    case GovernedEpistemicStatus::abstain:
      break;
  }
  return "abstain";
}

const char* epistemic_event_source_name(EpistemicEventSource source) {
  switch (source) {
    case EpistemicEventSource::tamsel:
      return "tamsel";
    case EpistemicEventSource::dwm:
      return "dwm";
    // Shares the fallback return, so an unknown source cannot be told apart from velora_core by
    // its name.
    case EpistemicEventSource::velora_core:
      break;
  }
  return "velora_core";
}

const char* epistemic_event_type_name(EpistemicEventType type) {
  switch (type) {
    case EpistemicEventType::hypothesis_set:
      return "hypothesis_set";
    case EpistemicEventType::decision:
      return "decision";
    case EpistemicEventType::challenge:
      return "challenge";
    case EpistemicEventType::corroboration_search:
      return "corroboration_search";
    case EpistemicEventType::reopen:
      return "reopen";
    case EpistemicEventType::revision:
      return "revision";
    case EpistemicEventType::decommitment:
      return "decommitment";
    case EpistemicEventType::recommitment:
      return "recommitment";
    case EpistemicEventType::resolution:
      return "resolution";
    case EpistemicEventType::terminal:
      return "terminal";
  }
  // Reached only by values outside the enum, such as a cast 12, since all ten enumerators return
  // above; the text then matches that of a real decision event.
  return "decision";
}

}  // namespace velora
