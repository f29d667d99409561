// Numbers and vectors as the command line and the TSV files spell them.
//
// Every conversion skips leading white space, accepts an optional sign and
// must use the whole text: anything after the number ("12abc", "1x") is
// refused rather than dropped. Each takes the name of what it reads, so
// that a refusal says which argument was wrong and what it said: text that
// is not a number or has trailing text throws std::invalid_argument
// "invalid signature: '12abc'", a value out of range std::out_of_range
// "signature out of range: '99999999999999999999'"; the program reports
// either after "error: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora::cli {

// A 32-bit unsigned field (dimension, node ids, hop count, base id,
// incident). Unlike the bare library call, a value above 4294967295 or a
// negative one is refused rather than silently cut to 32 bits.
uint32_t to_u32(const std::string& text, const char* what);
// A 64-bit unsigned value (signatures). As the library call does, a minus
// sign wraps ("-1" is 18446744073709551615).
uint64_t to_u64(const std::string& text, const char* what);
// A size (--wal-rotate-bytes): a minus sign is refused, since "-1" would
// wrap to a size so large that it switches rotation off.
uint64_t to_byte_count(const std::string& text, const char* what);
// A signed value that fits 32 bits (lattice coordinates).
int32_t to_i32(const std::string& text, const char* what);
// A double (--strength).
double to_double(const std::string& text, const char* what);

// Comma vector text: elements separated by ','. A trailing ',' adds no
// element; an empty piece elsewhere fails; the empty text is the empty
// vector. The length is not checked against any dimension. A refusal names
// `what` and quotes the whole text.
std::vector<float> parse_vec(const std::string& text, const char* what);

// A double with six significant digits, in %g form, classic locale.
std::string format_double(double value);

}  // namespace velora::cli
