// Reading one HTTP/1.1 request incrementally under the size limit: the
// header end, Content-Length and transfer-encoding framing. The connection
// loop feeds it whatever a non-blocking read returned; a worker later
// answers from what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velora::server {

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

  std::string received;
  bool too_large = false;
  bool timed_out = false;
  bool invalid_content_length = false;
  bool malformed_header_line = false;  // white space around a field name
  bool unsupported_transfer_encoding = false;
  bool content_length_present = false;
  uint64_t content_length = 0;
  size_t header_end = std::string::npos;  // index just past "\r\n\r\n"

 private:
  bool finished_ = false;
  size_t scanned_ = 0;  // the search for "\r\n\r\n" restarts here
  uint64_t max_bytes_;
};

}  // namespace velora::server
