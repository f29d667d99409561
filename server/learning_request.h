// The strict readers of the learning routes' bodies: episodes, policy
// decisions and policy evaluations. Only shape, type and size are checked;
// the learning engine judges the values themselves.
#pragma once

#include <string>

namespace velora {
struct LearningEpisodeInput;
struct PolicyDecisionInput;
struct PolicyLearningOptions;
struct RetrievalPolicy;
}  // namespace velora

namespace velora::server {

// Episode and decision bodies; the record is replaced only on success, with
// no vector and no cell (the route places it).
bool parse_learning_episode_request(const std::string& body, LearningEpisodeInput* out, std::string* error);
bool parse_policy_decision_request(const std::string& body, PolicyDecisionInput* out, std::string* error);
// The tenant and baseline are written on success only; each option as soon
// as it has been read. Absent options keep the value already in *options.
bool parse_policy_evaluation_request(const std::string& body, std::string* tenant_id, RetrievalPolicy* baseline,
                                     PolicyLearningOptions* options, std::string* error);

}  // namespace velora::server
