// Reading the tab-separated files of import-tsv and extract-tsv.
#include "cli/tsv.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace velora::cli {

std::string strip_utf8_bom(const std::string& line) { return line.starts_with("\xEF\xBB\xBF") ? line.substr(3) : line; }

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

bool read_tsv_file(const std::string& path, std::vector<TsvRecord>* records) {
  // A directory opens like a file but reads as nothing at all.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  return read_tsv(in, records);
}

bool read_tsv(std::istream& in, std::vector<TsvRecord>* records) {
  records->clear();
  std::string line;
  size_t line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (line_number == 1) line = strip_utf8_bom(line);
    if (line.empty() || line[0] == '#') continue;
    records->push_back(TsvRecord{line_number, split_tab(line)});
  }
  return !in.bad();
}

}  // namespace velora::cli
