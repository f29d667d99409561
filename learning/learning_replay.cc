// The lookup of a learning record stored before, for callers that choose the
// record's cell themselves and must not spend one on a replay.
#include <optional>
#include <string>

#include "learning/learning.h"
#include "learning/learning_internal.h"
#include "storage/extraction_lookup.h"

namespace velora {

using namespace learning_internal;

// The external ids are those record_episode and record_policy_decision give
// their nodes under the tenant's learning source.
std::optional<Node> OutcomeLearningEngine::recorded_episode_node(const std::string& tenant_id,
                                                                 const std::string& episode_id) const {
  return ingested_extraction_node(db_, kEpisodeSourcePrefix + tenant_id, kEpisodeExternalIdPrefix + episode_id);
}

std::optional<Node> OutcomeLearningEngine::recorded_policy_decision_node(const std::string& tenant_id,
                                                                         const std::string& event_id) const {
  return ingested_extraction_node(db_, kPolicySourcePrefix + tenant_id, kDecisionExternalIdPrefix + event_id);
}

}  // namespace velora
