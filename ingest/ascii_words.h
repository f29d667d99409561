// Word folding shared by the relation and entity name normalisers: both
// reduce a name to its lower-cased runs of word bytes, joined by a separator.
#pragma once

#include <string>
#include <string_view>

namespace velora::ingest_text {

inline bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline char ascii_lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// What a byte of 0x80 and above is to fold_words: a separator like any other
// non-word byte, or a word byte kept unchanged (so names written outside
// ASCII keep their own words instead of vanishing).
enum class HighBytes { separate, keep };

// The runs of word bytes of `text`, ASCII letters lower-cased, joined by one
// `separator` each; nothing before the first run or after the last. Word
// bytes are ASCII letters and digits, and the high bytes when `high_bytes`
// keeps them.
inline std::string fold_words(std::string_view text, char separator, HighBytes high_bytes) {
  const bool keep_high_bytes = high_bytes == HighBytes::keep;
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (unsigned char c : text) {
    if (ascii_alnum(c) || (keep_high_bytes && c >= 0x80)) {
      if (pending) out.push_back(separator);
      out.push_back(ascii_lower(c));
      pending = false;
    } else if (!out.empty()) {
      pending = true;
    }
  }
  return out;
}

// The lower-cased runs of ASCII letters and digits only; every other byte
// separates words.
inline std::string fold_ascii_words(std::string_view text, char separator) {
  return fold_words(text, separator, HighBytes::separate);
}

}  // namespace velora::ingest_text
