// Reading one request: the size limit, the header end, Content-Length and
// transfer-encoding framing, and splitting what arrived into its parts.
#include <string>

#include "server/http_text.h"
#include "server/request_pipeline.h"

namespace velora::server {

bool RequestReader::feed(const char* data, size_t size) {
  if (finished_) return true;
  received.append(data, size);
  // The limit is judged on the request's own bytes (its header block and
  // declared body), never on bytes that arrived after it in the same read:
  // a trailing CRLF or a pipelined request is not part of it.
  if (header_end == std::string::npos) {
    // Resume three bytes back, so a "\r\n\r\n" split across reads is found.
    const size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    const size_t found = received.find("\r\n\r\n", from);
    if (found == std::string::npos) {
      scanned_ = received.size();
      if (received.size() > max_bytes_) {
        // The header block alone would pass the limit.
        too_large = true;
        return finished_ = true;
      }
      return false;
    }
    header_end = found + 4;
    if (header_end > max_bytes_) {
      too_large = true;
      return finished_ = true;
    }
    const std::string_view headers(received.data(), header_end);
    if (malformed_header_block(headers)) {
      malformed_header_line = true;
      return finished_ = true;
    }
    // Only Content-Length frames a body here. Any Transfer-Encoding line,
    // identity or empty too, wherever it stands, is refused: a proxy in front
    // may frame the request by it instead.
    if (!header_values(headers, "transfer-encoding").empty()) {
      unsupported_transfer_encoding = true;
      return finished_ = true;
    }
    const ContentLength length = parse_content_length(headers);
    if (length.overflow) {
      // A length that does not even fit 64 bits certainly exceeds the limit:
      // refused at once, like any other oversized declaration.
      too_large = true;
      return finished_ = true;
    }
    if (!length.valid) {
      invalid_content_length = true;
      return finished_ = true;
    }
    content_length_present = length.present;
    content_length = length.value;
    // header_end <= max_bytes_ here, so the subtraction cannot wrap.
    if (content_length > max_bytes_ - header_end) {
      too_large = true;
      return finished_ = true;
    }
    continue_pending = content_length > 0 && received.size() == header_end &&
                       lower_copy(header_value(headers, "expect")) == "100-continue";
  }
  if (!content_length_present || received.size() - header_end >= content_length) {
    finished_ = true;
  }
  return finished_;
}

ParsedRequest parse_request(const RequestReader& reader) {
  ParsedRequest request;
  const std::string& data = reader.received;
  const size_t line_end = data.find("\r\n");
  if (line_end != std::string::npos) request.request_line = data.substr(0, line_end);

  std::string* words[] = {&request.method, &request.target, &request.version};
  size_t pos = 0;
  for (std::string* word : words) {
    while (pos < request.request_line.size() && is_space_byte(request.request_line[pos])) ++pos;
    const size_t start = pos;
    while (pos < request.request_line.size() && !is_space_byte(request.request_line[pos])) ++pos;
    *word = request.request_line.substr(start, pos - start);
  }
  while (pos < request.request_line.size() && is_space_byte(request.request_line[pos])) ++pos;
  request.extra_words = pos < request.request_line.size();

  const size_t header_end = data.find("\r\n\r\n");
  if (header_end != std::string::npos) {
    request.headers = data.substr(0, header_end + 4);
    request.body = data.substr(header_end + 4);
  }
  if (reader.content_length_present) {
    if (request.body.size() > reader.content_length) {
      request.body.resize(reader.content_length);
    } else if (request.body.size() < reader.content_length) {
      request.body_incomplete = true;
    }
  }
  return request;
}

}  // namespace velora::server
