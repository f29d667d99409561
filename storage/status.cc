// Status as text, for logs and messages meant for people.
#include "storage/status.h"

namespace velora {

// Maps a status number to its enumerator's spelling, which the text form of a Status puts before
// the message.
const char* status_code_name(int32_t code) {
  // StatusCode has a fixed int32_t underlying type, so casting any number is well defined; 13
  // matches no case and reaches the null return.
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::ok: return "ok";
    case StatusCode::not_open: return "not_open";
    case StatusCode::invalid_configuration: return "invalid_configuration";
    case StatusCode::io_error: return "io_error";
    case StatusCode::wal_corruption: return "wal_corruption";
    case StatusCode::corruption: return "corruption";
    case StatusCode::missing_begin: return "missing_begin";
    case StatusCode::dimension_mismatch: return "dimension_mismatch";
    case StatusCode::not_found: return "not_found";
    case StatusCode::constraint_violation: return "constraint_violation";
    case StatusCode::invalid_argument: return "invalid_argument";
    case StatusCode::already_exists: return "already_exists";
    case StatusCode::unsupported: return "unsupported";
  }
  return nullptr;
}

std::string Status::to_string() const {
  // Success ignores any message.
  if (ok()) return "OK";
  const char* name = status_code_name(code);
  // A null name must not reach std::string; code 13 with message "x" gives "code 13: x".
  std::string text = name != nullptr ? name : "code " + std::to_string(code);
  return text + ": " + message;
}

}  // namespace velora
