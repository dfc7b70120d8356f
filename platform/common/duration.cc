// Duration text parsing and printing, and Time's calendar texts.  All
// arithmetic is in integers.

#include "platform/common/duration.h"

#include <time.h>

#include <cstdio>
#include <istream>
#include <limits>
#include <ostream>

#include "platform/common/strings.h"

namespace oxbow {
namespace {

using Wide = unsigned __int128;

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;
// More fraction digits than this (after dropping trailing zeros) can never
// be a whole number of microseconds in any unit.
constexpr size_t kMaxFractionDigits = 18;

// Microseconds per unit; 0 for an unknown unit.  An empty unit is seconds.
uint64_t unitMicros(const std::string& unit) {
  if (unit.empty() || unit == "s") return 1000000;
  if (unit == "us") return 1;
  if (unit == "ms") return 1000;
  if (unit == "m") return 60ULL * 1000000;
  if (unit == "h") return 3600ULL * 1000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses a run of digits at text[*pos] into *value, capped just above
// `limit` so that long inputs cannot overflow.  False if there is no digit.
bool readDigits(const std::string& text, size_t* pos, Wide limit, Wide* value) {
  size_t start = *pos;
  Wide v = 0;
  for (; *pos < text.size() && isDigit(text[*pos]); ++*pos) {
    v = v * 10 + static_cast<unsigned>(text[*pos] - '0');
    if (v > limit) v = limit + 1;
  }
  *value = v;
  return *pos > start;
}

// The fraction digits as a count of microseconds of `unit`; false when
// they are finer than a microsecond.
bool fractionMicros(std::string digits, uint64_t unit, Wide* micros) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.size() > kMaxFractionDigits) return false;
  Wide numerator = 0, denominator = 1;
  for (char c : digits) {
    numerator = numerator * 10 + static_cast<unsigned>(c - '0');
    denominator *= 10;
  }
  numerator *= unit;
  if (numerator % denominator != 0) return false;
  *micros = numerator / denominator;
  return true;
}

// Floors `micros` into whole days since the epoch and the micros into the day.
void splitDays(int64_t micros, int64_t* days, int64_t* microsOfDay) {
  *days = micros / kMicrosPerDay;
  *microsOfDay = micros % kMicrosPerDay;
  if (*microsOfDay < 0) {
    *microsOfDay += kMicrosPerDay;
    *days -= 1;
  }
}

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

struct Broken {
  CivilDate date;
  int64_t days;  // since the epoch, floored
  unsigned hour, minute, second, micros;
};

Broken breakDown(int64_t microsSinceEpoch) {
  Broken b;
  int64_t microsOfDay;
  splitDays(microsSinceEpoch, &b.days, &microsOfDay);
  b.date = civilFromDays(b.days);
  int64_t secondOfDay = microsOfDay / kMicrosPerSecond;
  b.micros = static_cast<unsigned>(microsOfDay % kMicrosPerSecond);
  b.hour = static_cast<unsigned>(secondOfDay / 3600);
  b.minute = static_cast<unsigned>(secondOfDay / 60 % 60);
  b.second = static_cast<unsigned>(secondOfDay % 60);
  return b;
}

}  // namespace

bool Duration::parse(const std::string& text, Duration* out) {
  size_t pos = 0;
  bool negative = !text.empty() && text[0] == '-';
  if (negative) pos = 1;
  const Wide limit = static_cast<Wide>(std::numeric_limits<int64_t>::max()) +
                     (negative ? 1 : 0);
  Wide whole;
  if (!readDigits(text, &pos, limit, &whole)) return false;
  std::string fraction;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    if (pos == start) return false;
    fraction = text.substr(start, pos - start);
  }
  uint64_t unit = unitMicros(text.substr(pos));
  if (unit == 0) return false;
  Wide fractionPart = 0;
  if (!fractionMicros(fraction, unit, &fractionPart)) return false;
  if (whole > limit) return false;
  Wide magnitude = whole * unit + fractionPart;
  if (magnitude > limit) return false;
  int64_t micros = negative
                       ? static_cast<int64_t>(-static_cast<uint64_t>(magnitude))
                       : static_cast<int64_t>(magnitude);
  *out = Duration(micros);
  return true;
}

std::string Duration::toString() const {
  // Formatted into one buffer, from the end: "-", up to 13 digits of whole
  // seconds, "." and up to 6 fraction digits, "s".
  char text[24];
  char* begin = text + sizeof(text);
  *--begin = 's';
  uint64_t magnitude = micros_ < 0 ? 0 - static_cast<uint64_t>(micros_)
                                   : static_cast<uint64_t>(micros_);
  uint64_t fraction = magnitude % kMicrosPerSecond;
  if (fraction != 0) {
    int digits = 6;
    while (fraction % 10 == 0) {  // no trailing zeros
      fraction /= 10;
      --digits;
    }
    for (; digits > 0; --digits, fraction /= 10) {
      *--begin = static_cast<char>('0' + fraction % 10);
    }
    *--begin = '.';
  }
  uint64_t whole = magnitude / kMicrosPerSecond;
  do {
    *--begin = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (micros_ < 0) *--begin = '-';
  return std::string(begin, text + sizeof(text));
}

std::ostream& operator<<(std::ostream& out, Duration duration) {
  return out << duration.toString();
}

std::istream& operator>>(std::istream& in, Duration& duration) {
  std::string word;
  if (!(in >> word)) return in;
  if (!Duration::parse(word, &duration)) in.setstate(std::ios::failbit);
  return in;
}

Time Time::wallNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Time(static_cast<int64_t>(now.tv_sec) * kMicrosPerSecond +
              now.tv_nsec / 1000);
}

std::string Time::toString() const {
  Broken b = breakDown(micros_);
  return stringPrintf("%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ",
                      static_cast<long long>(b.date.year), b.date.month,
                      b.date.day, b.hour, b.minute, b.second, b.micros);
}

std::string Time::toLongStr() const {
  static const char* const kWeekdays[] = {"Sunday",    "Monday",   "Tuesday",
                                          "Wednesday", "Thursday", "Friday",
                                          "Saturday"};
  static const char* const kMonths[] = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  Broken b = breakDown(micros_);
  int64_t weekday = (b.days + 4) % 7;  // 1970-01-01 was a Thursday
  if (weekday < 0) weekday += 7;
  return stringPrintf("%s, %u %s %lld, %02u:%02u:%02u.%06u UTC",
                      kWeekdays[weekday], b.date.day, kMonths[b.date.month - 1],
                      static_cast<long long>(b.date.year), b.hour, b.minute,
                      b.second, b.micros);
}

std::ostream& operator<<(std::ostream& out, Time time) {
  return out << time.toString();
}

}  // namespace oxbow
