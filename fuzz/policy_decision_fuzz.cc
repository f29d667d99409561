// Fuzz target: the whole body of a policy decision.
//
// Every body is either read or refused with a message; a refusal leaves the
// caller's record as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "learning/learning.h"
#include "server/learning_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  velora::PolicyDecisionInput decision;
  decision.tenant_id = "untouched";
  std::string error;
  if (velora::server::parse_policy_decision_request(body, &decision, &error)) return 0;
  if (error.empty() || decision.tenant_id != "untouched") std::abort();
  return 0;
}
