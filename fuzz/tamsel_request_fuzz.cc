// Fuzz target: the whole body of POST /v1/reason/tamsel.
//
// Every body is either read or refused with a message; a refusal leaves the
// caller's request as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/tamsel_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  velora::server::TamselRequest request;
  request.query = "untouched";
  std::string error;
  if (velora::server::parse_tamsel_request(body, &request, &error)) return 0;
  if (error.empty() || request.query != "untouched") std::abort();
  return 0;
}
