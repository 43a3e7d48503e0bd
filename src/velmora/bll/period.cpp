/*
 * Turns the text of a time period into a filter value: a window with "$gte" and "$lt" bounds, or a
 * single text. ConvertPeriodValue tries the fixed names first, then the prefixes 前, 后 and 当前, and
 * last reads the text as a date. All bounds derive from the one time passed in, so the two ends of
 * a window cannot come from different clock readings. An unknown unit gives a window with empty
 * bounds, while an unreadable number or date gives nullopt.
 */
#include "velmora/bll/period.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/numberx/number.h"
#include "platform/timex/parse.h"
#include "velmora/bll/diagnostic.h"

namespace velmora::bll {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using namespace platform::timex;  // NOLINT: the window tables read best with the bare names

using i128 = __int128;

enum class Unit { kDay, kWeek, kMonth, kYear, kQuarter, kHour, kMinute, kSecond };

// The whole text has to match, so 个月 is not taken for 月 and gives nullopt.
std::optional<Unit> ParseUnit(std::string_view s) {
  static const std::pair<std::string_view, Unit> kUnits[] = {
      {"天", Unit::kDay},       {"周", Unit::kWeek}, {"月", Unit::kMonth},  {"年", Unit::kYear},
      {"季度", Unit::kQuarter}, {"时", Unit::kHour}, {"分", Unit::kMinute}, {"秒", Unit::kSecond},
  };
  for (const auto& [text, unit] : kUnits) {
    if (s == text) return unit;
  }
  return std::nullopt;
}

// Arguments of the calendar functions are computed wide and saturated to 64 bits: any value that
// large already puts the bound at the end of the four-digit years.
int64_t Sat(i128 v) { return static_cast<int64_t>(std::clamp<i128>(v, INT64_MIN, INT64_MAX)); }

// The upper bound is excluded, so neighbouring windows meet without overlapping: 昨天 ends at the
// very time 今天 begins.
json::Value Window(const Time& start, const Time& end) {
  return json::Value{{"$gte", start.String()}, {"$lt", end.String()}};
}

json::Value EmptyWindow() { return json::Value{{"$gte", ""}, {"$lt", ""}}; }

// Base-10 signed 64-bit integer, the whole text.
platform::Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // std::from_chars takes no leading plus sign, so it is stepped over here. The last test below
  // then refuses a minus right after it, as in "+-5".
  if (!s.empty() && s[0] == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) {
    return platform::Errorf("parsing \"{}\": value out of range", s);
  }
  if (s.empty() || ec != std::errc() || ptr != last || (first != s.data() && *first == '-')) {
    return platform::Errorf("parsing \"{}\": invalid syntax", s);
  }
  return v;
}

// nullopt means only that the text is none of these names; ConvertPeriodValue then goes on to the
// other rules.
std::optional<json::Value> NamedPeriod(std::string_view name, const Time& now_time) {
  static const std::string_view kNames[] = {"今天", "昨天", "明天", "本周",
                                            "上周", "今年", "去年", "明年"};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
    return std::nullopt;
  }
  const Civil now = now_time.Fields();
  const int64_t w = now.weekday;
  const int64_t this_year = now.month - 1;  // months back to January of the current year
  if (name == "今天")
    return Window(GetUnixToNewTimeDay(now_time, 0), GetUnixToNewTimeDay(now_time, 1));
  if (name == "昨天")
    return Window(GetUnixToNewTimeDay(now_time, -1), GetUnixToNewTimeDay(now_time, 0));
  if (name == "明天")
    return Window(GetUnixToNewTimeDay(now_time, 1), GetUnixToNewTimeDay(now_time, 2));
  // 1 - w is the offset in days to the weekday numbered 1. With w = 3 this week runs from -2 to 5,
  // and last week below from -9 to -2, each seven days long.
  if (name == "本周")
    return Window(GetUnixToNewTimeDay(now_time, 1 - w), GetUnixToNewTimeDay(now_time, 8 - w));
  if (name == "上周")
    return Window(GetUnixToNewTimeDay(now_time, -w - 6), GetUnixToNewTimeDay(now_time, 1 - w));
  // Calendar years, as 前1年 and 后1年 count them.
  if (name == "今年") {
    // The arguments count years back and months back, so a negative value goes forward. In March
    // this_year is 2: the window runs from January of this year to January of the next.
    return Window(GetUnixToOldYearTime(now_time, 0, this_year),
                  GetUnixToOldYearTime(now_time, -1, this_year));
  }
  if (name == "去年") {
    return Window(GetUnixToOldYearTime(now_time, 1, this_year),
                  GetUnixToOldYearTime(now_time, 0, this_year));
  }
  if (name == "明年") {
    return Window(GetUnixToOldYearTime(now_time, -1, this_year),
                  GetUnixToOldYearTime(now_time, -2, this_year));
  }
  return std::nullopt;
}

// The span rules: 前N<unit>[当前] (back) and 后N<unit>[当前] (forward).
std::optional<json::Value> Span(std::string_view origin_time, const Time& r,
                                std::string_view process_id, bool back) {
  const std::string_view prefix = back ? "前" : "后";
  if (back) Diagnostic({"originTime:", origin_time});
  std::string text(origin_time);
  const bool from_now = text.size() >= 6 && text.ends_with("当前");
  if (from_now) {
    // 当前 has to go before the unit is cut out; otherwise 前3天当前 would leave 天当前, which ParseUnit
    // does not know.
    text = platform::ReplaceAll(text, "当前", "");
    if (back) Diagnostic({"originTime after 当前:", text});
  }
  const std::string number_text = platform::numberx::GetNumberExp(text);
  auto number = ParseInt(number_text);
  if (!number.ok()) {
    log::Errorf("流程({})时间周期转数字失败:{}", process_id, number.error().message());
    return std::nullopt;
  }
  // Held in 128 bits so that negating n or multiplying it by 7 or 3 cannot overflow, even at the
  // limits of int64_t. Sat narrows the result for each call.
  const i128 n = *number;
  // Whatever remains after the prefix and the number is the unit: with the number text "3", 前3天
  // leaves 天.
  const std::string interval = platform::ReplaceAll(text, std::string(prefix) + number_text, "");
  if (back) {
    Diagnostic({"intervalNumber:", std::to_string(*number)});
    Diagnostic({"interval:", interval});
  }
  const std::optional<Unit> unit = ParseUnit(interval);
  // Unlike an unreadable number, an unknown unit still yields a value.
  if (!unit) return EmptyWindow();

  const Civil c = r.Fields();
  const i128 w = c.weekday;
  const i128 mo = c.month;
  // In May this is (5 - 1) % 3 = 1, one month after the quarter began in April.
  const i128 q = (c.month - 1) % 3;  // whole months since the quarter began
  const i128 k = back ? -n : n;      // signed distance of the far bound

  // With 当前 one bound is r itself and the other lies n units away, keeping the finer clock fields
  // of r. 前2周当前 gives k = -2, so the far bound is 14 days back.
  if (from_now) {
    if (back && *unit == Unit::kDay) Diagnostic({"fromNow"});
    Time far;
    switch (*unit) {
      case Unit::kDay:
        far = GetFutureDayTimeSpecific(r, Sat(k), c.hour, c.minute, c.second);
        break;
      case Unit::kWeek:
        far = GetFutureDayTimeSpecific(r, Sat(7 * k), c.hour, c.minute, c.second);
        break;
      case Unit::kMonth:
        far = GetFutureMonthTimeSpecific(r, Sat(k), c.day, c.hour, c.minute, c.second);
        break;
      case Unit::kYear:
        far = GetFutureYearTimeSpecific(r, Sat(k), c.month, c.day, c.hour, c.minute, c.second);
        break;
      case Unit::kQuarter:
        far = GetFutureMonthTimeSpecific(r, Sat(3 * k), c.day, c.hour, c.minute, c.second);
        break;
      case Unit::kHour:
        far = GetFutureHourTimeSpecific(r, Sat(k), c.minute, c.second);
        break;
      case Unit::kMinute:
        far = GetFutureMinuteTimeSpecific(r, Sat(k), c.second);
        break;
      case Unit::kSecond:
        far = r.AddSeconds(Sat(k));
        break;
    }
    // The far bound comes first when counting back and second when counting forward, since "$gte"
    // takes the first argument.
    return back ? Window(far, r) : Window(r, far);
  }

  // Whole units: back covers the n units before the current one, forward the current unit and
  // the n - 1 after it.
  switch (*unit) {
    case Unit::kDay:
      return back ? Window(GetUnixToNewTimeDay(r, Sat(-n)), GetUnixToNewTimeDay(r, 0))
                  : Window(GetUnixToNewTimeDay(r, 0), GetUnixToNewTimeDay(r, Sat(n)));
    case Unit::kWeek:
      // With w = 3 and n = 2, back runs from day -16 to day -2 and forward from day -2 to day 12.
      // Both cover 14 days and share the start of the current week.
      return back ? Window(GetUnixToNewTimeDay(r, Sat(1 - 7 * n - w)),
                           GetUnixToNewTimeDay(r, Sat(1 - w)))
                  : Window(GetUnixToNewTimeDay(r, Sat(1 - w)),
                           GetUnixToNewTimeDay(r, Sat(7 * n + 1 - w)));
    case Unit::kMonth:
      // These functions count back, so forward windows pass -n.
      return back ? Window(GetUnixToOldYearTime(r, 0, Sat(n)), GetUnixToOldYearTime(r, 0, 0))
                  : Window(GetUnixToOldYearTime(r, 0, 0), GetUnixToOldYearTime(r, 0, Sat(-n)));
    case Unit::kYear:
      // Both bounds go mo - 1 months back to reach January, and only the year count differs.
      return back ? Window(GetUnixToOldYearTime(r, Sat(n), Sat(mo - 1)),
                           GetUnixToOldYearTime(r, 0, Sat(mo - 1)))
                  : Window(GetUnixToOldYearTime(r, 0, Sat(mo - 1)),
                           GetUnixToOldYearTime(r, Sat(-n), Sat(mo - 1)));
    case Unit::kQuarter:
      // In May q is 1. 前2季度 runs from 7 months back (October) to 1 month back (April); 后2季度 runs
      // from April to 5 months ahead (October).
      return back ? Window(GetUnixToOldYearTime(r, 0, Sat(q + 3 * n)),
                           GetUnixToOldYearTime(r, 0, Sat(q)))
                  : Window(GetUnixToOldYearTime(r, 0, Sat(q)),
                           GetUnixToOldYearTime(r, 0, Sat(q - 3 * n)));
    case Unit::kHour:
      return back ? Window(GetLastServeralHoursFromZero(r, Sat(n)),
                           GetLastServeralHoursFromZero(r, 0))
                  : Window(GetLastServeralHoursFromZero(r, 0),
                           GetLastServeralHoursFromZero(r, Sat(-n)));
    case Unit::kMinute:
      return back ? Window(GetLastServeralMinuteFromZero(r, Sat(n)),
                           GetLastServeralMinuteFromZero(r, 0))
                  : Window(GetLastServeralMinuteFromZero(r, 0),
                           GetLastServeralMinuteFromZero(r, Sat(-n)));
    case Unit::kSecond:
      // A second is the smallest unit here, so the bounds are taken from r directly without going
      // to the start of a larger unit.
      return back ? Window(r.AddSeconds(Sat(-n)), r) : Window(r, r.AddSeconds(Sat(n)));
  }
  return EmptyWindow();
}

// 当前<unit>: one unit from R, at R's clock time.
json::Value CurrentPeriod(std::string_view origin_time, const Time& r) {
  // Removing 当前 leaves the bare unit; 当前 on its own leaves nothing and so gives the empty window.
  const std::optional<Unit> unit = ParseUnit(platform::ReplaceAll(origin_time, "当前", ""));
  if (!unit) return EmptyWindow();
  const Civil c = r.Fields();
  const int64_t w = c.weekday;
  const int64_t q = (c.month - 1) % 3;
  switch (*unit) {
    case Unit::kDay:
      return Window(GetFutureDayTime(r, 0), GetFutureDayTime(r, 1));
    case Unit::kWeek:
      return Window(GetFutureDayTime(r, 1 - w), GetFutureDayTime(r, 8 - w));
    case Unit::kMonth:
      return Window(GetFutureMonthTime(r, 0), GetFutureMonthTime(r, 1));
    case Unit::kYear:
      return Window(GetFutureYearTime(r, 0), GetFutureYearTime(r, 1));
    case Unit::kQuarter:
      // In May q is 1, so the months run from -1 (April) to 2 (July).
      return Window(GetFutureMonthTime(r, -q), GetFutureMonthTime(r, 3 - q));
    case Unit::kHour:
      return Window(GetFutureHourTime(r, 0), GetFutureHourTime(r, 1));
    case Unit::kMinute:
      return Window(GetFutureMinuteTime(r, 0), GetFutureMinuteTime(r, 1));
    case Unit::kSecond:
      return Window(r, r.AddSeconds(1));
  }
  return EmptyWindow();
}

}  // namespace

std::optional<json::Value> ConvertPeriodValue(std::string_view originTime, const Time& timeNowRaw,
                                              std::string_view processId) {
  if (auto named = NamedPeriod(originTime, timeNowRaw)) return named;
  // An empty text stays an empty text instead of becoming a window, and never reaches the date
  // parsing below.
  if (originTime.empty()) return json::Value("");
  // A text with one of these prefixes is settled by its rule: when Span gives nullopt, that is
  // returned and no date parsing is tried.
  if (originTime.starts_with("前")) return Span(originTime, timeNowRaw, processId, true);
  if (originTime.starts_with("后")) return Span(originTime, timeNowRaw, processId, false);
  if (originTime.starts_with("当前")) return CurrentPeriod(originTime, timeNowRaw);
  // The layout is derived from the text itself, and the time is read in the local zone. The result
  // is one time in the same String form as the window bounds, not a window.
  auto parsed = ConvertStringToTime(FormatTimeFormat(originTime), originTime, Location::Local());
  if (!parsed.ok()) return std::nullopt;
  return json::Value(parsed->String());
}

}  // namespace velmora::bll
