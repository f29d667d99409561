// The tool's one-line JSON objects, built from string-to-string maps.
//
// A value is written bare when it is "true", "false" or an integer in JSON's
// number form, and as a string otherwise; the guess looks only at the text.
// Escaping is the tool's own: no short forms for backspace and form feed,
// bytes from 0x7F up pass unchanged.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

namespace velora::cli {

std::string json_escape(const std::string& text);

// "{", the entries in key order as "key":value separated by ",", "}", newline.
void print_json_object(std::ostream& out, const std::map<std::string, std::string>& object);

// Splits key=value lines (at the first '='); lines without '=' and empty
// lines are skipped; a later key replaces an earlier one.
std::map<std::string, std::string> parse_key_values(const std::string& text);

}  // namespace velora::cli
