// Decimal text to numbers and back, the same way everywhere: the engine's
// record decoders, the manifest, the log scanner and learning's metadata
// readers all read numbers with these, so one stored text never reads as two
// different values.
//
// Internal header. Pure functions, apart from the thread's locale, which
// ClassicNumericScope switches for the span of one strtod/strtof call.
#pragma once

#include <locale.h>

#include <cstddef>
#include <string_view>

namespace velora {

// These read decimal text exactly as std::stoul, std::stoull, std::stoi and
// std::stod do (leading white space and a sign accepted, reading stops at the
// first character that cannot continue the number, a negative unsigned value
// wraps), but report failure instead of throwing and never depend on the
// process locale. They return false when the text holds no number or the
// number is out of range (for stod that includes underflow). `consumed`, when
// given, receives the count of characters read, leading white space included.
bool scan_stoul(std::string_view text, unsigned long* out, size_t* consumed = nullptr);
bool scan_stoull(std::string_view text, unsigned long long* out, size_t* consumed = nullptr);
bool scan_stoi(std::string_view text, int* out, size_t* consumed = nullptr);
bool scan_stod(std::string_view text, double* out, size_t* consumed = nullptr);

// The value a double written with "%f" (six decimals) reads back as. The
// engine keeps edge confidence and bond strength in memory exactly as a
// reopen would load them, so answers never change across a restart.
double stored_fixed6(double value);

// Makes strtod/strtof read '.' as the decimal point whatever locale the
// embedding application has set, for as long as it lives on this thread.
class ClassicNumericScope {
 public:
  ClassicNumericScope() {
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (classic != static_cast<locale_t>(0)) previous_ = uselocale(classic);
  }
  ~ClassicNumericScope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  ClassicNumericScope(const ClassicNumericScope&) = delete;
  ClassicNumericScope& operator=(const ClassicNumericScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace velora
