// Records of the stability critic: how stable and admissible the evidence of
// one fiber bundle is, and the thresholds its tests compare against. A
// default-constructed record holds the defaults below.
#pragma once

#include <string>
#include <vector>

namespace velora {

// The critic's assessment of one fiber bundle.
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

// The limits the stability tests compare against.
struct StabilityThresholds {
  double stable_total_min = 0.62;
  double rerun_total_min = 0.48;
  double contestation_material_min = 0.15;
  double abstain_total_min = 0.25;
  double practical_energy_max = 0.08;
  double rerun_energy_max = 0.25;
  double abstain_energy_max = 0.70;
  double query_relevance_min = 0.50;
  double target_relevance_min = 0.50;
  double completeness_min = 0.50;
  double material_opposition_min = 0.15;
  double noise_max = 0.40;
};

}  // namespace velora
