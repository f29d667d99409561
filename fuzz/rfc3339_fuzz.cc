// Fuzz target for the RFC 3339 reader: any text is answered with a Status,
// a failure leaves the output untouched, an accepted instant has a valid
// nanosecond field, and the lower-case "t" and "z" read like "T" and "Z".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reasoning/epistemic.h"
#include "storage/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const velora::Rfc3339Instant sentinel{-12345, 777};
  velora::Rfc3339Instant instant = sentinel;
  const velora::Status status = velora::parse_rfc3339(text, &instant);
  if (!status.ok()) {
    if (!status.is(velora::StatusCode::invalid_argument)) std::abort();
    if (instant != sentinel) std::abort();
    return 0;
  }
  if (instant.nanoseconds >= 1000000000u) std::abort();
  if (text.size() < 20) std::abort();

  // Case of the separator and the zone letter does not matter.
  std::string folded = text;
  if (folded[10] == 't') folded[10] = 'T';
  if (folded.back() == 'z') folded.back() = 'Z';
  velora::Rfc3339Instant again;
  if (!velora::parse_rfc3339(folded, &again).ok() || again != instant) std::abort();
  return 0;
}
