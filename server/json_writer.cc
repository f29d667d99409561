// The JSON writer's scopes and values.
#include "server/json_writer.h"

#include "server/http_text.h"

namespace velora::server {

// Appends compact JSON straight to the caller's string, with one flag shared by all scopes
// deciding where commas go. Values, keys and opening brackets call separate() first; closing
// brackets do not. For {"a":1,"b":2} the brace clears the flag, so key a gets no comma; the 1 sets
// it, so key b gets one. Nesting is not checked: callers must balance their scopes and follow each
// key with exactly one value.
void JsonWriter::separate() {
  if (after_value_) out_->push_back(',');
}

void JsonWriter::begin_object() {
  separate();
  out_->push_back('{');
  after_value_ = false;
}

void JsonWriter::end_object() {
  out_->push_back('}');
  // No stack of flags is needed: once closed, the object is itself a complete value of the
  // enclosing scope. In [{},2] this makes the 2 get its comma.
  after_value_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_->push_back('[');
  after_value_ = false;
}

void JsonWriter::end_array() {
  out_->push_back(']');
  after_value_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_->push_back(':');
  after_value_ = false;
}

void JsonWriter::string(std::string_view value) {
  separate();
  append_json_string(out_, value);
  after_value_ = true;
}

void JsonWriter::number(double value) {
  separate();
  append_json_number(out_, value);
  after_value_ = true;
}

void JsonWriter::bare_double(double value) {
  separate();
  append_double(out_, value);
  after_value_ = true;
}

void JsonWriter::unsigned_number(uint64_t value) {
  separate();
  *out_ += std::to_string(value);
  after_value_ = true;
}

void JsonWriter::signed_number(int64_t value) {
  separate();
  *out_ += std::to_string(value);
  after_value_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  *out_ += value ? "true" : "false";
  after_value_ = true;
}

void JsonWriter::null() {
  separate();
  *out_ += "null";
  after_value_ = true;
}

void JsonWriter::raw(std::string_view json) {
  separate();
  // The text is appended unchecked and counts as one value even when empty, so the caller must
  // pass exactly one complete JSON value.
  out_->append(json);
  after_value_ = true;
}

void JsonWriter::ids(const std::vector<uint32_t>& value) {
  separate();
  append_u32_array(out_, value);
  after_value_ = true;
}

void JsonWriter::strings(const std::vector<std::string>& value) {
  separate();
  append_string_array(out_, value);
  after_value_ = true;
}

std::string error_json(std::string_view word) {
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_string("error", word);
  w.end_object();
  return body;
}

std::string error_json(std::string_view word, std::string_view detail) {
  std::string body;
  JsonWriter w(&body);
  w.begin_object();
  w.member_string("error", word);
  w.member_string("detail", detail);
  w.end_object();
  return body;
}

}  // namespace velora::server
