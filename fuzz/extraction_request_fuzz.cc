// Fuzz target: the whole body of POST /v1/extractions.
//
// Every body is either read into an extraction or refused with a message;
// a refusal leaves the caller's record as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/extraction_request.h"
#include "storage/db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  velora::ExtractionInput input;
  input.source_id = "untouched";
  std::string error;
  if (velora::server::parse_extraction_request(body, 4, 64, &input, &error)) return 0;
  if (error.empty() || input.source_id != "untouched" || !input.nodes.empty()) std::abort();
  return 0;
}
