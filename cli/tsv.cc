// Reading the tab-separated files of import-tsv and extract-tsv.
#include "cli/tsv.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

namespace velora::cli {

// Reads tab-separated text line by line and hands each data line to a visitor as numbered fields.
// The public readers share one loop and differ in their source, a path or an open stream, and in
// whether records are collected or passed on singly.
std::string strip_utf8_bom(const std::string& line) { return line.starts_with("\xEF\xBB\xBF") ? line.substr(3) : line; }

// "a\t\tb" gives three fields, the middle one empty, but "a\t" gives just one, so callers must
// check the count before indexing.
std::vector<std::string> split_tab(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string::npos) tab = line.size();
    fields.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
  return fields;
}

namespace {

bool visit_tsv(std::istream& in, const std::function<void(const TsvRecord&)>& visit) {
  std::string line;
  TsvRecord record;
  size_t line_number = 0;
  while (std::getline(in, line)) {
    // Counted before the skip below, so numbers match the file's real lines.
    ++line_number;
    // Must precede the '#' test, or a marked first comment line would become a record.
    if (line_number == 1) line = strip_utf8_bom(line);
    if (line.empty() || line[0] == '#') continue;
    // The record is reused; a visitor must copy what it keeps.
    record.line_number = line_number;
    record.fields = split_tab(line);
    visit(record);
  }
  // End of file does not set bad(). After a read error, earlier records have already been visited.
  return !in.bad();
}

bool visit_tsv_file(const std::string& path, const std::function<void(const TsvRecord&)>& visit) {
  // A directory opens like a file but reads as nothing at all.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  return visit_tsv(in, visit);
}

}  // namespace

bool read_tsv_file(const std::string& path, std::vector<TsvRecord>* records) {
  records->clear();
  return visit_tsv_file(path, [records](const TsvRecord& record) { records->push_back(record); });
}

bool for_each_tsv_record(const std::string& path, const std::function<void(const TsvRecord&)>& visit) {
  return visit_tsv_file(path, visit);
}

bool read_tsv(std::istream& in, std::vector<TsvRecord>* records) {
  records->clear();
  return visit_tsv(in, [records](const TsvRecord& record) { records->push_back(record); });
}

}  // namespace velora::cli
