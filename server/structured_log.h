// The structured log: UTC timestamps and the common head of every log line.
// The lines go out through the one log queue (log_queue.h), so that no
// thread of the server waits on standard error.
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

// Opens a log line's object with its common head (timestamp, level,
// event); the caller writes its own members and ends the object.
void begin_log_line(JsonWriter& w, std::string_view level, std::string_view event);

}  // namespace velora::server
