// Vector components as the engine's files store them: nine significant
// digits in general notation, exactly as std::to_chars prints the float's
// double value with std::chars_format::general and precision 9 ("%.9g").
// Nine digits identify every float, so a vector reloads bit for bit.
//
// Internal header. Pure functions: no state, no locale.
#pragma once

#include <cstddef>

namespace velora {

// The room write_float9 may use: the longest text ("-1.17549435e-38") is 15
// characters.
inline constexpr size_t kFloat9MaxChars = 24;

// Writes `value` at `out`, which has room for kFloat9MaxChars characters, and
// returns the end of what was written. Values from 1e-9 up to below 1e9 in
// magnitude, and zero, are converted with exact integer arithmetic; the rest
// go through std::to_chars.
char* write_float9(char* out, float value);

// The reference form: always std::to_chars. Kept for the differential test.
char* write_float9_reference(char* out, float value);

}  // namespace velora
