// Small numeric helpers shared by the engine and the reasoning layers.
#pragma once

namespace velora::numeric {

// 0 below 0, 1 above 1, else x. NaN passes through unchanged, so a later
// threshold comparison with it is false and fires nothing.
inline double clamp01(double x) {
  if (x < 0.0) return 0.0;
  if (x > 1.0) return 1.0;
  return x;
}

}  // namespace velora::numeric
