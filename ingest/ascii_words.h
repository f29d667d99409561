// ASCII word folding shared by the relation and entity name normalisers: both
// reduce a name to its lower-cased runs of letters and digits.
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

// The lower-cased runs of ASCII letters and digits of `text`, joined by one
// `separator` each; nothing before the first run or after the last.
inline std::string fold_ascii_words(std::string_view text, char separator) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (unsigned char c : text) {
    if (ascii_alnum(c)) {
      if (pending) out.push_back(separator);
      out.push_back(ascii_lower(c));
      pending = false;
    } else if (!out.empty()) {
      pending = true;
    }
  }
  return out;
}

}  // namespace velora::ingest_text
