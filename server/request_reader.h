// Reading one HTTP/1.1 request incrementally under the size limit: the
// header end, Content-Length and transfer-encoding framing, and whether the
// client waits for "100 Continue" before its body. The connection loop feeds
// it whatever a non-blocking read returned; a worker later answers from what
// it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velora::server {

// What admission decided for one request (API key, forwarded protocol, rate
// limit). Each request is judged once, so it spends one token whatever its
// fate.
struct Admission {
  bool key_ok = true;
  bool protocol_ok = true;
  bool rate_ok = true;
};

// Feed it the bytes as they arrive, then tell it how reading ended. The
// header-end search resumes where the last one stopped, so a header arriving
// byte by byte costs linear time.
class RequestReader {
 public:
  explicit RequestReader(uint64_t max_request_bytes) : max_bytes_(max_request_bytes) {}

  // Appends the bytes; true when reading is finished (complete or refused).
  bool feed(const char* data, size_t size);
  // The receive time-out expired before reading finished.
  void time_out() { timed_out = true; }
  // Reading ends after the header block, which is refused whatever the body
  // would be; the body the client holds back is not missing.
  void end_after_header_block() {
    header_only = true;
    finished_ = true;
  }

  std::string received;
  bool too_large = false;
  bool timed_out = false;
  bool invalid_content_length = false;
  bool malformed_header_line = false;  // see malformed_header_block
  bool unsupported_transfer_encoding = false;
  bool content_length_present = false;
  uint64_t content_length = 0;
  size_t header_end = std::string::npos;  // index just past "\r\n\r\n"
  // The header block asks "Expect: 100-continue" and declares a body of
  // which nothing has arrived: the client may wait for the interim answer
  // before it sends any. The connection loop answers it and clears this.
  bool continue_pending = false;
  bool header_only = false;  // see end_after_header_block
  // Set when admission was judged from the header block alone, before the
  // body was read.
  std::optional<Admission> admission;

 private:
  bool finished_ = false;
  size_t scanned_ = 0;  // the search for "\r\n\r\n" restarts here
  uint64_t max_bytes_;
};

}  // namespace velora::server
