// Internals of entity resolution shared with its tests.
#pragma once

#include <vector>

#include "ingest/entity_resolution.h"

namespace velora::entity_resolution_internal {

// Orders candidates best first. Scores are compared on a grid of 1e-12, so
// that rounding noise of the weighted sum never decides a rank; equal grid
// values fall back to the lower id. This is a strict weak ordering (a tolerance
// comparator is not, and std::sort needs one).
void rank_candidates(std::vector<EntityCandidate>* candidates);

}  // namespace velora::entity_resolution_internal
