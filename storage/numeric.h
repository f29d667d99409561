// Small numeric helpers shared by the engine and the reasoning layers.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace velora::numeric {

// 0 below 0, 1 above 1, else x. NaN passes through unchanged, so a later
// threshold comparison with it is false and fires nothing.
inline double clamp01(double x) {
  if (x < 0.0) return 0.0;
  if (x > 1.0) return 1.0;
  return x;
}

// True for a finite value in [0, 1]: confidences, bond strengths and the
// learning scores and thresholds. NaN and the infinities are refused.
inline bool unit_interval(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// Appends `value` as printf's "%f" prints it in the classic locale (six
// decimals, rounded to nearest). to_chars never consults the process locale,
// so stored records, hashes and report lines read the same everywhere.
inline void append_fixed6(std::string* out, double value) {
  char buffer[400];  // the widest double in fixed notation needs 309 + 8 bytes
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
  out->append(buffer, static_cast<size_t>(result.ptr - buffer));
}

inline std::string fixed6(double value) {
  std::string text;
  append_fixed6(&text, value);
  return text;
}

}  // namespace velora::numeric
