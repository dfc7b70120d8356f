// Strict number parsing, splitting, printf into a string and edit
// distance.

#include "platform/common/strings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace oxbow {
namespace {

// Reads `text` (from `begin`) as digits only into *magnitude, failing as
// soon as the value passes `limit`.  At least one digit is required.
bool parseDigits(const std::string& text, size_t begin, uint64_t limit,
                 uint64_t* magnitude) {
  // An empty text, or a lone "-" that leaves nothing after the sign, fails here, so at least one
  // digit is required.
  if (begin >= text.size()) return false;
  uint64_t value = 0;
  for (size_t i = begin; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit: value is at most limit (at most 2^32) before the multiply, so
    // value * 10 + 9 never overflows uint64. "4294967296" for ParseUInt32 fails on its tenth
    // digit.
    if (value > limit) return false;
  }
  *magnitude = value;
  return true;
}

}  // namespace

bool ParseInt(const std::string& text, int* value) {
  bool negative = !text.empty() && text[0] == '-';
  // One more for negatives: a magnitude of 2147483648 is allowed only after '-', giving INT_MIN.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int>::max()) +
                   (negative ? 1 : 0);
  uint64_t magnitude;
  if (!parseDigits(text, negative ? 1 : 0, limit, &magnitude)) return false;
  // Negated in int64 because the magnitude 2147483648 does not fit an int before negation.
  int64_t signedValue = negative ? -static_cast<int64_t>(magnitude)
                                 : static_cast<int64_t>(magnitude);
  *value = static_cast<int>(signedValue);
  return true;
}

bool ParseUInt32(const std::string& text, uint32_t* value) {
  uint64_t magnitude;
  if (!parseDigits(text, 0, std::numeric_limits<uint32_t>::max(), &magnitude))
    return false;
  *value = static_cast<uint32_t>(magnitude);
  return true;
}

void SplitString(const std::string& text, const char* separator,
                 std::vector<std::string>* pieces, SplitOptions options) {
  // With a null or empty separator nothing is searched: the whole text is one piece, or none if it
  // is empty and empties are skipped.
  size_t separatorLength = separator ? std::strlen(separator) : 0;
  size_t start = 0;
  while (true) {
    size_t end =
        separatorLength == 0 ? std::string::npos : text.find(separator, start);
    size_t stop = end == std::string::npos ? text.size() : end;
    // A trailing separator ends with an empty piece, which is kept only with kSplitKeepEmpty.
    if (options == kSplitKeepEmpty || stop > start) {
      pieces->push_back(text.substr(start, stop - start));
    }
    if (end == std::string::npos) return;
    // The search resumes after the whole separator, so matches never overlap: ":::" split by "::"
    // gives "" and then ":".
    start = end + separatorLength;
  }
}

std::string stringPrintfV(const char* format, va_list args) {
  va_list measure;
  // Measured through a copy because vsnprintf consumes the va_list it reads; the write at 342 uses
  // a second copy.
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string out;
  // A length of 0, or a negative one from a format error, returns the empty string.
  if (length > 0) {
    va_list write;
    va_copy(write, args);
    // One extra byte for the NUL that vsnprintf writes; the resize at 346 drops it again.
    out.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(out.data(), out.size(), format, write);
    va_end(write);
    out.resize(static_cast<size_t>(length));
  }
  return out;
}

std::string stringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = stringPrintfV(format, args);
  va_end(args);
  return out;
}

size_t editDistance(const std::string& a, const std::string& b) {
  // Three rows of the distance table: before the previous row of `a`, the
  // previous one and the current one, each over the prefixes of `b`.
  std::vector<size_t> twoBack(b.size() + 1), previous(b.size() + 1),
      current(b.size() + 1);
  // Row 0: turning the empty prefix of `a` into j bytes of `b` takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Deletion, insertion, or substitution (free when the bytes match).
      size_t best = std::min(
          {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // A swap of two adjacent bytes costs one plus the cell two rows and two columns back. For
      // "ab" and "ba", at i = j = 2, twoBack[0] = 0 gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, twoBack[j - 2] + 1);
      }
      current[j] = best;
    }
    // The rotation leaves the oldest row in `current`; it is fully rewritten on the next pass, so
    // its stale values are never read.
    twoBack.swap(previous);
    previous.swap(current);
  }
  // After the loop `previous` holds the last row; when `a` is empty that is row 0, giving
  // b.size().
  return previous[b.size()];
}

namespace {

// Longer texts are not compared at all.
constexpr size_t kMaxComparedWordLength = 256;

size_t allowedEdits(const std::string& word) {
  // For example "a" allows 1 edit, "status" (6 bytes) 2, "frobnicate" (10 bytes) 3.
  return word.size() <= 3 ? 1 : word.size() <= 8 ? 2 : 3;
}

}  // namespace

std::vector<std::string> closestWords(
    const std::string& word, const std::vector<std::string>& candidates) {
  std::vector<std::string> closest;
  if (word.size() > kMaxComparedWordLength) return closest;
  // Only ever shrinks, so after a closer match only ties with it are collected.
  size_t best = allowedEdits(word);  // the most edits still offered
  for (const std::string& candidate : candidates) {
    const size_t gap = candidate.size() > word.size()
                           ? candidate.size() - word.size()
                           : word.size() - candidate.size();
    // The length difference is a lower bound on the distance, so a candidate it already rules out
    // skips the O(|a|·|b|) table.
    if (gap > best || candidate.size() > kMaxComparedWordLength) continue;
    const size_t distance = editDistance(word, candidate);
    if (distance == 0 || distance > best) continue;
    // A strictly closer candidate discards earlier ones; ties are appended in the candidates'
    // order.
    if (distance < best) closest.clear();
    best = distance;
    closest.push_back(candidate);
  }
  return closest;
}

}  // namespace oxbow

namespace oxbow {
namespace {

void appendEscaped(unsigned char c, std::string* out) {
  switch (c) {
    case '\0':
      *out += "\\0";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    default: {
      // Every other byte becomes two lowercase hex digits: for 0x1b, c >> 4 = 1 and c & 0xF = 0xb
      // give "\x1b".
      static const char kHex[] = "0123456789abcdef";
      *out += "\\x";
      *out += kHex[c >> 4];
      *out += kHex[c & 0xF];
    }
  }
}

}  // namespace

size_t decodeUtf8(std::string_view text, char32_t* code) {
  if (text.empty()) return 0;
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length;
  char32_t min;
  char32_t value;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  // Leads 0xC0 and 0xC1 could only start overlong forms and leads from 0xF5 up only values past
  // U+10FFFF; these and stray continuation bytes return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Each following byte must be 10xxxxxx and adds 6 bits: 0xDF 0xBF gives (0x1F << 6) | 0x3F =
    // 0x7FF.
    if ((c & 0xC0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 decodes to
  // 0x110000 and is rejected too.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *code = value;
  return length;
}

std::string printableText(std::string_view text, bool keepBreaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are handled byte by byte before any decoding; only a line feed is kept,
    // and only with keepBreaks.
    if (c < 0x20 || c == 0x7F) {
      if (c == '\n' && keepBreaks) {
        out += '\n';
      } else {
        appendEscaped(c, &out);
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t length = decodeUtf8(text.substr(i), &code);
    // C1 controls (U+0080 to U+009F) are escaped byte by byte too.
    const bool c1 = length == 2 && code < 0xA0;
    if (c1) {
      appendEscaped(c, &out);
      appendEscaped(static_cast<unsigned char>(text[i + 1]), &out);
      i += 2;
    } else if (length == 0) {
      appendEscaped(c, &out);
      ++i;
    } else {
      // Valid characters, the backslash included, are copied unchanged.
      out.append(text.data() + i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace oxbow
