// Fuzz target: arbitrary bytes as one HTTP request, read the way a
// connection delivers them (in pieces whose size the first byte chooses),
// then split into its parts and judged by the admission helpers.
//
// The reader must never crash, never keep more than the limit plus one read,
// never pass a request over the limit, and must finish on a complete request;
// a declared body it accepted must be exactly what parse_request hands to a
// route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/request_pipeline.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  using velora::server::RequestReader;
  RequestReader reader(kLimit);
  bool finished = false;
  size_t fed = 0;
  while (fed < length && !finished) {
    const size_t piece = length - fed < step ? length - fed : step;
    finished = reader.feed(bytes + fed, piece);
    fed += piece;
  }
  check(reader.received.size() <= kLimit + step);
  check(reader.received.size() == fed);
  // Past the limit only bytes behind a complete request of its own size
  // within it are allowed.
  if (reader.received.size() > kLimit && !reader.too_large) {
    check(finished && reader.header_end != std::string::npos);
    check(reader.header_end <= kLimit && reader.content_length <= kLimit - reader.header_end);
  }

  const velora::server::ParsedRequest request = velora::server::parse_request(reader);
  check(request.request_line.find("\r\n") == std::string::npos);
  if (finished && !reader.too_large && !reader.invalid_content_length && !reader.malformed_header_line &&
      !reader.unsupported_transfer_encoding && reader.content_length_present) {
    check(!request.body_incomplete);
    check(request.body.size() == reader.content_length);
  }
  if (reader.header_end != std::string::npos) {
    check(request.headers.size() == reader.header_end);
  }

  (void)velora::server::api_key_accepted(request.headers, "fuzz-key");
  const std::string key = velora::server::client_key(request.headers, "127.0.0.1", true);
  check(!key.empty() && key.size() <= 45);
  (void)velora::server::find_route(request.method, request.target);
  return 0;
}
