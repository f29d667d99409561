// UTC timestamps and the head of a log line.
#include "server/structured_log.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "server/json_writer.h"

namespace veloradb::server {

std::string format_utc_timestamp(int64_t epoch_nanoseconds) {
  int64_t seconds = epoch_nanoseconds / 1000000000;
  int64_t nanos = epoch_nanoseconds % 1000000000;
  if (nanos < 0) {  // times before 1970 still print a valid fraction
    nanos += 1000000000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  // gmtime_r: the plain call returns a pointer into storage shared by every
  // thread, and the workers all log at once.
  if (::gmtime_r(&t, &parts) == nullptr) return "1970-01-01T00:00:00.000Z";
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(nanos / 1000000));
  return text;
}

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_utc_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace veloradb::server

namespace velora::server {

void begin_log_line(JsonWriter& w, std::string_view level, std::string_view event) {
  w.begin_object();
  w.member_string("timestamp", utc_timestamp());
  w.member_string("level", level);
  w.member_string("event", event);
}

}  // namespace velora::server
