// Fuzz target: the whole body of a policy evaluation.
//
// Every body is either read or refused with a message; the tenant is only
// written on success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "learning/learning.h"
#include "server/learning_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string tenant = "untouched";
  velora::RetrievalPolicy baseline;
  velora::PolicyLearningOptions options;
  std::string error;
  if (velora::server::parse_policy_evaluation_request(body, &tenant, &baseline, &options, &error)) return 0;
  if (error.empty() || tenant != "untouched") std::abort();
  return 0;
}
