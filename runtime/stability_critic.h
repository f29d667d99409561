// The stability critic's verdict on one fiber bundle: how consistent,
// diverse, independent, well sourced, relevant and uncontested its evidence
// is, and whether a governed run should rerun, expect contestation or
// abstain. The planners and controllers of the runtime read it.
#pragma once

#include <string>
#include <vector>

namespace velora {

// A default-constructed record is the critic's starting point and the
// runtime's prior state.
struct StabilityAssessment {
  double temporal_consistency = 0.0;
  double path_diversity = 0.0;
  double degeneracy = 0.0;
  double provenance = 0.0;
  double contradiction = 0.0;
  double pattern_lock = 0.0;
  double missing_evidence = 0.0;
  double query_relevance = 1.0;
  double target_relevance = 1.0;
  double critical_path_completeness = 1.0;
  double independent_family_support = 1.0;
  double retrieval_noise = 0.0;
  double material_contradiction = 0.0;
  double total = 0.0;
  double lyapunov_energy = 1.0;
  double lyapunov_state_norm = 1.0;
  bool lyapunov_goal_reached = false;
  bool admissible = false;
  bool unresolved_material_contradiction = false;
  bool semantic_verification_required = true;
  bool stable = false;
  bool rerun_required = false;
  bool contestation_expected = false;
  bool abstain = false;
  std::vector<std::string> reasons;
};

}  // namespace velora
