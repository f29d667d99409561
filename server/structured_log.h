// The structured log: UTC timestamps and the one writer through which every
// log line of the server (start-up, shutdown, access) goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veloradb::server {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for the current UTC time.
std::string utc_timestamp();
// The same form for a time given as nanoseconds since the Unix epoch.
std::string format_utc_timestamp(int64_t epoch_nanoseconds);

}  // namespace veloradb::server

namespace velora::server {

class JsonWriter;

using veloradb::server::format_utc_timestamp;
using veloradb::server::utc_timestamp;

// Writes one log line and a line feed to standard error under the one log
// mutex, so lines of different threads never interleave.
void emit_structured_log(const std::string& line);

// Opens a log line's object with its common head (timestamp, level,
// event); the caller writes its own members and ends the object.
void begin_log_line(JsonWriter& w, std::string_view level, std::string_view event);

}  // namespace velora::server
