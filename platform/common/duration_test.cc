/*
 * Checks Duration::parse, Duration::toString and its stream operators, and Time's two calendar
 * texts against tables of expected values. Each table row runs through one loop under
 * SCOPED_TRACE, so a failure names its text. Parse tests start from a sentinel value to show
 * whether the output was written. Print tests also read the text back, proving that toString()
 * output round-trips through parse.
 */
#include "platform/common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "platform/common/strings.h"

namespace oxbow {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationParseTest, AcceptsGoodTexts) {
  struct Case {
    const char* text;
    int64_t micros;
  } cases[] = {
      {"250ms", 250000},
      {"30s", 30000000},
      {"1.5s", 1500000},
      {"2m", 120000000},
      {"24h", 86400000000},
      {"7us", 7},
      {"30", 30000000},  // a bare number means seconds
      {"1.25", 1250000},
      {"0", 0},
      {"-0s", 0},
      {"-1.5s", -1500000},
      {"0.000001s", 1},
      {"1.50000000s", 1500000},  // extra zeros add no precision
      {"0.5ms", 500},
      {"0.001ms", 1},
      {"0.5m", 30000000},
      {"0.0000005h", 1800},
      {"007s", 7000000},
      {"4294967295s", 4294967295000000},
      {"9223372036854775807us", kMax},
      {"-9223372036854775808us", kMin},
      {"9223372036854.775807s", kMax},
      {"-9223372036854.775808", kMin},
      {"2562047788h", 2562047788LL * 3600 * 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Any value other than the row's own works as a start; the row must then overwrite it.
    Duration d(-42);
    ASSERT_TRUE(Duration::parse(c.text, &d));
    EXPECT_EQ(c.micros, d.micros());
  }
}

// Edge rows trace as follows: "2562047788h" is 9223372036800000000 micros, just under kMax, while
// "2562047789h" is 9223372040400000000 and is rejected. "0.0000005h" is accepted as 5 * 3600000000
// / 10^7 = 1800, but "0.5us" leaves a remainder.
TEST(DurationParseTest, RejectsBadTextsAndKeepsTheValue) {
  const char* cases[] = {
      "",
      "s",
      "-",
      "-s",
      "1.",  // a point needs digits on both sides
      ".5s",
      "1.s",
      "1e3",
      "+1s",
      "1 s",
      " 1s",
      "1s ",
      "1.5.2s",
      "1sec",
      "1S",
      "1ns",
      "1d",
      "--1s",
      "0x10s",
      "0.5us",  // finer than a microsecond
      "1.0000001s",
      "0.0000000000000000000001s",
      "9223372036854775808us",  // one past INT64_MAX
      "-9223372036854775809us",
      "9223372036854.775808s",
      "2562047789h",
      "99999999999999999999999999999999s",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Every rejected text must leave the sentinel -42 untouched, because parse writes *out only on
    // success.
    Duration d(-42);
    EXPECT_FALSE(Duration::parse(text, &d));
    EXPECT_EQ(-42, d.micros());
  }
  // A NUL inside the text is not the end of it.
  Duration d(-42);
  // The four-byte string leaves "s\0x" as the unit text, which matches no unit.
  EXPECT_FALSE(Duration::parse(std::string("1s\0x", 4), &d));
  EXPECT_EQ(-42, d.micros());
}

TEST(DurationTextTest, PrintsSecondsAndReadsBackTheSameValue) {
  struct Case {
    int64_t micros;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {30000000, "30s"},
      {1500000, "1.5s"},
      {123, "0.000123s"},
      {100000, "0.1s"},
      {10010000, "10.01s"},
      {1000001, "1.000001s"},
      {-100, "-0.0001s"},
      {1, "0.000001s"},
      {-1, "-0.000001s"},
      {-1500000, "-1.5s"},
      {-2000000, "-2s"},
      {120000000, "120s"},
      {4294967295000000, "4294967295s"},
      {kMax, "9223372036854.775807s"},
      {kMin, "-9223372036854.775808s"},
      {kMin + 1, "-9223372036854.775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Duration d(c.micros);
    EXPECT_EQ(c.text, d.toString());
    // Both paths must give the same text, since operator<< writes toString().
    EXPECT_EQ(c.text, toStringUsingStreamOperator(d));
    Duration back(42);
    ASSERT_TRUE(fromStringUsingStreamOperator(c.text, &back));
    EXPECT_EQ(d, back);
  }
}

TEST(DurationStreamTest, ReadsOneWord) {
  Duration d;
  // Leading and trailing white space is skipped around the one word, while a second word makes the
  // read fail.
  EXPECT_TRUE(fromStringUsingStreamOperator("  1.5s \t\n", &d));
  EXPECT_EQ(Duration::milliseconds(1500), d);
  EXPECT_FALSE(fromStringUsingStreamOperator("1.5s x", &d));
  EXPECT_FALSE(fromStringUsingStreamOperator("", &d));

  // On a bad word the stream fails and the value stays.
  std::istringstream in("2s 1x 3s");
  // b starts at 9s so the failed read of "1x" can be shown not to touch it.
  Duration a, b(Duration::seconds(9));
  in >> a;
  EXPECT_TRUE(in);
  EXPECT_EQ(Duration::seconds(2), a);
  in >> b;
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(Duration::seconds(9), b);
}

// The rows cover the epoch, a leap day, an instant one microsecond before 1970, a date after
// February in 1900, year 1, and year 9999.
TEST(TimeTextTest, PrintsUtcInstants) {
  struct Case {
    int64_t micros;
    const char* iso;
    const char* longText;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z",
       "Thursday, 1 January 1970, 00:00:00.000000 UTC"},
      {1797121086123456, "2026-12-13T00:18:06.123456Z",
       "Sunday, 13 December 2026, 00:18:06.123456 UTC"},
      {951868799500000, "2000-02-29T23:59:59.500000Z",
       "Tuesday, 29 February 2000, 23:59:59.500000 UTC"},
      {-1, "1969-12-31T23:59:59.999999Z",
       "Wednesday, 31 December 1969, 23:59:59.999999 UTC"},
      {-2203847999999999, "1900-03-01T12:00:00.000001Z",
       "Thursday, 1 March 1900, 12:00:00.000001 UTC"},
      {-62135596800000000, "0001-01-01T00:00:00.000000Z",
       "Monday, 1 January 1, 00:00:00.000000 UTC"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z",
       "Friday, 31 December 9999, 23:59:59.999999 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    Time t(c.micros);
    EXPECT_EQ(c.iso, t.toString());
    EXPECT_EQ(c.iso, toStringUsingStreamOperator(t));
    EXPECT_EQ(c.longText, t.toLongStr());
  }
}

// Only non-empty output is checked; the calendar values at these extremes are not pinned down.
TEST(TimeTextTest, ExtremeInstantsPrint) {
  // Far outside the calendar's usual range, but no crash and no overflow.
  EXPECT_FALSE(Time(kMax).toString().empty());
  EXPECT_FALSE(Time(kMin).toLongStr().empty());
}

TEST(TimeTest, WallNowAndDifferences) {
  Time before = Time::wallNow();
  Time after = Time::wallNow();
  // Two successive reads of CLOCK_REALTIME are expected not to go backwards here.
  EXPECT_GE((after - before).micros(), 0);
  // Later than 2020-01-01 and not absurdly far ahead.
  EXPECT_GT(before.microsSinceEpoch(), 1577836800LL * 1000000);
  EXPECT_EQ(Time(10) + Duration(5), Time(15));
  EXPECT_EQ(Duration(-5), Time(10) - Time(15));
}

}  // namespace
}  // namespace oxbow
