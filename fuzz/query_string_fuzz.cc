// Fuzz target: the query-string decoder of request targets.
//
// The first byte picks what the rest is:
//   even: a raw request target. Values are looked up for a few keys; a
//         decoded value is never longer than the target, and a number is
//         either read or the default.
//   odd:  a value. Percent-encoded into "/v1/x?a=1&k=...&k=2", it must come
//         back exactly from the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace s = velora::server;
  if (data[0] % 2 == 1) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string target = "/v1/x?a=1&k=";
    for (const char c : rest) {
      const auto byte = static_cast<unsigned char>(c);
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 0xF];
    }
    target += "&k=2";
    if (s::query_string(target, "k") != rest) std::abort();
    return 0;
  }
  for (const char* key : {"k", "a", "limit", "", "q"}) {
    if (s::query_string(rest, key).size() > rest.size()) std::abort();
    const uint32_t value = s::query_u32(rest, key, 7);
    (void)value;
  }
  return 0;
}
