// Duration: a signed 64-bit count of microseconds.  Time: an instant, in
// microseconds since the Unix epoch (UTC).
//
// Plain copyable values; thread-safe as any int64_t is.
//
// Duration text, input: a decimal number (optionally signed, optionally with
// a fraction) directly followed by a unit "us", "ms", "s", "m" or "h"
// ("250ms", "30s", "1.5s", "2m", "24h"); a bare number means seconds.  A
// point needs a digit on each side (".5s" and "1.s" fail); no '+', exponent
// or space.  A value that does not fit, or has more precision than a
// microsecond ("0.5us"), fails; extra zero digits ("1.50000000s") are fine.
// Output: seconds with at most six decimals and no trailing zeros ("30s",
// "1.5s", "0.000123s", "-2s", "0s"), which reads back to the same value.
//
// Time text: ISO 8601 UTC with microseconds, "2026-12-13T00:18:06.123456Z";
// toLongStr() gives "Sunday, 13 December 2026, 00:18:06.123456 UTC" (the day
// of the month without a leading zero).  Both use the proleptic Gregorian
// calendar and handle instants before 1970.

#ifndef PLATFORM_COMMON_DURATION_H_
#define PLATFORM_COMMON_DURATION_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/common/export.h"

namespace oxbow {

class OXBOW_EXPORT Duration {
 public:
  constexpr Duration() : micros_(0) {}
  constexpr explicit Duration(int64_t micros) : micros_(micros) {}

  static constexpr Duration microseconds(int64_t n) { return Duration(n); }
  static constexpr Duration milliseconds(int64_t n) {
    return Duration(n * 1000);
  }
  static constexpr Duration seconds(int64_t n) { return Duration(n * 1000000); }

  // The count of microseconds.
  constexpr int64_t micros() const { return micros_; }
  double toSeconds() const { return static_cast<double>(micros_) / 1e6; }

  // Parses the input form above; false (value unchanged) on any other text.
  static bool parse(const std::string& text, Duration* out);
  std::string toString() const;

  constexpr bool operator==(Duration o) const { return micros_ == o.micros_; }
  constexpr bool operator!=(Duration o) const { return micros_ != o.micros_; }
  constexpr bool operator<(Duration o) const { return micros_ < o.micros_; }
  constexpr bool operator<=(Duration o) const { return micros_ <= o.micros_; }
  constexpr bool operator>(Duration o) const { return micros_ > o.micros_; }
  constexpr bool operator>=(Duration o) const { return micros_ >= o.micros_; }
  constexpr Duration operator+(Duration o) const {
    return Duration(micros_ + o.micros_);
  }
  constexpr Duration operator-(Duration o) const {
    return Duration(micros_ - o.micros_);
  }

 private:
  int64_t micros_;
};

// Writes toString().
OXBOW_EXPORT std::ostream& operator<<(std::ostream& out, Duration duration);
// Reads one white-space delimited word and parses it; sets failbit (and
// leaves the value unchanged) when the word is no duration.
OXBOW_EXPORT std::istream& operator>>(std::istream& in, Duration& duration);

class OXBOW_EXPORT Time {
 public:
  constexpr Time() : micros_(0) {}
  constexpr explicit Time(int64_t microsSinceEpoch)
      : micros_(microsSinceEpoch) {}

  // The wall clock now (CLOCK_REALTIME).
  static Time wallNow();

  constexpr int64_t microsSinceEpoch() const { return micros_; }
  // "2026-12-13T00:18:06.123456Z".
  std::string toString() const;
  // "Sunday, 13 December 2026, 00:18:06.123456 UTC".
  std::string toLongStr() const;

  constexpr Duration operator-(Time o) const {
    return Duration(micros_ - o.micros_);
  }
  constexpr Time operator+(Duration d) const {
    return Time(micros_ + d.micros());
  }
  constexpr bool operator==(Time o) const { return micros_ == o.micros_; }
  constexpr bool operator<(Time o) const { return micros_ < o.micros_; }

 private:
  int64_t micros_;
};

// Writes toString().
OXBOW_EXPORT std::ostream& operator<<(std::ostream& out, Time time);

}  // namespace oxbow

#endif  // PLATFORM_COMMON_DURATION_H_
