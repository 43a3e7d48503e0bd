/*
 * Runs ConvertPeriodValue on period phrases and date strings against a stopped clock in a named
 * zone, and compares the outcome with tables of wall-clock texts. A table row pairs an input with
 * a Want, and Check turns the row into assertions on the optional JSON value that comes back. One
 * test looks at the captured diagnostic lines and error logs instead of the value. The zone object
 * is built before the reference time, because Stop on that object yields the Time that the
 * conversions count from.
 */
#include "velmora/bll/period.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/zone_clock.h"

namespace velmora::bll {
namespace {

using platform::json::Value;
using platform::timex::Time;
using velmora::testing::ZoneAndClock;

// Expected outcome: a window (gte, lt), a text, or skip.
struct Want {
  // Decides which of the two texts below count: a window uses both, a text uses only a, and a skip
  // uses neither.
  enum Kind { kWindow, kText, kSkip } kind;
  // The inclusive lower bound of a window, or the whole expected text.
  const char* a = "";
  const char* b = "";
};
Want W(const char* gte, const char* lt) { return {Want::kWindow, gte, lt}; }
Want T(const char* text) { return {Want::kText, text}; }
const Want kSkip{Want::kSkip};
// Not the same as kSkip: a window object must still come back, so Check fails if the optional
// holds nothing.
const Want kEmptyWindow{Want::kWindow, "", ""};

struct Case {
  const char* in;
  Want want;
};

// A failed ASSERT here returns from this function only, so the caller's loop still goes on to the
// next row. The messages carry the input, which is how a failing row is found.
void Check(const Case& c, const Time& r) {
  // "p1" turns up again in the error texts that the diagnostics test expects.
  auto got = ConvertPeriodValue(c.in, r, "p1");
  switch (c.want.kind) {
    case Want::kSkip:
      // The message is built only when the assertion fails, which is just when got holds a value
      // to dereference.
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << platform::json::Dump(*got);
      break;
    case Want::kText:
      // ASSERT rather than EXPECT, because the next line dereferences got.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, Value(c.want.a)) << c.in;
      break;
    case Want::kWindow:
      ASSERT_TRUE(got.has_value()) << c.in;
      // The whole object is compared, so an extra member would fail too. The outer parentheses
      // keep the commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(*got, (Value{{"$gte", c.want.a}, {"$lt", c.want.b}})) << c.in;
      break;
  }
}

// Wednesday 2021-06-16 10:20:30, with the clock reading the same.
TEST(ConvertPeriodValue, AtAWednesdayInJune) {
  ZoneAndClock zone("Asia/Shanghai");
  const Time r = zone.Stop(2021, 6, 16, 10, 20, 30);
  velmora::testing::LogCapture capture;
  // 前 windows end where the current unit starts, while 后 windows begin there and so take in the
  // current unit: 前3天 runs from the 13th to the 16th, 后3天 from the 16th to the 19th. With 当前 at
  // the end, the time of day is kept: 前2时 gives 08:00:00 to 10:00:00, 前2时当前 gives 08:20:30 to
  // 10:20:30. A negative count may put the lower bound after the upper one, and huge counts stop
  // at year 0000 or 9999.
  const Case cases[] = {
      {"今天", W("2021-06-16 00:00:00", "2021-06-17 00:00:00")},
      {"昨天", W("2021-06-15 00:00:00", "2021-06-16 00:00:00")},
      {"明天", W("2021-06-17 00:00:00", "2021-06-18 00:00:00")},
      {"本周", W("2021-06-14 00:00:00", "2021-06-21 00:00:00")},
      {"上周", W("2021-06-07 00:00:00", "2021-06-14 00:00:00")},
      // Calendar years.
      {"今年", W("2021-01-01 00:00:00", "2022-01-01 00:00:00")},
      {"去年", W("2020-01-01 00:00:00", "2021-01-01 00:00:00")},
      {"明年", W("2022-01-01 00:00:00", "2023-01-01 00:00:00")},
      {"前3天", W("2021-06-13 00:00:00", "2021-06-16 00:00:00")},
      {"前3天当前", W("2021-06-13 10:20:30", "2021-06-16 10:20:30")},
      {"前1周", W("2021-06-07 00:00:00", "2021-06-14 00:00:00")},
      {"前2周", W("2021-05-31 00:00:00", "2021-06-14 00:00:00")},
      {"前2周当前", W("2021-06-02 10:20:30", "2021-06-16 10:20:30")},
      {"前2月", W("2021-04-01 00:00:00", "2021-06-01 00:00:00")},
      {"前2月当前", W("2021-04-16 10:20:30", "2021-06-16 10:20:30")},
      {"前1年", W("2020-01-01 00:00:00", "2021-01-01 00:00:00")},
      {"前2年", W("2019-01-01 00:00:00", "2021-01-01 00:00:00")},
      {"前1年当前", W("2020-06-16 10:20:30", "2021-06-16 10:20:30")},
      {"前1季度", W("2021-01-01 00:00:00", "2021-04-01 00:00:00")},
      {"前1季度当前", W("2021-03-16 10:20:30", "2021-06-16 10:20:30")},
      {"后1季度", W("2021-04-01 00:00:00", "2021-07-01 00:00:00")},
      {"后2季度", W("2021-04-01 00:00:00", "2021-10-01 00:00:00")},
      {"后1季度当前", W("2021-06-16 10:20:30", "2021-09-16 10:20:30")},
      {"前2时", W("2021-06-16 08:00:00", "2021-06-16 10:00:00")},
      {"前2时当前", W("2021-06-16 08:20:30", "2021-06-16 10:20:30")},
      {"后2时", W("2021-06-16 10:00:00", "2021-06-16 12:00:00")},
      {"前5分", W("2021-06-16 10:15:00", "2021-06-16 10:20:00")},
      {"后5分", W("2021-06-16 10:20:00", "2021-06-16 10:25:00")},
      {"后5分当前", W("2021-06-16 10:20:30", "2021-06-16 10:25:30")},
      {"前30秒", W("2021-06-16 10:20:00", "2021-06-16 10:20:30")},
      {"前30秒当前", W("2021-06-16 10:20:00", "2021-06-16 10:20:30")},
      {"后30秒", W("2021-06-16 10:20:30", "2021-06-16 10:21:00")},
      {"后1天", W("2021-06-16 00:00:00", "2021-06-17 00:00:00")},
      {"后3天", W("2021-06-16 00:00:00", "2021-06-19 00:00:00")},
      {"后1天当前", W("2021-06-16 10:20:30", "2021-06-17 10:20:30")},
      {"后1周", W("2021-06-14 00:00:00", "2021-06-21 00:00:00")},
      {"后2周", W("2021-06-14 00:00:00", "2021-06-28 00:00:00")},
      {"后1月", W("2021-06-01 00:00:00", "2021-07-01 00:00:00")},
      {"后1月当前", W("2021-06-16 10:20:30", "2021-07-16 10:20:30")},
      {"后1年", W("2021-01-01 00:00:00", "2022-01-01 00:00:00")},
      {"后1年当前", W("2021-06-16 10:20:30", "2022-06-16 10:20:30")},
      {"当前天", W("2021-06-16 10:20:30", "2021-06-17 10:20:30")},
      {"当前周", W("2021-06-14 10:20:30", "2021-06-21 10:20:30")},
      {"当前月", W("2021-06-16 10:20:30", "2021-07-16 10:20:30")},
      {"当前年", W("2021-06-16 10:20:30", "2022-06-16 10:20:30")},
      {"当前季度", W("2021-04-16 10:20:30", "2021-07-16 10:20:30")},
      {"当前时", W("2021-06-16 10:20:30", "2021-06-16 11:20:30")},
      {"当前分", W("2021-06-16 10:20:30", "2021-06-16 10:21:30")},
      {"当前秒", W("2021-06-16 10:20:30", "2021-06-16 10:20:31")},
      {"当前当前天", W("2021-06-16 10:20:30", "2021-06-17 10:20:30")},
      // Odd numbers.
      {"前-2天", W("2021-06-18 00:00:00", "2021-06-16 00:00:00")},
      {"前0天", W("2021-06-16 00:00:00", "2021-06-16 00:00:00")},
      {"前+2天", kEmptyWindow},
      {"前9223372036854775807天", W("0000-01-01 00:00:00", "2021-06-16 00:00:00")},
      {"前-9223372036854775808周", W("9999-12-31 23:59:59", "2021-06-14 00:00:00")},
      {"后9223372036854775807年", W("2021-01-01 00:00:00", "9999-12-31 23:59:59")},
      {"后9223372036854775807季度当前", W("2021-06-16 10:20:30", "9999-12-31 23:59:59")},
      {"前9223372036854775807秒", W("0000-01-01 00:00:00", "2021-06-16 10:20:30")},
      // No number, or no integer: logged and skipped.
      {"前天", kSkip},
      {"后天", kSkip},
      {"前3.5天", kSkip},
      {"后1.5时", kSkip},
      {"前99999999999999999999天", kSkip},
      {"前当前", kSkip},
      // Units that are none of the eight.
      {"前3个月", kEmptyWindow},
      {"当前", kEmptyWindow},
      {"当前3天", kEmptyWindow},
      {"前 3 天", kEmptyWindow},
      {"前3天前3天", kEmptyWindow},
      {"后3当前天", kEmptyWindow},
      {"前3天 ", kEmptyWindow},
      // Empty text and date strings.
      {"", T("")},
      {"2021-05-01T08:00:00Z", T("2021-05-01 08:00:00")},
      {"2021-05-01", T("2021-05-01 00:00:00")},
      {"2021-05-01 08:00:00.250", T("2021-05-01 08:00:00")},
      {"2021-05-01T08:00:00.123456+08:00", T("2021-05-01 08:00:00")},
      {"2021-05-01 8:09:10", T("2021-05-01 08:09:10")},
      {"2021/05/01", kSkip},
      {"2021-02-30", kSkip},
      {"今天 ", kSkip},
      {"hello", kSkip},
  };
  for (const auto& c : cases) Check(c, r);
}

// The lines follow the parsing steps: the input, the input without 当前, the number, then the unit.
// A number that fails to parse ends the sequence after the first line. The rows that start with 后
// or 当前 expect no lines at all.
TEST(ConvertPeriodValue, DiagnosticLinesAndTheNumberError) {
  ZoneAndClock zone("Asia/Shanghai");
  const Time r = zone.Stop(2021, 6, 16, 10, 20, 30);
  struct LinesCase {
    const char* in;
    std::vector<std::string> lines;
    // Written without the "error: " prefix, which the loop adds.
    const char* log;  // expected error log text, or nullptr for none
  } cases[] = {
      {"前3天当前",
       {"originTime: 前3天当前", "originTime after 当前: 前3天", "intervalNumber: 3",
        "interval: 天", "fromNow"},
       nullptr},
      {"前2月当前",
       {"originTime: 前2月当前", "originTime after 当前: 前2月", "intervalNumber: 2",
        "interval: 月"},
       nullptr},
      {"前3天", {"originTime: 前3天", "intervalNumber: 3", "interval: 天"}, nullptr},
      {"前3个月", {"originTime: 前3个月", "intervalNumber: 3", "interval: 个月"}, nullptr},
      {"前3.5天",
       {"originTime: 前3.5天"},
       "流程(p1)时间周期转数字失败:parsing \"3.5\": invalid syntax"},
      {"前天", {"originTime: 前天"}, "流程(p1)时间周期转数字失败:parsing \"\": invalid syntax"},
      {"后天", {}, "流程(p1)时间周期转数字失败:parsing \"\": invalid syntax"},
      {"前99999999999999999999天",
       {"originTime: 前99999999999999999999天"},
       "流程(p1)时间周期转数字失败:parsing \"99999999999999999999\": value out of range"},
      {"后3天当前", {}, nullptr},
      {"当前天", {}, nullptr},
      {"今天", {}, nullptr},
      {"2021-05-01", {}, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row, since the row's output is compared as a whole and must not
    // include what earlier rows wrote.
    velmora::testing::LogCapture capture;
    (void)ConvertPeriodValue(c.in, r, "p1");
    EXPECT_EQ(capture.lines(), c.lines) << c.in;
    std::vector<std::string> logs;
    // With a null log the expected list stays empty, so an unexpected error fails the row.
    if (c.log) logs.push_back(std::string("error: ") + c.log);
    EXPECT_EQ(capture.logs(), logs) << c.in;
  }
}

TEST(ConvertPeriodValue, WeeksFromASundayAndAMonday) {
  ZoneAndClock zone("Asia/Shanghai");
  velmora::testing::LogCapture capture;
  // Sunday is the last day of its week, so 本周 still starts on Monday the 14th and ends as this day
  // does.
  const Time sunday = zone.Stop(2021, 6, 20, 10, 20, 30);
  const Case on_sunday[] = {
      {"本周", W("2021-06-14 00:00:00", "2021-06-21 00:00:00")},
      {"上周", W("2021-06-07 00:00:00", "2021-06-14 00:00:00")},
      {"前1周", W("2021-06-07 00:00:00", "2021-06-14 00:00:00")},
      {"后1周", W("2021-06-14 00:00:00", "2021-06-21 00:00:00")},
      {"当前周", W("2021-06-14 10:20:30", "2021-06-21 10:20:30")},
  };
  for (const auto& c : on_sunday) Check(c, sunday);
  // Exactly on the boundary: this instant opens 本周 and closes 上周. As its time of day is midnight,
  // 当前周 equals 本周 here.
  const Time monday = zone.Stop(2021, 6, 14, 0, 0, 0);
  const Case on_monday[] = {
      {"本周", W("2021-06-14 00:00:00", "2021-06-21 00:00:00")},
      {"上周", W("2021-06-07 00:00:00", "2021-06-14 00:00:00")},
      {"当前周", W("2021-06-14 00:00:00", "2021-06-21 00:00:00")},
  };
  for (const auto& c : on_monday) Check(c, monday);
}

TEST(ConvertPeriodValue, QuartersInOctoberAndDecember) {
  ZoneAndClock zone("Asia/Shanghai");
  velmora::testing::LogCapture capture;
  // October opens the fourth quarter, so 后1季度 must cross into 2022, and 当前季度 starts at the
  // reference time itself.
  const Time october = zone.Stop(2021, 10, 15, 9, 0, 0);
  const Case in_october[] = {
      {"前1季度", W("2021-07-01 00:00:00", "2021-10-01 00:00:00")},
      {"后1季度", W("2021-10-01 00:00:00", "2022-01-01 00:00:00")},
      {"前1季度当前", W("2021-07-15 09:00:00", "2021-10-15 09:00:00")},
      {"当前季度", W("2021-10-15 09:00:00", "2022-01-15 09:00:00")},
      {"今年", W("2021-01-01 00:00:00", "2022-01-01 00:00:00")},
      {"前1年", W("2020-01-01 00:00:00", "2021-01-01 00:00:00")},
  };
  for (const auto& c : in_october) Check(c, october);
  // The last second of the year, where one more second changes every field. The October rows have
  // already run, so each table is checked with the clock at its own reference.
  const Time december = zone.Stop(2021, 12, 31, 23, 59, 59);
  const Case in_december[] = {
      {"前1季度", W("2021-07-01 00:00:00", "2021-10-01 00:00:00")},
      {"当前季度", W("2021-10-31 23:59:59", "2022-01-31 23:59:59")},
      {"明天", W("2022-01-01 00:00:00", "2022-01-02 00:00:00")},
      {"明年", W("2022-01-01 00:00:00", "2023-01-01 00:00:00")},
      {"后1秒", W("2021-12-31 23:59:59", "2022-01-01 00:00:00")},
  };
  for (const auto& c : in_december) Check(c, december);
}

TEST(ConvertPeriodValue, MonthCarry) {
  ZoneAndClock zone("Asia/Shanghai");
  velmora::testing::LogCapture capture;
  const Time march31 = zone.Stop(2021, 3, 31, 14, 25, 40);
  Check({"前1月", W("2021-02-01 00:00:00", "2021-03-01 00:00:00")}, march31);
  // One month back from 31 March is 31 February. With 28 days in that month the 3 days left over
  // carry into March, giving 3 March and not 28 February. The row above counts from the first of
  // the month, so nothing carries.
  Check({"前1月当前", W("2021-03-03 14:25:40", "2021-03-31 14:25:40")}, march31);
  const Time jan31 = zone.Stop(2021, 1, 31, 10, 20, 30);
  Check({"后1月当前", W("2021-01-31 10:20:30", "2021-03-03 10:20:30")}, jan31);
  Check({"当前月", W("2021-01-31 10:20:30", "2021-03-03 10:20:30")}, jan31);
  const Time jan31_leap = zone.Stop(2020, 1, 31, 10, 20, 30);
  // February has 29 days in 2020, so only 2 days carry and the result is 2 March.
  Check({"后1月当前", W("2020-01-31 10:20:30", "2020-03-02 10:20:30")}, jan31_leap);
  const Time feb29 = zone.Stop(2020, 2, 29, 8, 0, 0);
  // The same carry for years: 29 February does not exist in 2019 and becomes 1 March.
  Check({"前1年当前", W("2019-03-01 08:00:00", "2020-02-29 08:00:00")}, feb29);
}

// A zone with daylight saving: the documented choice (gap times move forward by the gap, repeated
// times are the first) makes some hour windows empty or two hours long, but never breaks.
TEST(ConvertPeriodValue, DaylightSavingChangesInBerlin) {
  ZoneAndClock zone("Europe/Berlin");
  velmora::testing::LogCapture capture;
  // Sunday 28 March 2021, 03:20 CEST; 02:00-03:00 does not exist that night.
  const Time spring = zone.Stop(2021, 3, 28, 3, 20, 0);
  // Hours are counted on the wall clock. 前1时 goes from 03:00 back to 02:00, which is in the gap
  // and moves forward to 03:00, so both bounds are equal. 前2时 reaches 01:00, which exists, though
  // only one hour passes between its bounds.
  const Case in_spring[] = {
      {"今天", W("2021-03-28 00:00:00", "2021-03-29 00:00:00")},
      {"本周", W("2021-03-22 00:00:00", "2021-03-29 00:00:00")},
      {"前1时", W("2021-03-28 03:00:00", "2021-03-28 03:00:00")},
      {"前2时", W("2021-03-28 01:00:00", "2021-03-28 03:00:00")},
      {"前1时当前", W("2021-03-28 03:20:00", "2021-03-28 03:20:00")},
      {"前2时当前", W("2021-03-28 01:20:00", "2021-03-28 03:20:00")},
      {"前30秒", W("2021-03-28 03:19:30", "2021-03-28 03:20:00")},
      {"当前天", W("2021-03-28 03:20:00", "2021-03-29 03:20:00")},
      {"2021-03-28 02:30:00", T("2021-03-28 03:30:00")},
  };
  for (const auto& c : in_spring) Check(c, spring);
  // Sunday 31 October 2021, 02:30 CEST; 02:00-03:00 happens twice that night.
  const Time autumn = zone.Stop(2021, 10, 31, 2, 30, 0);
  // An offset of 7200 seconds is summer time, which proves this is the first 02:30. The later step
  // to the second one relies on it.
  ASSERT_EQ(autumn.Fields().offset, 7200);
  // 后1时 starts at the first 02:00 and ends at 03:00, so two hours pass in a window whose texts are
  // one hour apart.
  const Case in_autumn[] = {
      {"今天", W("2021-10-31 00:00:00", "2021-11-01 00:00:00")},
      {"后1时", W("2021-10-31 02:00:00", "2021-10-31 03:00:00")},
      {"当前时", W("2021-10-31 02:30:00", "2021-10-31 03:30:00")},
      {"后1天当前", W("2021-10-31 02:30:00", "2021-11-01 02:30:00")},
      {"2021-10-31 02:30:00", T("2021-10-31 02:30:00")},
  };
  for (const auto& c : in_autumn) Check(c, autumn);
  // The second 02:30 (CET) reads the same wall clock.
  const Time second = autumn.AddSeconds(3600);
  // Set from a Time, because the date and time fields given to Stop above yield the first 02:30.
  zone.StopAt(second);
  // The expected texts carry no offset, so these two rows check the wall-clock reading and not
  // which of the two passes a bound falls in.
  Check({"前30秒当前", W("2021-10-31 02:29:30", "2021-10-31 02:30:00")}, second);
  Check({"前1时", W("2021-10-31 01:00:00", "2021-10-31 02:00:00")}, second);
}

}  // namespace
}  // namespace velmora::bll
