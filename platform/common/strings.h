// String helpers: strict number parsing, splitting, printf into a string, and
// conversion through a type's stream operators.
//
// All functions are stateless and thread-safe.

#ifndef PLATFORM_COMMON_STRINGS_H_
#define PLATFORM_COMMON_STRINGS_H_

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/export.h"

namespace oxbow {

// The whole text in decimal, range-checked: an optional leading '-', then
// digits only (no white space, no '+').  False, *value unchanged, otherwise.
OXBOW_EXPORT bool ParseInt(const std::string& text, int* value);
// As ParseInt, without a sign; 0..4294967295.
OXBOW_EXPORT bool ParseUInt32(const std::string& text, uint32_t* value);

enum SplitOptions {
  kSplitKeepEmpty = 0,  // "a@@b" gives "a", "", "b"; "" gives one empty piece
  kSplitSkipEmpty = 1,  // "a@@b" gives "a", "b"; "" gives no piece
};

// Appends to *pieces the parts of `text` between occurrences of the
// (non-empty) separator string.
OXBOW_EXPORT void SplitString(const std::string& text, const char* separator,
                              std::vector<std::string>* pieces,
                              SplitOptions options);

// printf into a std::string.
OXBOW_EXPORT std::string stringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// The same from a va_list, which it reads through a copy (the caller still
// owns `args` and ends it).
OXBOW_EXPORT std::string stringPrintfV(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// The edit distance between `a` and `b` in bytes: the fewest insertions,
// deletions, substitutions and swaps of two adjacent bytes that turn one
// into the other, no substring edited twice (optimal string alignment, a
// restricted Damerau-Levenshtein distance).  Time O(|a|·|b|), memory
// O(|b|).
OXBOW_EXPORT size_t editDistance(const std::string& a, const std::string& b);

// The candidates closest to `word` that are still close enough to be offered
// as what was meant, in their order: one edit away for a word of up to 3
// bytes, two up to 8, else three (editDistance).  A candidate equal to `word`
// is not offered; words or candidates over 256 bytes are not compared (the
// cost is the product of the lengths).
OXBOW_EXPORT std::vector<std::string> closestWords(
    const std::string& word, const std::vector<std::string>& candidates);

// The valid UTF-8 character that starts `text`: its length in bytes, with
// its code point in *code; 0 for none (an overlong form, a surrogate, a
// cut or stray byte).
OXBOW_EXPORT size_t decodeUtf8(std::string_view text, char32_t* code);

// `text` safe to show on a terminal and whole in a printf "%s": each byte
// of a control character (C0, DEL, C1; tab and line feed too, unless
// `keepBreaks` keeps line feeds) and each byte that is not part of valid
// UTF-8 shown escaped, as \0, \t, \n, \r or \xhh; everything else as it
// is (a backslash too, so that patterns read as written).
OXBOW_EXPORT std::string printableText(std::string_view text,
                                       bool keepBreaks = false);

// The text that operator<< writes for `value`.
template <typename T>
std::string toStringUsingStreamOperator(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Reads *value from `text` with operator>>; true when that succeeded and only
// white space (isspace) follows.  *value may be written even when false.
template <typename T>
bool fromStringUsingStreamOperator(const std::string& text, T* value) {
  std::istringstream in(text);
  if (!(in >> *value)) return false;
  for (char c; in.get(c);) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace oxbow

#endif  // PLATFORM_COMMON_STRINGS_H_
