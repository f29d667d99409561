// Reading generic relation records from text in the "tsv", "pipe", "rdf" and
// "token" line formats.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/generic_relation.h"

namespace velora {

namespace {

bool trim_byte(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"'; }

bool space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes trim bytes from both ends, except `keep` (0 keeps none).
std::string_view trim_view(std::string_view s, char keep = 0) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && trim_byte(s[begin]) && s[begin] != keep) ++begin;
  while (end > begin && trim_byte(s[end - 1]) && s[end - 1] != keep) --end;
  return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space_byte(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !space_byte(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "tsv" and "pipe". The line is cut at the separator before its fields are
// trimmed, so trimming can never eat a leading separator and shift the
// fields: only a CR ending, spaces and quotes around the whole line go first.
bool parse_separated(std::string_view raw_line, char separator, GenericRelationRecord* record) {
  const std::string_view line = trim_view(raw_line, separator);
  // Only the first five fields are kept; the rest are counted and dropped.
  std::string_view fields[5];
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != separator) continue;
    // A separator at the very end gives no trailing empty field.
    if (i == line.size() && start == line.size() && i > 0) break;
    if (count < 5) fields[count] = trim_view(line.substr(start, i - start));
    ++count;
    start = i + 1;
  }
  if (count < 3) return false;
  record->subject = fields[0];
  record->relation = fields[1];
  record->object = fields[2];
  if (count > 3) record->subject_type = fields[3];
  if (count > 4) record->object_type = fields[4];
  return true;
}

std::string rdf_term(std::string_view word) {
  std::string term = trim(word);
  if (term.size() >= 2 && term.front() == '<' && term.back() == '>') {
    term = term.substr(1, term.size() - 2);
  }
  return term;
}

bool parse_rdf(std::string_view line, GenericRelationRecord* record) {
  if (!line.empty() && line.back() == '.') line.remove_suffix(1);
  const std::vector<std::string_view> w = words(line);
  if (w.size() < 3) return false;
  record->subject = rdf_term(w[0]);
  record->relation = rdf_term(w[1]);
  record->object = rdf_term(w[2]);
  return true;
}

bool parse_token(std::string_view line, GenericRelationRecord* record) {
  for (std::string_view word : words(line)) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, eq);
    std::string value = trim(word.substr(eq + 1));
    if (key == "SUBJ" || key == "S") {
      record->subject = std::move(value);
    } else if (key == "REL" || key == "P") {
      record->relation = std::move(value);
    } else if (key == "OBJ" || key == "O") {
      record->object = std::move(value);
    }
  }
  return !record->subject.empty() && !record->relation.empty() && !record->object.empty();
}

// The lines that are neither blank nor comments once trimmed.
size_t count_data_lines(std::string_view all) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = trim_view(all.substr(pos, end - pos));
    if (!line.empty() && line.front() != '#') ++count;
    pos = end + 1;
  }
  return count;
}

}  // namespace

GenericRelationParseResult parse_generic_relations(const std::string& text,
                                                   const std::string& format,
                                                   const std::string& source) {
  GenericRelationParseResult result;
  const std::string_view all(text);
  // Room for one record per data line, counted first: blank and comment
  // lines, however many, reserve nothing. Each data line gives a record or
  // an error; when most were unreadable the spare room is handed back, so the
  // records never keep more than twice the room they use.
  const bool known_format = format == "tsv" || format == "pipe" || format == "rdf" || format == "token";
  if (known_format) result.records.reserve(count_data_lines(all));
  uint64_t line_number = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view raw = all.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;

    const std::string_view line = trim_view(raw);
    if (line.empty() || line.front() == '#') continue;

    GenericRelationRecord record;
    record.source = source;
    bool accepted = false;
    if (format == "tsv") {
      accepted = parse_separated(raw, '\t', &record);
    } else if (format == "pipe") {
      accepted = parse_separated(raw, '|', &record);
    } else if (format == "rdf") {
      accepted = parse_rdf(line, &record);
    } else if (format == "token") {
      accepted = parse_token(line, &record);
    }
    if (accepted) {
      result.records.push_back(std::move(record));
    } else {
      result.errors.push_back("line " + std::to_string(line_number) + ": cannot parse " + format +
                              " relation");
    }
  }
  if (result.records.capacity() > 2 * result.records.size()) result.records.shrink_to_fit();
  return result;
}

}  // namespace velora
