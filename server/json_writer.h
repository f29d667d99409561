// The one writer of the server's JSON text: object and array scopes that
// place the commas themselves, over the escaping and number forms of
// http_text (strings through json_escape, doubles in the "%g" form,
// integers in decimal). Output is compact; members appear in the order
// they are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velora::server {

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit JsonWriter(std::string* out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member; its value follows.
  void key(std::string_view name);

  void string(std::string_view value);
  // "%g" with six significant digits, or null when infinite or NaN.
  void number(double value);
  // "%g" whatever the value, as the answers whose values are finite by
  // construction (ratios, durations, scores) have always printed them.
  void bare_double(double value);
  void unsigned_number(uint64_t value);
  void signed_number(int64_t value);
  void boolean(bool value);
  void null();
  // A value that is already JSON text.
  void raw(std::string_view json);
  void ids(const std::vector<uint32_t>& value);
  void strings(const std::vector<std::string>& value);

  // A member: key and value in one call.
  void member_string(std::string_view name, std::string_view value) {
    key(name);
    string(value);
  }
  void member_number(std::string_view name, double value) {
    key(name);
    number(value);
  }
  void member_unsigned(std::string_view name, uint64_t value) {
    key(name);
    unsigned_number(value);
  }
  void member_signed(std::string_view name, int64_t value) {
    key(name);
    signed_number(value);
  }
  void member_boolean(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }
  void member_ids(std::string_view name, const std::vector<uint32_t>& value) {
    key(name);
    ids(value);
  }
  void member_strings(std::string_view name, const std::vector<std::string>& value) {
    key(name);
    strings(value);
  }

 private:
  // Writes the comma that separates this value from the one before it.
  void separate();

  std::string* out_;
  // True after a complete value inside the current scope: the next value
  // or key needs a comma. A key clears it, so its value gets none.
  bool after_value_ = false;
};

// {"error":word}: the body of a refusal.
std::string error_json(std::string_view word);
// {"error":word,"detail":detail}.
std::string error_json(std::string_view word, std::string_view detail);

}  // namespace velora::server
