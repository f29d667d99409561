// Numbers and vectors as the command line and the TSV files spell them.
//
// Every conversion skips leading white space, accepts an optional sign and
// must use the whole text: anything after the number ("12abc", "1x") is
// refused rather than dropped. Text that is not a number, trailing text, or
// a value out of range throws a standard exception whose message is the
// conversion's name ("stoul", "stoull", "stoi", "stod", "stof"), which the
// program reports after "error: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora::cli {

// "stoul": a 32-bit unsigned field (dimension, node ids, hop count, base id,
// incident). Unlike the bare library call, a value above 4294967295 or a
// negative one is refused rather than silently cut to 32 bits.
uint32_t to_u32(const std::string& text);
// "stoull": a 64-bit unsigned value (signatures). As the library call
// does, a minus sign wraps ("-1" is 18446744073709551615).
uint64_t to_u64(const std::string& text);
// "stoull" for a size (--wal-rotate-bytes): a minus sign is refused, since
// "-1" would wrap to a size so large that it switches rotation off.
uint64_t to_byte_count(const std::string& text);
// "stoi": a signed value that fits 32 bits (lattice coordinates).
int32_t to_i32(const std::string& text);
// "stod": a double (--strength).
double to_double(const std::string& text);

// Comma vector text: elements separated by ','; each converted with "stof".
// A trailing ',' adds no element; an empty piece elsewhere fails; the empty
// text is the empty vector. The length is not checked against any dimension.
std::vector<float> parse_vec(const std::string& text);

// A double with six significant digits, in %g form, classic locale.
std::string format_double(double value);

}  // namespace velora::cli
