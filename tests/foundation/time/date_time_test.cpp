#include "foundation/time/date_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/time/clock.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

constexpr double kOneMs = 1.0 / 86400000.0;
constexpr double kHour = 1.0 / 24.0;

TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDateTime(y, mo, d, h, mi, s, 0);
}

// ---------------------------------------------------------------------------
// Calendar

TEST(DateTimeCalendar, KnownDayNumbers) {
  struct Row {
    int y, m, d;
    double value;
  } rows[] = {{1899, 12, 30, 0},       {1900, 1, 1, 2},      {1970, 1, 1, 25569},
              {2000, 2, 29, 36585},    {2002, 12, 3, 37593}, {1, 1, 1, -693593},
              {9999, 12, 31, 2958465}, {1899, 12, 29, -1},   {1600, 3, 1, -109511}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.m) + "-" + std::to_string(r.d));
    TDateTime value = -12345;
    ASSERT_TRUE(TryEncodeDate(r.y, r.m, r.d, value));
    EXPECT_EQ(value, r.value);
    const TDateTimeFields f = DecodeDateTime(r.value);
    EXPECT_EQ(f.Year, r.y);
    EXPECT_EQ(f.Month, r.m);
    EXPECT_EQ(f.Day, r.d);
  }
}

TEST(DateTimeCalendar, RejectsDatesAndTimesThatDoNotExist) {
  struct Row {
    int y, m, d, h, mi, s, ms;
  } rows[] = {{1900, 2, 29, 0, 0, 0, 0}, {2001, 2, 29, 0, 0, 0, 0}, {2002, 4, 31, 0, 0, 0, 0},
              {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0}, {2002, 13, 1, 0, 0, 0, 0},
              {2002, 0, 1, 0, 0, 0, 0},  {2002, 1, 0, 0, 0, 0, 0},  {2002, 1, 1, 24, 0, 0, 0},
              {2002, 1, 1, 0, 60, 0, 0}, {2002, 1, 1, 0, 0, 60, 0}, {2002, 1, 1, 0, 0, 0, 1000},
              {2002, 1, 1, -1, 0, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.m) + "-" + std::to_string(r.d) + " " +
                 std::to_string(r.h) + ":" + std::to_string(r.mi) + ":" + std::to_string(r.s) +
                 "." + std::to_string(r.ms));
    TDateTime value = 42;
    EXPECT_FALSE(TryEncodeDateTime(r.y, r.m, r.d, r.h, r.mi, r.s, r.ms, value));
    EXPECT_EQ(value, 42);
    EXPECT_THROW(EncodeDateTime(r.y, r.m, r.d, r.h, r.mi, r.s, r.ms), EConvertError);
  }
  EXPECT_TRUE(IsValidDate(2000, 2, 29));
}

// Walks every day of years 1 to 9999: each decodes to the day after the
// previous one and encodes back to itself, and the weekdays cycle.
TEST(DateTimeCalendar, EveryDayRoundTripsAndFollowsThePreviousOne) {
  TDateTimeFields prev = DecodeDateTime(kMinDateTime);
  ASSERT_EQ(prev.Year, 1);
  ASSERT_EQ(prev.DayOfWeek, 2);  // 1 January 0001 (proleptic) was a Monday
  for (double day = kMinDateTime + 1; day < kMaxDateTime; day += 1) {
    TDateTimeFields f;
    ASSERT_TRUE(TryDecodeDateTime(day, f)) << day;
    const bool nextInMonth = f.Year == prev.Year && f.Month == prev.Month && f.Day == prev.Day + 1;
    const bool nextMonth = f.Day == 1 && prev.Day == DaysInMonth(prev.Year, prev.Month) &&
                           ((f.Year == prev.Year && f.Month == prev.Month + 1) ||
                            (f.Year == prev.Year + 1 && f.Month == 1 && prev.Month == 12));
    ASSERT_TRUE(nextInMonth || nextMonth) << day;
    ASSERT_EQ(f.DayOfWeek, prev.DayOfWeek % 7 + 1) << day;
    TDateTime back = 0;
    ASSERT_TRUE(TryEncodeDate(f.Year, f.Month, f.Day, back));
    ASSERT_EQ(back, day);
    prev = f;
  }
  EXPECT_EQ(prev.Year, 9999);
  EXPECT_EQ(prev.Month, 12);
  EXPECT_EQ(prev.Day, 31);
}

TEST(DateTimeCalendar, DecodeRoundsToTheMillisecond) {
  struct Row {
    TDateTime value;
    int y, m, d, h, mi, s, ms;
  } rows[] = {
      // 10:15:00 stored a hair early must not read as 10:14:59.
      {Dt(2002, 12, 3, 10, 15, 0) - kOneMs / 10, 2002, 12, 3, 10, 15, 0, 0},
      {Dt(2002, 12, 3, 10, 15, 0) + kOneMs * 0.4, 2002, 12, 3, 10, 15, 0, 0},
      {Dt(2002, 12, 3, 10, 15, 0) + kOneMs * 0.6, 2002, 12, 3, 10, 15, 0, 1},
      // A hair before midnight rounds into the next day.
      {Dt(2002, 12, 4) - kOneMs / 10, 2002, 12, 4, 0, 0, 0, 0},
      {Dt(2002, 12, 31, 23, 59, 59) + 999 * kOneMs, 2002, 12, 31, 23, 59, 59, 999},
      // Before 30 Dec 1899 the fraction still counts forward from midnight.
      {-1.25, 1899, 12, 29, 6, 0, 0, 0},
      {-2.75, 1899, 12, 28, 18, 0, 0, 0},
      {-1.9999999999, 1899, 12, 30, 0, 0, 0, 0},
      {0.5, 1899, 12, 30, 12, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    const TDateTimeFields f = DecodeDateTime(r.value);
    EXPECT_EQ(f.Year, r.y);
    EXPECT_EQ(f.Month, r.m);
    EXPECT_EQ(f.Day, r.d);
    EXPECT_EQ(f.Hour, r.h);
    EXPECT_EQ(f.Minute, r.mi);
    EXPECT_EQ(f.Second, r.s);
    EXPECT_EQ(f.Millisecond, r.ms);
  }
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
}

TEST(DateTimeCalendar, ValuesOutsideTheRangeAreRefusedNotGarbled) {
  for (double bad : {std::nan(""), double(INFINITY), double(-INFINITY), kMaxDateTime,
                     kMinDateTime - 1.0, 1e300, -1e300, kMaxDateTime - kOneMs / 10}) {
    SCOPED_TRACE(bad);
    TDateTimeFields f;
    EXPECT_FALSE(TryDecodeDateTime(bad, f));
    EXPECT_THROW(DecodeDateTime(bad), EConvertError);
    EXPECT_EQ(DayOfWeek(bad), 0);
    EXPECT_EQ(FormatDateTime("yyyy", bad), "");
    EXPECT_EQ(DateTimeToRfc822(0, bad), "");
    EXPECT_EQ(DateTimeToFileDateText(bad), "0");
  }
}

TEST(DateTimeCalendar, UnixSecondsAgreeWithTheCLibrary) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> seconds(-5000000000LL, 9000000000LL);
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t t = seconds(random);
    SCOPED_TRACE(t);
    const time_t tt = static_cast<time_t>(t);
    tm utc{};
    ASSERT_NE(gmtime_r(&tt, &utc), nullptr);
    const TDateTime value = UnixToDateTime(t);
    const TDateTimeFields f = DecodeDateTime(value);
    EXPECT_EQ(f.Year, utc.tm_year + 1900);
    EXPECT_EQ(f.Month, utc.tm_mon + 1);
    EXPECT_EQ(f.Day, utc.tm_mday);
    EXPECT_EQ(f.Hour, utc.tm_hour);
    EXPECT_EQ(f.Minute, utc.tm_min);
    EXPECT_EQ(f.Second, utc.tm_sec);
    EXPECT_EQ(f.DayOfWeek, utc.tm_wday + 1);
    EXPECT_EQ(DateTimeToUnix(value), t);
  }
}

TEST(DateTimeFormat, Tokens) {
  const TDateTime value = EncodeDateTime(2003, 1, 5, 7, 8, 9, 45);
  struct Row {
    const char* format;
    const char* expected;
  } rows[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2003-01-05 07:08:09.045"},
      {"yy/m/d h:n:s z", "03/1/5 7:8:9 45"},
      {"ddd dddd mmm mmmm", "Sun Sunday Jan January"},
      {"YYYY MM DD", "2003 01 05"},
      {"'mm' \"dd\" at hh", "mm dd at 07"},
      {"x-y", "x-03"},  // a lone y is the two-digit year
      {"'unclosed", "unclosed"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(FormatDateTime(r.format, value), r.expected);
  }
  EXPECT_EQ(ShortDateText(value), "01/5/2003");
  EXPECT_EQ(FormatDateTime("yyyy", Dt(995, 3, 1)), "0995");
}

// ---------------------------------------------------------------------------
// Writing mail dates

TEST(DateTimeRfc822, WritesTheZoneWithItsSign) {
  const TDateTime value = Dt(2002, 12, 3, 10, 15, 0);
  struct Row {
    TDateTime zone;
    const char* expected;
  } rows[] = {
      {kHour, "Tue, 3 Dec 2002 10:15:00 +0100"},
      {0, "Tue, 3 Dec 2002 10:15:00 +0000"},
      {-0.1 / 1440, "Tue, 3 Dec 2002 10:15:00 +0000"},  // less than a minute west: UTC
      {-kHour, "Tue, 3 Dec 2002 10:15:00 -0100"},
      {-3.5 * kHour, "Tue, 3 Dec 2002 10:15:00 -0330"},
      {5.75 * kHour, "Tue, 3 Dec 2002 10:15:00 +0545"},
      {14 * kHour, "Tue, 3 Dec 2002 10:15:00 +1400"},
      {-12 * kHour, "Tue, 3 Dec 2002 10:15:00 -1200"},
      // Nonsense zones still give four digits.
      {200 * kHour, "Tue, 3 Dec 2002 10:15:00 +9959"},
      // "-0000" is the unknown zone.
      {std::nan(""), "Tue, 3 Dec 2002 10:15:00 -0000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(DateTimeToRfc822(r.zone, value), r.expected);
  }
  // A value a hair below the second is written as that second.
  EXPECT_EQ(DateTimeToRfc822(kHour, value - kOneMs / 100), "Tue, 3 Dec 2002 10:15:00 +0100");
  EXPECT_EQ(DateTimeToRfc822(kHour, Dt(2002, 12, 13, 9, 5, 7)), "Fri, 13 Dec 2002 09:05:07 +0100");
}

// ---------------------------------------------------------------------------
// Reading mail dates

struct ParseRow {
  const char* text;
  std::uint16_t flags;
  TDateTime dt;    // expected date-time; kKeep when it must be left alone
  TDateTime zone;  // expected zone; kKeep when it must be left alone
};
constexpr TDateTime kKeep = -99999;

void CheckParse(const ParseRow& r) {
  SCOPED_TRACE(std::string("\"") + r.text + "\"");
  TDateTime dt = kKeep;
  TDateTime zone = kKeep;
  const std::uint16_t flags = ParseDateTime(r.text, dt, zone);
  EXPECT_EQ(flags, r.flags) << std::hex << "got 0x" << flags << " want 0x" << r.flags;
  EXPECT_NEAR(dt, r.dt, kOneMs / 2);
  EXPECT_NEAR(zone, r.zone, kOneMs / 2);
}

class DateTimeParse : public ::testing::Test {
 protected:
  // Two-digit years pivot on the current year: read them in 2026.
  ScopedClockForTests FClock{EncodeDateTime(2026, 6, 1, 12, 0, 0, 0)};
};

TEST_F(DateTimeParse, RegularFormsAndTheirFlags) {
  const TDateTime t = Dt(2002, 12, 3, 10, 15, 0);
  const ParseRow rows[] = {
      {"Tue, 3 Dec 2002 10:15:00 +0100", 0x0008, t, kHour},
      {"3 Dec 2002 10:15:00 GMT", 0x0211, t, 0},
      {"Tue 3 Dec 2002 10:15:00 +0100", 0x0189, t, kHour},  // "Tu" is no weekday
      {"Mon, 3 Dec 2002 10:15:00 +0100", 0x0109, t, kHour},
      {"Tue, 3 Dec 2002 10:15:00", 0x0021, t, kKeep},
      {"Tue, 03 Dec 2002 10:15 +0100", 0x0008, Dt(2002, 12, 3, 10, 15), kHour},
      {"Tue, 3 Dec 2002 1:05:09 +0100", 0x0008, Dt(2002, 12, 3, 1, 5, 9), kHour},
      {"  tue,   3 dEC 2002   10: 15: 00   -0500  ", 0x0008, t, -5 * kHour},
      {"Tue,\t3\tDec\t2002\t10:15:00\t+0100", 0x0008, t, kHour},
      // No blank after the comma (RFC 5322 allows it; real mail has it).
      {"Tue,3 Dec 2002 10:15:00 +0100", 0x0008, t, kHour},
      {"Wed,29 May 2002 17:51:47 +0800", 0x0008, Dt(2002, 5, 29, 17, 51, 47), 8 * kHour},
      {"Mon,3 Dec 2002 10:15:00 +0100", 0x0109, t, kHour},
      {"Tue, 3 Dec 2002 10:15:00 0100", 0x0008, t, kHour},
      {"Tue, 3 Dec 2002 10:15:00 -0330", 0x0008, t, -3.5 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 +0545", 0x0008, t, 5.75 * kHour},
      {"Mon, 31 Dec 2029 23:59:60 +0000", 0x0008, Dt(2029, 12, 31, 23, 59, 59), 0},
      {"Tue, 3 Dec 2002 10:15:00 +0100 (CET)", 0x0008, t, kHour},
      {"Tue, 3 Dec 2002 10:15:00 -0800 (Pacific (Standard\\) Time)", 0x0008, t, -8 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 GMT (no (closing", 0x0010, t, 0},
      {"Tue, 3 Dec 2002 10:15:00 (GMT)", 0x0021, t, kKeep},
  };
  for (const ParseRow& r : rows) CheckParse(r);
}

TEST_F(DateTimeParse, Years) {
  const ParseRow rows[] = {
      {"Tue, 3 Dec 02 10:15:00 +0100", 0x2008, Dt(2002, 12, 3, 10, 15), kHour},
      {"Fri, 3 Dec 99 10:15:00 +0100", 0x2008, Dt(1999, 12, 3, 10, 15), kHour},
      {"Thu, 3 Dec 26 10:15:00 +0100", 0x2008, Dt(2026, 12, 3, 10, 15), kHour},
      {"Sat, 3 Dec 27 10:15:00 +0100", 0x2008, Dt(1927, 12, 3, 10, 15), kHour},
      {"Tue, 3 Dec 102 10:15:00 +0100", 0x2008, Dt(2002, 12, 3, 10, 15), kHour},
      {"Mon, 3 Dec 000 10:15:00 +0100", 0x2008, Dt(1900, 12, 3, 10, 15), kHour},
      {"Thu, 3 Dec 0995 10:15:00 +0100", 0x0008, Dt(995, 12, 3, 10, 15), kHour},
      // A one-digit year is no year: the date stays unread.
      {"Tue, 3 Dec 5 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, 3 Dec 2a 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, 3 Dec 10000 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, 3 Dec 0000 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, 3 Dec -2002 10:15:00 +0100", 0x1009, kKeep, kHour},
  };
  for (const ParseRow& r : rows) CheckParse(r);
}

TEST_F(DateTimeParse, PivotFollowsTheClock) {
  SetClockForTests(Dt(2080, 1, 1));
  TDateTime dt = 0;
  TDateTime zone = 0;
  EXPECT_EQ(ParseDateTime("Sun, 3 Dec 79 10:15:00 +0100", dt, zone), 0x2008);
  EXPECT_EQ(DecodeDateTime(dt).Year, 2079);
}

TEST_F(DateTimeParse, Zones) {
  const TDateTime t = Dt(2002, 12, 3, 10, 15, 0);
  const ParseRow rows[] = {
      {"Tue, 3 Dec 2002 10:15:00 Z", 0x0004, t, 0},
      {"Tue, 3 Dec 2002 10:15:00 z", 0x0004, t, 0},
      {"Tue, 3 Dec 2002 10:15:00 A", 0x0004, t, -kHour},
      {"Tue, 3 Dec 2002 10:15:00 I", 0x0004, t, -9 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 K", 0x0004, t, -10 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 m", 0x0004, t, -12 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 N", 0x0004, t, kHour},
      {"Tue, 3 Dec 2002 10:15:00 Y", 0x0004, t, 12 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 J", 0x0045, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 5", 0x0045, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 UT", 0x0010, t, 0},
      {"Tue, 3 Dec 2002 10:15:00 pdt", 0x0010, t, -7 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 EST", 0x0010, t, -5 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 NST", 0x0010, t, -3.5 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 ACDT", 0x0010, t, 10.5 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 BST", 0x0010, t, -3 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 NZD", 0x0010, t, -kHour},
      {"Tue, 3 Dec 2002 10:15:00 JT", 0x0010, t, 7.5 * kHour},
      {"Tue, 3 Dec 2002 10:15:00 WAT", 0x0010, t, kHour},
      {"Tue, 3 Dec 2002 10:15:00 XYZ", 0x0051, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 +01:00", 0x0051, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 +0100 garbage", 0x0051, t, kKeep},
      // Numbers that are not four digits, or minutes past 59, are no zone.
      {"Tue, 3 Dec 2002 10:15:00 +0175", 0x0049, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 +1", 0x0049, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 +100", 0x0049, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 +01000", 0x0049, t, kKeep},
      {"Tue, 3 Dec 2002 10:15:00 -99999999999", 0x0051, t, kKeep},
  };
  for (const ParseRow& r : rows) CheckParse(r);
}

TEST_F(DateTimeParse, BrokenDatesLeaveTheFallbackAlone) {
  const TDateTime d = Dt(2002, 12, 3);
  const ParseRow rows[] = {
      {"", 0x0003, kKeep, kKeep},
      {" \t\r\n", 0x0003, kKeep, kKeep},
      {"Tue,", 0x1821, kKeep, kKeep},
      {"3", 0x1A21, kKeep, kKeep},
      {"x", 0x1821, kKeep, kKeep},
      {",", 0x1821, kKeep, kKeep},
      {"Tue, 3 Foo 2002 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, 31 Feb 2002 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, 0 Dec 2002 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, 3 December 2002 10:15:00 +0100", 0x1009, kKeep, kHour},
      {"Tue, Dec 3 2002 10:15:00 +0100", 0x1009, kKeep, kHour},
      // The time of a date that was not read is not added to the fallback.
      {"Tue, 3 Foo 2002 10:15:00", 0x1021, kKeep, kKeep},
      {"Tue, 3 Foo 2002 25:15:00 +0100", 0x1809, kKeep, kHour},
      // A readable date with an unreadable time keeps the date alone.
      {"Tue, 3 Dec 2002 25:15:00 +0100", 0x0809, d, kHour},
      {"Tue, 3 Dec 2002 10:60 +0100", 0x0809, d, kHour},
      {"Tue, 3 Dec 2002 10 +0100", 0x0809, d, kHour},
      {"Tue, 3 Dec 2002 10:15:00:00 +0100", 0x0809, d, kHour},
      {"Tue, 3 Dec 2002 10:15:00.123 +0100", 0x0809, d, kHour},
      {"Tue, 3 Dec 2002 10.15.00 +0100", 0x0809, d, kHour},
      {"Tue, 3 Dec 2002 100:15:00 +0100", 0x0809, d, kHour},
      {"Tue, 3 Dec 2002", 0x0821, d, kKeep},
      {"Tuesday, 3 Dec 2002 10:15:00 +0100", 0x0189, Dt(2002, 12, 3, 10, 15), kHour},
      {"D\xEF"
       "e, 3 Dec 2002 10:15:00 +0100",
       0x0189, Dt(2002, 12, 3, 10, 15), kHour},
      {"Tue, 3 D\xE9"
       "c 2002 10:15:00 +0100",
       0x1009, kKeep, kHour},
      {"2002-12-03T10:15:00Z", 0x18A1, kKeep, kKeep},
  };
  for (const ParseRow& r : rows) CheckParse(r);
}

TEST_F(DateTimeParse, SurvivesHugeAndBinaryTexts) {
  TDateTime dt = kKeep;
  TDateTime zone = kKeep;
  const std::string blanks(4 << 20, ' ');
  EXPECT_EQ(ParseDateTime(blanks, dt, zone), 0x0003);
  EXPECT_EQ(ParseDateTime(std::string(4 << 20, 'a'), dt, zone), 0x18A1);
  // Too big for a number: a (bad) weekday, not a day.
  EXPECT_EQ(ParseDateTime(std::string(4 << 20, '9'), dt, zone), 0x18A1);
  EXPECT_EQ(ParseDateTime("9 " + std::string(4 << 20, '9'), dt, zone), 0x1A21);
  EXPECT_EQ(ParseDateTime(std::string(1 << 20, '('), dt, zone) & 0x1000, 0x1000);
  EXPECT_EQ(dt, kKeep);
  const std::string padded =
      blanks + "Tue," + blanks + "3 Dec 2002" + blanks + "10:15:00" + blanks + "+0100" + blanks;
  EXPECT_EQ(ParseDateTime(padded, dt, zone), 0x0008);
  EXPECT_NEAR(dt, Dt(2002, 12, 3, 10, 15), kOneMs / 2);
  const std::string longZone = "Tue, 3 Dec 2002 10:15:00 +0100 (" + std::string(1 << 20, ')') + ")";
  EXPECT_EQ(ParseDateTime(longZone, dt, zone), 0x0051);

  std::mt19937 random(11);
  for (int i = 0; i < 2000; ++i) {
    std::string text(random() % 64, '\0');
    for (char& c : text) c = static_cast<char>(random());
    if (i % 2 == 0) text = "Tue, 3 Dec 2002 " + text;
    TDateTime d = kKeep;
    TDateTime z = kKeep;
    const std::uint16_t flags = ParseDateTime(text, d, z);
    // Whatever is read, a date that reads is a real date.
    if ((flags & 0x1000) == 0) {
      EXPECT_TRUE(std::isfinite(d) && d > kMinDateTime);
    }
  }
}

// Writes random date-times in random zones and reads them back.
TEST_F(DateTimeParse, ReadsBackWhatItWrites) {
  std::mt19937_64 random(2026);
  std::uniform_int_distribution<std::int64_t> second(0, 400LL * 365 * 86400);
  std::uniform_int_distribution<int> quarter(-12 * 4, 14 * 4);
  const TDateTime start = Dt(1800, 1, 1);
  for (int i = 0; i < 5000; ++i) {
    const TDateTime value = start + static_cast<double>(second(random)) / 86400.0;
    const TDateTime zone = quarter(random) * 0.25 * kHour;
    const std::string text = DateTimeToRfc822(zone, value);
    SCOPED_TRACE(text);
    TDateTime dt = kKeep;
    TDateTime readZone = kKeep;
    ASSERT_EQ(ParseDateTime(text, dt, readZone), 0x0008);
    ASSERT_NEAR(dt, value, kOneMs / 2);
    ASSERT_NEAR(readZone, zone, kOneMs / 2);
  }
}

// Compares with Python's email.utils on real Date header forms: the date
// and time fields and the zone offset, wherever both read the form the same
// way.
TEST_F(DateTimeParse, AgreesWithPythonOnRealDateHeaders) {
  const std::string input = test::ReadFileBytes(test::DataPath("date_values.txt"));
  ASSERT_FALSE(input.empty());
  std::vector<std::string> lines;
  {
    std::istringstream in(input);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // One line out for each line in: "-" when Python cannot read it, else the
  // six fields and the zone in seconds or "None" for a zone it does not know.
  const char* script = R"(
import sys
from email._parseaddr import _parsedate_tz
for line in sys.stdin.buffer.read().decode('latin-1').split('\n')[:-1]:
    r = _parsedate_tz(line)
    if r is None:
        print('-')
    else:
        print(' '.join(str(x) for x in r[:6]), 'None' if r[9] is None else r[9])
)";
  const test::CommandResult py = test::RunPython(script, input);
  ASSERT_EQ(py.ExitCode, 0);
  std::vector<std::string> answers;
  {
    std::istringstream in(py.Output);
    for (std::string line; std::getline(in, line);) answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), lines.size());

  // Forms the two read differently on purpose, and why.
  const std::map<std::string, std::string> differences = {
      {"Sat, 1 Jan 2000 00:00:00 -0000", "-0000 is an unknown zone to Python, UTC to us"},
      {"Mon, 13 Feb 2006 17:41:27 CET", "Python knows only the US zone names"},
      {"Mon, 13 Feb 2006 17:41:27 JST", "Python knows only the US zone names"},
      {"Mon, 13 Feb 2006 17:41:27 BST", "Python knows only the US zone names"},
      {"Sat, 3 Dec 50 10:15:00 +0100", "Python pivots two-digit years at 69, we at this year"},
      {"Tue, 3 Dec 102 10:15:00 +0100", "Python keeps three-digit years, we add 1900"},
      {"Tue, 3 Dec 5 10:15:00 +0100", "Python makes 2005 of a one-digit year, we refuse it"},
      {"Tue, 3 Dec 2002 10: 15: 00 +0100", "we also read a time with blanks after the colons"},
      {"Tue, 3 December 2002 10:15:00 +0100", "Python reads full month names"},
      {"Tue, Dec 3 2002 10:15:00 +0100", "Python swaps month and day"},
      {"Tue Dec  3 10:15:00 2002", "Python reads the asctime() form"},
      {"Tue, 3 Dec 2002 10.15.00 +0100", "Python reads dots between the time fields"},
      {"Tue, 3 Dec 2002 10:15:00 +0175", "Python takes 75 minutes, we refuse the zone"},
      {"Tue, 3 Dec 2002 25:15:00 +0100", "Python does not check field ranges"},
      {"Tue, 31 Feb 2002 10:15:00 +0100", "Python does not check field ranges"},
      {"Mon, 31 Dec 2029 23:59:60 +0000", "Python keeps a leap second, we read it as :59"},
      {"Tue, 3 Dec 2002 10:15:00 +0100 garbage",
       "Python ignores words after the zone, we only comments"},
  };

  std::set<std::string> seenDifferences;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE("\"" + line + "\" python: " + answers[i]);
    TDateTime dt = kKeep;
    TDateTime zone = kKeep;
    const std::uint16_t flags = ParseDateTime(line, dt, zone);
    std::string ours = "-";
    if ((flags & 0x1800) == 0) {
      const TDateTimeFields f = DecodeDateTime(dt);
      std::ostringstream out;
      out << f.Year << ' ' << f.Month << ' ' << f.Day << ' ' << f.Hour << ' ' << f.Minute << ' '
          << f.Second << ' ';
      if (flags & 0x0060) {
        out << "None";
      } else {
        out << std::lround(zone * 86400);
      }
      ours = out.str();
    }
    const auto known = differences.find(line);
    if (known == differences.end()) {
      EXPECT_EQ(ours, answers[i]);
    } else {
      // Keep the list honest: a listed form must still differ.
      EXPECT_NE(ours, answers[i]) << "listed as different: " << known->second;
      seenDifferences.insert(line);
    }
  }
  EXPECT_EQ(seenDifferences.size(), differences.size()) << "a listed form is missing from the file";
}

TEST_F(DateTimeParse, LastDatePart) {
  struct Row {
    const char* text;
    const char* expected;
  } rows[] = {
      {"from a by b; Tue, 3 Dec 2002 10:15:00 +0100", "Tue, 3 Dec 2002 10:15:00 +0100"},
      {"from a by b;Tue, 3 Dec 2002 10:15:00 +0100  ", "Tue, 3 Dec 2002 10:15:00 +0100"},
      {"by x; Tue, 3 Dec 2002 10:15:00 +0100; (envelope-from y)", "Tue, 3 Dec 2002 10:15:00 +0100"},
      // Without a weekday no piece is regular: the last piece, untrimmed.
      {"from a by b; 3 Dec 2002 10:15:00 +0100", " 3 Dec 2002 10:15:00 +0100"},
      {"from a by b", "from a by b"},
      {"x;", ""},
      {";", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(LastDatePart(r.text), r.expected);
  }
  std::string many(1 << 20, ';');
  EXPECT_EQ(LastDatePart(many), "");
  EXPECT_EQ(LastDatePart("a; Tue, 3 Dec 2002 10:15:00 +0100" + many),
            "Tue, 3 Dec 2002 10:15:00 +0100");
}

TEST(DateTimeIso, ReadsOnlyWholeNumbers) {
  struct Row {
    const char* text;
    bool ok;
    TDateTime expected;
  } rows[] = {
      {"2003-01-05T10:15:00", true, Dt(2003, 1, 5, 10, 15, 0)},
      {"2003-1-5T1:2:3", true, Dt(2003, 1, 5, 1, 2, 3)},
      {"2003-01-05T10:15:00.000", false, 0},
      {"2003-01-05T10:15:00Z", false, 0},
      {"2003-01-05T10:15", false, 0},
      {"2003-01-05", false, 0},
      {"2003-02-30T10:15:00", false, 0},
      {"2003-01-05T24:00:00", false, 0},
      {"2003-01-05 10:15:00", false, 0},
      {"+2003-01-05T10:15:00", false, 0},
      {"2003-01-05T10:15:00T", false, 0},
      {"2003-01-05-01T10:15:00", false, 0},
      {"99999999999-01-05T10:15:00", false, 0},
      {"T", false, 0},
      {"", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TDateTime value = kKeep;
    EXPECT_EQ(ParseIsoDateTime(r.text, value), r.ok);
    EXPECT_EQ(value, r.ok ? r.expected : kKeep);
  }
}

// ---------------------------------------------------------------------------
// File times and DOS file dates

TEST(DateTimeFileTime, ConvertsToLocalTimeByTheZone) {
  constexpr std::uint64_t k1970 = 116444736000000000ULL;
  {
    SetZoneForTests(0);
    EXPECT_EQ(FileTimeToDateTime(k1970), kUnixEpochDateTime);
    EXPECT_NEAR(FileTimeToDateTime(94353120000000000ULL), 0, kOneMs);
    EXPECT_NEAR(FileTimeToDateTime(k1970 + 864000000000ULL / 2), 25569.5, kOneMs);
    EXPECT_EQ(DecodeDateTime(FileTimeToDateTime(0)).Year, 1601);
    EXPECT_EQ(FileTimeToLocalDateTime(static_cast<std::uint32_t>(k1970),
                                      static_cast<std::uint32_t>(k1970 >> 32)),
              kUnixEpochDateTime);
    SetZoneForTests(2 * kHour);
    EXPECT_NEAR(FileTimeToDateTime(k1970), kUnixEpochDateTime + 2 * kHour, kOneMs);
    SetZoneForTests(-5 * kHour);
    EXPECT_NEAR(FileTimeToDateTime(k1970), kUnixEpochDateTime - 5 * kHour, kOneMs);
    ResetClock();
  }
  // With a real zone, the offset is the one in force at that moment.
  struct TzReset {
    ~TzReset() { tzset(); }
  } resetAfterwards;
  test::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  const std::uint64_t winter = k1970 + 10000000ULL * 1768478400ULL;  // 15 Jan 2026 12:00 UTC
  const std::uint64_t summer = k1970 + 10000000ULL * 1784116800ULL;  // 15 Jul 2026 12:00 UTC
  EXPECT_NEAR(FileTimeToDateTime(winter), Dt(2026, 1, 15, 13, 0, 0), kOneMs);
  EXPECT_NEAR(FileTimeToDateTime(summer), Dt(2026, 7, 15, 14, 0, 0), kOneMs);
  TDateTimeFields f;
  EXPECT_FALSE(TryDecodeDateTime(FileTimeToDateTime(UINT64_MAX), f));  // year 60056
}

TEST(DateTimeDosDate, ReadsAndWritesPackedDates) {
  struct Row {
    const char* text;
    TDateTime expected;
  } rows[] = {
      {"763580896", Dt(2002, 12, 3, 10, 15, 0)},
      {"+763580896", Dt(2002, 12, 3, 10, 15, 0)},
      {"2162688", Dt(1980, 1, 1)},
      {"-698286080", Dt(2087, 3, 1)},  // bit 31 set: a negative integer
      {"3596681216", Dt(2087, 3, 1)},  // the same value unsigned
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(FileDateTextToDateTime(r.text), r.expected);
  }
  EXPECT_EQ(DateTimeToFileDateText(Dt(2002, 12, 3, 10, 15, 0)), "763580896");
  EXPECT_EQ(DateTimeToFileDateText(Dt(2087, 3, 1)), "-698286080");
  EXPECT_EQ(DateTimeToFileDateText(Dt(2002, 12, 3, 10, 15, 1)), "763580896");  // 2 s steps
  EXPECT_EQ(DateTimeToFileDateText(Dt(1979, 12, 31, 23, 59, 59)), "0");
  EXPECT_EQ(DateTimeToFileDateText(Dt(2108, 1, 1)), "0");

  std::mt19937 random(5);
  for (int i = 0; i < 1000; ++i) {
    const TDateTime value = Dt(1980, 1, 1) + (random() % (128 * 365)) +
                            static_cast<double>(random() % 43200) * 2 / 86400.0;
    SCOPED_TRACE(FormatDateTime("yyyy-mm-dd hh:nn:ss", value));
    EXPECT_NEAR(FileDateTextToDateTime(DateTimeToFileDateText(value)), value, kOneMs / 2);
  }
}

TEST(DateTimeDosDate, RefusesWhatIsNotADosDate) {
  try {
    FileDateTextToDateTime("xyz");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'xyz' is not a valid integer value");
  }
  for (const char* bad : {"", " 1", "1 ", "-", "12a", "0x10", "4294967296", "-2147483649",
                          "99999999999999999999999", "0", "763580959", "765678048"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(FileDateTextToDateTime(bad), EConvertError);
  }
  // The standard error type catches it too.
  EXPECT_THROW(FileDateTextToDateTime(std::string(1 << 20, '7')), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Time of day as an integer, minutes

TEST(DateTimeTimeOfDay, ScalesTheFractionOfTheDay) {
  EXPECT_EQ(TimeOfDayToInt(Dt(2002, 12, 3)), 0);
  EXPECT_EQ(TimeOfDayToInt(Dt(2002, 12, 3) + 0.5), 1073741823);
  EXPECT_EQ(TimeOfDayToInt(-1.25), 536870911);  // 06:00 before 1900 too
  EXPECT_EQ(TimeOfDayToInt(std::nan("")), 0);
  EXPECT_EQ(TimeOfDayFromInt(0), 0);
  EXPECT_EQ(TimeOfDayFromInt(2147483647), 1.0);
  std::mt19937 random(3);
  for (int i = 0; i < 1000; ++i) {
    const double fraction = static_cast<double>(random()) / 4294967296.0;
    EXPECT_NEAR(TimeOfDayFromInt(TimeOfDayToInt(40000 + fraction)), fraction, 1e-9);
  }
}

TEST(DateTimeUnits, MinutesRoundHalvesToEven) {
  struct Row {
    std::int64_t ms, minutes;
  } rows[] = {{0, 0},       {29999, 0},
              {30000, 0},   {30001, 1},
              {89999, 1},   {90000, 2},
              {150000, 2},  {210000, 4},
              {-30000, 0},  {-30001, -1},
              {-90000, -2}, {-150000, -2},
              {600000, 10}, {INT64_MAX, INT64_MAX / 60000 + 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ms);
    EXPECT_EQ(MsToMinutes(r.ms), r.minutes);
  }
  EXPECT_EQ(MinutesToMs(7), 420000);
}

}  // namespace
}  // namespace halvorn
