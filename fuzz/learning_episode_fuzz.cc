// Fuzz target: the whole body of a learning episode.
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
  velora::LearningEpisodeInput episode;
  episode.tenant_id = "untouched";
  std::string error;
  if (velora::server::parse_learning_episode_request(body, &episode, &error)) return 0;
  if (error.empty() || episode.tenant_id != "untouched") std::abort();
  return 0;
}
