// Values for threshold tests: NaN, infinity, and the doubles just below and
// just above a threshold.
#pragma once

#include <cmath>
#include <limits>

namespace velora::test_support {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline double below(double x) { return std::nextafter(x, -kInf); }
inline double above(double x) { return std::nextafter(x, kInf); }

}  // namespace velora::test_support
