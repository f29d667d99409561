// Status: the result of every fallible operation of the engine.
//
// A Status is a plain code plus a human-readable message. Callers outside the
// engine test the code and sometimes substrings of the message, so both are
// part of the interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velora {

enum class StatusCode : int32_t {
  ok = 0,
  not_open = 1,
  invalid_configuration = 2,
  io_error = 3,
  wal_corruption = 4,
  corruption = 5,
  missing_begin = 6,
  dimension_mismatch = 7,
  not_found = 8,
  constraint_violation = 9,
  invalid_argument = 10,
  already_exists = 11,
  unsupported = 12,
};

// [[nodiscard]]: every function that returns a Status can fail, so a caller
// that drops the result must say so with a (void) cast.
struct [[nodiscard]] Status {
  int32_t code = 0;
  std::string message;

  Status() = default;
  Status(StatusCode c, std::string m) : code(static_cast<int32_t>(c)), message(std::move(m)) {}

  static Status Ok() { return Status(); }
  static Status Error(StatusCode c, std::string m) { return Status(c, std::move(m)); }

  bool ok() const { return code == 0; }
  bool is(StatusCode c) const { return code == static_cast<int32_t>(c); }

  // "OK", or the code's name, ": " and the message ("io_error: cannot open
  // velora.wal"); a code outside StatusCode shows as "code N".
  std::string to_string() const;
};

// The name of `code` as written in StatusCode ("io_error"), or null for a
// number outside it.
const char* status_code_name(int32_t code);

// The two codes most failures carry.
inline Status io_error(std::string message) { return Status(StatusCode::io_error, std::move(message)); }
inline Status corruption(std::string message) { return Status(StatusCode::corruption, std::move(message)); }

// `status` with `prefix` put in front of its message; the code is kept.
inline Status prefixed(const std::string& prefix, const Status& status) {
  return Status(static_cast<StatusCode>(status.code), prefix + status.message);
}

}  // namespace velora
