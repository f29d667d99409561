// Member writers shared by the reasoning answer writers: each appends
// ,"name":value (no comma before the first member of an object).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora::server::json_parts {

void key(std::string* out, const char* name, bool first = false);
void number(std::string* out, const char* name, double value, bool first = false);
void unsigned_number(std::string* out, const char* name, uint64_t value, bool first = false);
void boolean(std::string* out, const char* name, bool value, bool first = false);
void string(std::string* out, const char* name, const std::string& value, bool first = false);
void ids(std::string* out, const char* name, const std::vector<uint32_t>& value, bool first = false);
void strings(std::string* out, const char* name, const std::vector<std::string>& value, bool first = false);

}  // namespace velora::server::json_parts
