/*
 * Pins down calendar arithmetic on wall times: how Date carries and limits its fields, how a Time
 * is shown in different zones, and how the builders derive new times from a reference. The zone
 * and the clock are state of the whole process, so each test sets its zone before it makes a time;
 * otherwise the expected texts would depend on the machine. The builders take the reference as an
 * argument, and one test moves the clock to prove that they do not read it.
 */
#include "platform/timex/time.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "support/zone_clock.h"

namespace platform::timex {
namespace {

using ::velmora::testing::ZoneAndClock;

// Fields outside their range are carried, not refused. Months count from 1, so month 0 of 2021 is
// December 2020 and month -12 is December 2019; day 0 is the last day of the month before. The
// leap rule shows in 29 February, which stands in 2000 but becomes 1 March in 1900.
TEST(Date, CarriesMonthFirstThenClockThenDay) {
  ZoneAndClock zone("Asia/Shanghai");
  struct Case {
    // In the cases, 86400 * 365 seconds is the whole length of 2021, so it lands on the next New
    // Year.
    int64_t y, mo, d, h, mi, s;
    const char* want;
  } cases[] = {
      {2021, 13, 1, 0, 0, 0, "2022-01-01 00:00:00"},
      {2021, 0, 1, 0, 0, 0, "2020-12-01 00:00:00"},
      {2021, -11, 1, 0, 0, 0, "2020-01-01 00:00:00"},
      {2021, -12, 1, 0, 0, 0, "2019-12-01 00:00:00"},
      {2021, 3, 0, 0, 0, 0, "2021-02-28 00:00:00"},
      {2020, 3, 0, 0, 0, 0, "2020-02-29 00:00:00"},
      {2021, 2, 31, 0, 0, 0, "2021-03-03 00:00:00"},
      {2021, 6, 16, -1, 0, 0, "2021-06-15 23:00:00"},
      {2021, 6, 16, 0, -1, 0, "2021-06-15 23:59:00"},
      {2021, 6, 16, 0, 0, -1, "2021-06-15 23:59:59"},
      {2021, 12, 31, 23, 59, 60, "2022-01-01 00:00:00"},
      {2021, 1, 1, 0, 0, 86400 * 365, "2022-01-01 00:00:00"},
      {2021, 1, 1, 48, 0, 0, "2021-01-03 00:00:00"},
      // The month carries before the day is counted: 31 of month 14 is 3 March of the next year.
      {2020, 14, 31, 0, 0, 0, "2021-03-03 00:00:00"},
      {2000, 2, 29, 0, 0, 0, "2000-02-29 00:00:00"},
      {1900, 2, 29, 0, 0, 0, "1900-03-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date(c.y, c.mo, c.d, c.h, c.mi, c.s).String(), c.want)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

// Results outside years 0000 to 9999 stop at the nearer end. The limit must come after all
// carrying: day 1 - 365 of January 10000 is 1 January 9999, which an early limit on the year would
// miss. With the largest year and the smallest day together the year wins, because as many years
// outweigh as many days.
TEST(Date, StaysWithinFourDigitYears) {
  ZoneAndClock zone("Asia/Shanghai");
  struct Case {
    int64_t y, mo, d, h, mi, s;
    const char* want;
  } cases[] = {
      {10000, 1, 1, 0, 0, 0, "9999-12-31 23:59:59"},
      {-1, 12, 31, 23, 59, 59, "0000-01-01 00:00:00"},
      {0, 1, 1, 0, 0, 0, "0000-01-01 00:00:00"},
      {9999, 12, 31, 23, 59, 59, "9999-12-31 23:59:59"},
      // Only the result is limited: a far year brought back by the day field is exact.
      {10000, 1, 1 - 365, 0, 0, 0, "9999-01-01 00:00:00"},
      {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, "9999-12-31 23:59:59"},
      {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, "0000-01-01 00:00:00"},
      {INT64_MAX, 1, INT64_MIN, 0, 0, 0, "9999-12-31 23:59:59"},
      {2021, 1, INT64_MIN, 0, 0, 0, "0000-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date(c.y, c.mo, c.d, c.h, c.mi, c.s).String(), c.want) << c.y << " " << c.d;
  }
  Time max = Date(9999, 12, 31, 23, 59, 59);
  // The limit holds for AddSeconds and for the constructor too, so neither wraps around on extreme
  // input.
  EXPECT_EQ(max.AddSeconds(1).String(), "9999-12-31 23:59:59");
  EXPECT_EQ(max.AddSeconds(INT64_MIN).String(), "0000-01-01 00:00:00");
  EXPECT_EQ(Time(INT64_MAX, 0, Location::Local()).String(), "9999-12-31 23:59:59");
}

TEST(Date, DaylightSavingGapAndOverlap) {
  ZoneAndClock zone("Europe/Berlin");
  // 28 March 2021: 02:00 CET jumps to 03:00 CEST. A time in the gap keeps its distance from the
  // start of the gap.
  Time gap = Date(2021, 3, 28, 2, 30, 0);
  EXPECT_EQ(gap.String(), "2021-03-28 03:30:00");
  // This is 01:30 UTC: 02:30 read with the winter offset of one hour, which the summer offset of
  // two hours then shows as 03:30.
  EXPECT_EQ(gap.Unix(), 1616895000);
  EXPECT_EQ(Date(2021, 3, 28, 2, 0, 0).String(), "2021-03-28 03:00:00");
  EXPECT_EQ(Date(2021, 3, 28, 1, 59, 59).String(), "2021-03-28 01:59:59");
  EXPECT_EQ(Date(2021, 3, 28, 3, 0, 0).String(), "2021-03-28 03:00:00");
  // 31 October 2021: 03:00 CEST goes back to 02:00 CET; 02:30 is the first, summer-time one.
  Time twice = Date(2021, 10, 31, 2, 30, 0);
  EXPECT_EQ(twice.String(), "2021-10-31 02:30:00");
  // This is 00:30 UTC, which is 02:30 at the summer offset. The winter 02:30 comes one hour later.
  EXPECT_EQ(twice.Unix(), 1635640200);
  EXPECT_EQ(twice.Fields().offset, 7200);
  // An hour of elapsed time gives the same text again, so only the offset tells the two apart.
  EXPECT_EQ(twice.AddSeconds(3600).String(), "2021-10-31 02:30:00");
  EXPECT_EQ(twice.AddSeconds(3600).Fields().offset, 3600);
  EXPECT_EQ(Date(2021, 10, 31, 3, 0, 0).Fields().offset, 3600);
  // Midnight around both changes is unaffected.
  EXPECT_EQ(Date(2021, 3, 27, 24, 0, 0).String(), "2021-03-28 00:00:00");
  // This day lasts 25 hours, so 24 elapsed hours from its start would end at 23:00. Hour 24 has to
  // carry on the calendar to reach midnight.
  EXPECT_EQ(Date(2021, 10, 31, 24, 0, 0).String(), "2021-11-01 00:00:00");
}

TEST(Time, FieldsInLocalAndFixedZones) {
  ZoneAndClock zone("Asia/Shanghai");
  Time t = Date(2021, 6, 16, 10, 20, 30, 5);
  Civil c = t.Fields();
  EXPECT_EQ(c.year, 2021);
  EXPECT_EQ(c.month, 6);
  EXPECT_EQ(c.day, 16);
  EXPECT_EQ(c.hour, 10);
  // Weekdays run from Monday as 1 to Sunday as 7; this is a Wednesday.
  EXPECT_EQ(c.weekday, 3);
  // Counted from 1: the five months before June have 151 days, plus 16.
  EXPECT_EQ(c.year_day, 167);
  EXPECT_EQ(c.offset, 8 * 3600);
  EXPECT_EQ(c.zone, "CST");
  EXPECT_EQ(c.nanosecond, 5);
  EXPECT_EQ(Date(2021, 6, 20, 0, 0, 0).Fields().weekday, 7);
  EXPECT_EQ(Date(2021, 6, 14, 0, 0, 0).Fields().weekday, 1);
  // In() changes the zone and keeps the instant, so the clock reads eight hours less.
  Time utc = t.In(Location::UTC());
  EXPECT_EQ(utc.String(), "2021-06-16 02:20:30");
  EXPECT_EQ(utc.Fields().zone, "UTC");
  EXPECT_EQ(
      Date(2021, 6, 16, 2, 20, 30, 0, Location::Fixed("X", -3600)).In(Location::UTC()).String(),
      "2021-06-16 03:20:30");
}

// With now at 2021-03-31 14:25:40 local.
TEST(Builders, AreFunctionsOfNow) {
  ZoneAndClock zone("Asia/Shanghai");
  zone.Stop(2021, 3, 31, 14, 25, 40);
  const Time now = Now();
  EXPECT_EQ(now.String(), "2021-03-31 14:25:40");
  // The clock moves on: the builders must not read it.
  zone.Stop(2022, 7, 1, 3, 4, 5);
  struct Case {
    const char* name;
    // Held as a function so that the call runs in the loop, with the clock already in 2022.
    // Positive arguments go forward for GetUnixToNewTimeDay but back for the other three: 15 hours
    // before 14:00 is hour -1, or 23:00 the day before, and -10 months back from March is month
    // 13, or January 2022.
    std::function<Time()> f;
    const char* want;
  } cases[] = {
      {"day +1", [&] { return GetUnixToNewTimeDay(now, 1); }, "2021-04-01 00:00:00"},
      {"day -31", [&] { return GetUnixToNewTimeDay(now, -31); }, "2021-02-28 00:00:00"},
      {"day 0", [&] { return GetUnixToNewTimeDay(now, 0); }, "2021-03-31 00:00:00"},
      {"year 0,3", [&] { return GetUnixToOldYearTime(now, 0, 3); }, "2020-12-01 00:00:00"},
      {"year 1,0", [&] { return GetUnixToOldYearTime(now, 1, 0); }, "2020-03-01 00:00:00"},
      {"year -1,0", [&] { return GetUnixToOldYearTime(now, -1, 0); }, "2022-03-01 00:00:00"},
      {"year 0,-10", [&] { return GetUnixToOldYearTime(now, 0, -10); }, "2022-01-01 00:00:00"},
      {"hours 15", [&] { return GetLastServeralHoursFromZero(now, 15); }, "2021-03-30 23:00:00"},
      {"hours 0", [&] { return GetLastServeralHoursFromZero(now, 0); }, "2021-03-31 14:00:00"},
      {"hours -10", [&] { return GetLastServeralHoursFromZero(now, -10); }, "2021-04-01 00:00:00"},
      {"minutes 30", [&] { return GetLastServeralMinuteFromZero(now, 30); }, "2021-03-31 13:55:00"},
      {"minutes 0", [&] { return GetLastServeralMinuteFromZero(now, 0); }, "2021-03-31 14:25:00"},
      {"huge", [&] { return GetUnixToNewTimeDay(now, INT64_MAX); }, "9999-12-31 23:59:59"},
      {"huge back", [&] { return GetUnixToOldYearTime(now, INT64_MAX, INT64_MIN); },
       "0000-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f().String(), c.want) << c.name;
  // now is cut to the start of its day, so no fraction may remain.
  EXPECT_EQ(GetUnixToNewTimeDay(now, 0).Nanosecond(), 0);
}

// A shift changes one field and lets Date-like carrying settle the rest; it does not stop at the
// end of a month. 31 January plus a month is 31 February, which is 3 March in 2021 and 2 March in
// leap year 2020. The Specific variants replace the smaller fields with the given ones, which
// carry as well: 23:59:60 on 1 February is midnight on the 2nd.
TEST(Builders, ShiftsKeepTheClockTime) {
  ZoneAndClock zone("Asia/Shanghai");
  const Time jan31 = Date(2021, 1, 31, 10, 0, 0);
  const Time leap = Date(2020, 2, 29, 10, 0, 0);
  const Time jan31_leap = Date(2020, 1, 31, 10, 20, 30);
  struct Case {
    const char* name;
    std::function<Time()> f;
    const char* want;
  } cases[] = {
      {"month +1", [&] { return GetFutureMonthTime(jan31, 1); }, "2021-03-03 10:00:00"},
      {"month +1 leap", [&] { return GetFutureMonthTime(jan31_leap, 1); }, "2020-03-02 10:20:30"},
      {"day -31", [&] { return GetFutureDayTime(jan31, -31); }, "2020-12-31 10:00:00"},
      {"year +1 from 29 Feb", [&] { return GetFutureYearTime(leap, 1); }, "2021-03-01 10:00:00"},
      {"year +4 from 29 Feb", [&] { return GetFutureYearTime(leap, 4); }, "2024-02-29 10:00:00"},
      {"hour +15", [&] { return GetFutureHourTime(jan31, 15); }, "2021-02-01 01:00:00"},
      {"minute -601", [&] { return GetFutureMinuteTime(jan31, -601); }, "2021-01-30 23:59:00"},
      {"day specific", [&] { return GetFutureDayTimeSpecific(jan31, 1, 23, 59, 60); },
       "2021-02-02 00:00:00"},
      {"month specific", [&] { return GetFutureMonthTimeSpecific(jan31, -2, 15, 1, 2, 3); },
       "2020-11-15 01:02:03"},
      {"year specific", [&] { return GetFutureYearTimeSpecific(jan31, -1, 13, 1, 0, 0, 0); },
       "2021-01-01 00:00:00"},
      {"hour specific", [&] { return GetFutureHourTimeSpecific(jan31, -11, 30, 0); },
       "2021-01-30 23:30:00"},
      {"minute specific", [&] { return GetFutureMinuteTimeSpecific(jan31, 5, 7); },
       "2021-01-31 10:05:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f().String(), c.want) << c.name;
  // The reference is not modified.
  EXPECT_EQ(jan31.String(), "2021-01-31 10:00:00");
  // Shifts drop the nanoseconds.
  EXPECT_EQ(GetFutureDayTime(Date(2021, 1, 1, 0, 0, 0, 999), 0).Nanosecond(), 0);
}

TEST(Builders, ShiftsStayInTheZoneOfTheReference) {
  ZoneAndClock zone("Asia/Shanghai");
  const Time t = Date(2021, 6, 16, 10, 0, 0, 0, Location::UTC());
  const Time next = GetFutureDayTime(t, 1);
  // The text alone would not prove the zone, since 10:00 rebuilt in the local zone prints the
  // same.
  EXPECT_FALSE(next.location().is_local());
  EXPECT_EQ(next.String(), "2021-06-17 10:00:00");
}

TEST(Clock, InjectedAndRestored) {
  ZoneAndClock zone("Asia/Shanghai");
  const Time fixed = zone.Stop(2021, 6, 16, 10, 20, 30);
  EXPECT_EQ(Now(), fixed);
  // A null clock function brings back the system clock.
  SetClock(nullptr);
  // The system clock is back: it reads no earlier than when this test was written.
  EXPECT_GT(Now().Unix(), fixed.Unix());
}

}  // namespace
}  // namespace platform::timex
