// Civil arithmetic is written here by hand (days from a civil date and back, after H. Hinnant's
// public-domain algorithms) because the carry rules accept 64-bit fields whose intermediate years
// lie far outside what std::chrono's calendar types hold; the local zone still comes from the C
// library.
#include "platform/timex/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

namespace platform::timex {
namespace {

using i128 = __int128;

constexpr int64_t kSecondsPerDay = 86400;

// Division rounding down, where C++ rounds toward zero: FloorDiv(-1, 86400) is -1, not 0. The
// carries and the times before 1970 depend on it to leave remainders that are never negative. The
// divisor is positive in every call here.
i128 FloorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of the proleptic Gregorian date (y, m, d), m in 1..12.
i128 DaysFromCivil(i128 y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end, where it does not disturb the month lengths.
  y -= m <= 2;
  const i128 era = FloorDiv(y, 400);
  const i128 yoe = y - era * 400;
  const int mp = m > 2 ? m - 3 : m + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 155 / 5
  // = 31.
  const i128 doy = (153 * mp + 2) / 5 + d - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself era is 4 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct YMD {
  int64_t y;
  int m;
  int d;
};

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras.
YMD CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = static_cast<int64_t>(FloorDiv(z, 146097));
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, which keeps the result in 0..399. For day 0,
  // doe is 135080 and (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous year, so one year is added back: 369 +
  // 1600 + 1 = 1970.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Wall-clock seconds (the civil time counted as if it were UTC) of the first and last second of
// the four-digit years.
const int64_t kMinWall = static_cast<int64_t>(DaysFromCivil(0, 1, 1)) * kSecondsPerDay;
const int64_t kMaxWall =
    static_cast<int64_t>(DaysFromCivil(9999, 12, 31)) * kSecondsPerDay + kSecondsPerDay - 1;

// Falls back to offset 0 when the C library cannot convert the instant, so such times read as UTC.
int LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

int OffsetAt(int64_t unix_seconds, const Location& loc) {
  return loc.is_local() ? LocalOffset(unix_seconds) : loc.offset();
}

// The instant whose wall clock in `loc` reads `wall`; gaps and overlaps as documented in time.h.
int64_t UnixFromWall(int64_t wall, const Location& loc) {
  if (!loc.is_local()) return wall - loc.offset();
  // Zones change their offset at most once within a day around any wall time in practice, so the
  // offsets a day before and a day after are the only candidates.
  const int before = LocalOffset(wall - kSecondsPerDay);
  const int after = LocalOffset(wall + kSecondsPerDay);
  const int64_t t1 = wall - before;
  const int64_t t2 = wall - after;
  // A candidate holds only if the offset it was computed with is really in force at that instant.
  const bool v1 = LocalOffset(t1) == before;
  const bool v2 = LocalOffset(t2) == after;
  // Both hold on ordinary days, when t1 equals t2, and for a repeated wall time, when the smaller
  // is the first occurrence.
  if (v1 && v2) return std::min(t1, t2);
  if (v2 && !v1) return t2;
  // Either only t1 holds or, in a gap, neither does. With offsets +3600 before and +7200 after a
  // jump at 02:00, a wall time of 02:30 gives 01:30 UTC, which then reads as 03:30.
  return t1;
}

Time FromWall(i128 wall, int nsec, const Location& loc) {
  // Clamped while still 128 bits wide; narrowing first could wrap a far-off date into a plausible
  // one.
  const int64_t w = static_cast<int64_t>(std::clamp<i128>(wall, kMinWall, kMaxWall));
  return Time(UnixFromWall(w, loc), nsec, loc);
}

std::mutex clock_mu;
// Built on first use. The reference is shared by all threads, so callers hold clock_mu while using
// it.
Clock& ClockRef() {
  static Clock clock;
  return clock;
}

}  // namespace

Location Location::Fixed(std::string name, int offset_seconds) {
  Location loc;
  loc.local_ = false;
  loc.name_ = std::move(name);
  loc.offset_ = offset_seconds;
  return loc;
}

Time::Time(int64_t unix_seconds, int nanosecond, Location location)
    : unix_(unix_seconds), nsec_(nanosecond), loc_(std::move(location)) {
  // Offsets stay well within a day, so only instants near the range ends need the exact check.
  if (unix_ < kMinWall + kSecondsPerDay || unix_ > kMaxWall - kSecondsPerDay) {
    // A first, rough limit so that adding the offset cannot overflow. The spare day on each side
    // leaves room for instants whose wall clock is still in range in a zone east or west of UTC.
    int64_t u = std::clamp<int64_t>(unix_, kMinWall - kSecondsPerDay, kMaxWall + kSecondsPerDay);
    const int64_t wall = u + OffsetAt(u, loc_);
    // The limit applies to the wall clock, not the instant: at offset +28800 the earliest
    // permitted instant is kMinWall - 28800. A time moved to a bound loses its nanoseconds.
    if (wall < kMinWall) {
      u = UnixFromWall(kMinWall, loc_);
      nsec_ = 0;
    } else if (wall > kMaxWall) {
      u = UnixFromWall(kMaxWall, loc_);
      nsec_ = 0;
    }
    unix_ = u;
  }
}

Civil Time::Fields() const {
  Civil c;
  c.nanosecond = nsec_;
  int64_t wall;
  if (loc_.is_local()) {
    time_t t = static_cast<time_t>(unix_);
    struct tm tm {};
    // On failure the offset stays 0 and the zone name empty.
    if (localtime_r(&t, &tm) != nullptr) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      c.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
    }
  } else {
    c.offset = loc_.offset();
    c.zone = loc_.name();
  }
  wall = unix_ + c.offset;
  // Rounds down so the second of the day stays in 0..86399: second -1 in UTC is day -1 with 86399
  // left, that is 1969-12-31 23:59:59.
  const int64_t days = static_cast<int64_t>(FloorDiv(wall, kSecondsPerDay));
  const int64_t secs = wall - days * kSecondsPerDay;
  const YMD ymd = CivilFromDays(days);
  c.year = ymd.y;
  c.month = ymd.m;
  c.day = ymd.d;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // 1970-01-01 was a Thursday: day 0 is weekday 4 when Monday is 1.
  c.weekday = static_cast<int>(days + 3 - FloorDiv(days + 3, 7) * 7) + 1;
  // Days since 1 January plus one, so 1 February is 31 + 1 = 32.
  c.year_day = static_cast<int>(days - static_cast<int64_t>(DaysFromCivil(ymd.y, 1, 1))) + 1;
  return c;
}

Time Time::AddSeconds(int64_t seconds) const {
  // The sum is made in 128 bits because `seconds` may be close to the 64-bit limits. Two days of
  // slack leave the exact cut to the constructor, which knows the zone's offset; cutting at the
  // bounds here would lose valid times in zones away from UTC.
  const i128 u = static_cast<i128>(unix_) + seconds;
  const int64_t bounded = static_cast<int64_t>(
      std::clamp<i128>(u, kMinWall - 2 * kSecondsPerDay, kMaxWall + 2 * kSecondsPerDay));
  return Time(bounded, nsec_, loc_);
}

std::string Time::String() const {
  const Civil c = Fields();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Date with fields wide enough that a 64-bit field plus a 64-bit shift never overflows.
static Time DateWide(i128 year, i128 month, i128 day, i128 hour, i128 minute, i128 second,
                     int nanosecond = 0, const Location& location = Location::Local()) {
  i128 y = year;
  // Counting months from 0 lets the floor division give both year carry and month: month 0 is -1,
  // so carry -1 and December; month 14 is 13, so carry 1 and February.
  const i128 m0 = month - 1;
  const i128 carry_years = FloorDiv(m0, 12);
  y += carry_years;
  const int m = static_cast<int>(m0 - carry_years * 12) + 1;

  // Each unit must take its carry before it is split itself. For 00:00:-1, the second becomes 59
  // and the minute -1, then the minute 59 and the hour -1, then the hour 23 and the day one less.
  i128 s = second;
  i128 mi = minute + FloorDiv(s, 60);
  s -= FloorDiv(s, 60) * 60;
  i128 h = hour + FloorDiv(mi, 60);
  mi -= FloorDiv(mi, 60) * 60;
  const i128 d = day + FloorDiv(h, 24);
  h -= FloorDiv(h, 24) * 24;

  // Years beyond these can never come back into range, as the day field moves fewer than 2^66
  // days; clamping keeps the products below within 128 bits.
  y = std::clamp<i128>(y, -(static_cast<i128>(1) << 70), static_cast<i128>(1) << 70);
  // The day is added as a plain count from the first of the month, so 31 April comes out as 1 May.
  const i128 days = DaysFromCivil(y, m, 1) + d - 1;
  const i128 wall = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
  return FromWall(wall, nanosecond, location);
}

void SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  // An empty function is a valid value here: Now tests for it and then uses the system clock.
  ClockRef() = std::move(clock);
}

Time Now() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard<std::mutex> lock(clock_mu);
    // The installed clock runs with clock_mu held, so it must not call Now or SetClock itself: the
    // mutex is not recursive.
    now = ClockRef() ? ClockRef()() : std::chrono::system_clock::now();
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Rounding down keeps the nanoseconds in 0..999999999 before 1970 too: -1 ns becomes second -1
  // with 999999999 ns.
  const int64_t secs = static_cast<int64_t>(FloorDiv(ns.count(), 1000000000));
  const int nsec = static_cast<int>(ns.count() - secs * 1000000000);
  return Time(secs, nsec, Location::Local());
}

Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
          int nanosecond, const Location& location) {
  return DateWide(year, month, day, hour, minute, second, nanosecond, location);
}

// The fields are read in the zone of `now` but the result is made in the local zone, so `now`
// should be a local time. This holds for all four window builders.
Time GetUnixToNewTimeDay(const Time& now, int64_t i) {
  const Civil c = now.Fields();
  return DateWide(c.year, c.month, static_cast<i128>(c.day) + i, 0, 0, 0);
}

// With i = 0 and month = 1 this is the first of the previous month; in January the month field
// becomes 0 and carries to December of the year before.
Time GetUnixToOldYearTime(const Time& now, int64_t i, int64_t month) {
  const Civil c = now.Fields();
  return DateWide(static_cast<i128>(c.year) - i, static_cast<i128>(c.month) - month, 1, 0, 0, 0);
}

// At 01:40 with i = 3 the hour field is -2, which carries to 22:00 of the previous day.
Time GetLastServeralHoursFromZero(const Time& now, int64_t i) {
  const Civil c = now.Fields();
  return DateWide(c.year, c.month, c.day, static_cast<i128>(c.hour) - i, 0, 0);
}

Time GetLastServeralMinuteFromZero(const Time& now, int64_t i) {
  const Civil c = now.Fields();
  return DateWide(c.year, c.month, c.day, c.hour, static_cast<i128>(c.minute) - i, 0);
}

// Moves the day field instead of adding 86400 seconds per day, so the clock time survives a
// daylight-saving change in between.
Time GetFutureDayTime(const Time& refer_time, int64_t i) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, c.month, static_cast<i128>(c.day) + i, c.hour, c.minute, c.second, 0,
                  refer_time.location());
}

// A day the target month lacks runs over into the next: 31 January 2024 plus one month is 31
// February, which becomes 2 March.
Time GetFutureMonthTime(const Time& refer_time, int64_t i) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, static_cast<i128>(c.month) + i, c.day, c.hour, c.minute, c.second, 0,
                  refer_time.location());
}

// 29 February 2024 plus one year becomes 1 March 2025, by the same day carry.
Time GetFutureYearTime(const Time& refer_time, int64_t i) {
  const Civil c = refer_time.Fields();
  return DateWide(static_cast<i128>(c.year) + i, c.month, c.day, c.hour, c.minute, c.second, 0,
                  refer_time.location());
}

// Shifts the hour on the wall clock, whereas AddSeconds shifts the instant; the two can differ
// across a change of offset. 23:15 plus 2 is hour 25, so 01:15 the next day.
Time GetFutureHourTime(const Time& refer_time, int64_t i) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, c.month, c.day, static_cast<i128>(c.hour) + i, c.minute, c.second, 0,
                  refer_time.location());
}

Time GetFutureMinuteTime(const Time& refer_time, int64_t i) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, c.month, c.day, c.hour, static_cast<i128>(c.minute) + i, c.second, 0,
                  refer_time.location());
}

// The clock fields are not checked but carried: hour 24 means midnight at the end of the shifted
// day.
Time GetFutureDayTimeSpecific(const Time& refer_time, int64_t i, int64_t hour, int64_t minute,
                              int64_t second) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, c.month, static_cast<i128>(c.day) + i, hour, minute, second, 0,
                  refer_time.location());
}

// The given day replaces the one of refer_time, so a long month cannot spill over by itself. Day 0
// with i = 1 is the last day of refer_time's own month.
Time GetFutureMonthTimeSpecific(const Time& refer_time, int64_t i, int64_t day, int64_t hour,
                                int64_t minute, int64_t second) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, static_cast<i128>(c.month) + i, day, hour, minute, second, 0,
                  refer_time.location());
}

// Only the year comes from refer_time; month 13 would carry into January of the year after the
// shifted one.
Time GetFutureYearTimeSpecific(const Time& refer_time, int64_t i, int64_t month, int64_t day,
                               int64_t hour, int64_t minute, int64_t second) {
  const Civil c = refer_time.Fields();
  return DateWide(static_cast<i128>(c.year) + i, month, day, hour, minute, second, 0,
                  refer_time.location());
}

Time GetFutureHourTimeSpecific(const Time& refer_time, int64_t i, int64_t minute, int64_t second) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, c.month, c.day, static_cast<i128>(c.hour) + i, minute, second, 0,
                  refer_time.location());
}

// The carry starts at the seconds, so second 60 moves the result on to the next minute.
Time GetFutureMinuteTimeSpecific(const Time& refer_time, int64_t i, int64_t second) {
  const Civil c = refer_time.Fields();
  return DateWide(c.year, c.month, c.day, c.hour, static_cast<i128>(c.minute) + i, second, 0,
                  refer_time.location());
}

}  // namespace platform::timex
