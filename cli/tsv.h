// Reading the tab-separated files of import-tsv and extract-tsv.
//
// A line ends at each LF byte; a CR before it stays part of the last field.
// Lines are numbered from 1, skipped ones included. On line 1 a UTF-8 byte
// order mark is removed first. Empty lines and lines starting with '#' are
// skipped; a line of spaces is data.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace velora::cli {

struct TsvRecord {
  size_t line_number = 0;
  std::vector<std::string> fields;
};

// `line` without a leading EF BB BF.
std::string strip_utf8_bom(const std::string& line);

// Fields between single tabs; empty fields count, except that one tab at the
// very end of the line starts no further field.
std::vector<std::string> split_tab(const std::string& line);

// The data lines read from `in`, split into fields, in order. False when
// reading failed.
bool read_tsv(std::istream& in, std::vector<TsvRecord>* records);

// The data lines of the file at `path`, split into fields, in file order.
// False when the file cannot be opened or read.
bool read_tsv_file(const std::string& path, std::vector<TsvRecord>* records);

// Hands each data line of the file at `path` to `visit` as it is read, in
// file order, so that a large file is never held whole. False when the file
// cannot be opened or read (possibly after some lines were visited).
bool for_each_tsv_record(const std::string& path, const std::function<void(const TsvRecord&)>& visit);

}  // namespace velora::cli
