#pragma once
// Calendar helpers: a time value read in a zone, civil construction with carry, the one clock of
// the process, the window builders and shifts used for period filters, and the parsing of
// user-written dates. Apart from Now(), nothing here reads the clock.
//
// Local time is the C library's local zone (the TZ environment variable; call tzset() after
// changing it). Two choices hold for every civil time made in the local zone:
//   - a wall-clock time that does not exist (skipped by a daylight-saving change) is read with the
//     offset in force before the change, so it lands as far after the change as it was written
//     after its start: 02:30 on a night that jumps from 02:00 to 03:00 becomes 03:30;
//   - a wall-clock time that exists twice (repeated by a change back) is the earlier of the two.
// Instants are limited to the four-digit years: a construction that would leave
// 0000-01-01 00:00:00 .. 9999-12-31 23:59:59 (wall clock) stops at that bound, so every time
// written by String() has the form YYYY-MM-DD hh:mm:ss.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::timex {

// The zone a time is read in: the process's local zone, or a fixed offset east of UTC.
class Location {
 public:
  static Location Local() { return Location(); }
  static Location UTC() { return Fixed("UTC", 0); }
  static Location Fixed(std::string name, int offset_seconds);

  bool is_local() const { return local_; }
  // For fixed zones only.
  const std::string& name() const { return name_; }
  int offset() const { return offset_; }

 private:
  Location() = default;
  bool local_ = true;
  std::string name_;
  int offset_ = 0;
};

// Fields of a time on the wall clock of its zone.
struct Civil {
  int64_t year = 0;
  int month = 1;  // 1-12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;   // Monday = 1 .. Sunday = 7
  int year_day = 1;  // 1-366
  int offset = 0;    // seconds east of UTC
  std::string zone;  // abbreviation, e.g. "CST"
};

// An instant with the zone it is read in.
class Time {
 public:
  Time() = default;
  Time(int64_t unix_seconds, int nanosecond, Location location);

  int64_t Unix() const { return unix_; }
  int Nanosecond() const { return nsec_; }
  const Location& location() const { return loc_; }
  Civil Fields() const;

  // A new time, `seconds` later (earlier when negative), nanoseconds kept, limited to the
  // four-digit years.
  Time AddSeconds(int64_t seconds) const;
  // The same instant read in another zone.
  Time In(Location location) const { return Time(unix_, nsec_, std::move(location)); }

  // "YYYY-MM-DD hh:mm:ss" on the wall clock of its zone.
  std::string String() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_ == b.unix_ && a.nsec_ == b.nsec_;
  }

 private:
  int64_t unix_ = 0;
  int nsec_ = 0;
  Location loc_ = Location::Local();
};

// Date(year, month, day, hour, minute, second) made in `location` with `nanosecond`. Fields out of
// their ranges carry: the month into the year first, then seconds into minutes, minutes into
// hours, hours into days, and the day counts from the first of the resulting month (day 0 is the
// last day of the month before). Never fails; see the top of this file for gaps, overlaps and the
// range limit.
Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
          int nanosecond = 0, const Location& location = Location::Local());

// The clock every function reads "now" from. SetClock(nullptr) restores the system clock; tests
// install a fixed instant. Safe to call from any thread.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);
// The current instant, in the local zone.
Time Now();

// Window builders: pure functions of the instant `now` they are given (Y, Mo, Dd, h, m: its fields
// on the local wall clock). A caller that builds both bounds of a window from one `now` gets two
// bounds of the same day, hour or minute, however late in it the job runs.
// Date(Y, Mo, Dd + i, 0, 0, 0): midnight i days from now's day.
Time GetUnixToNewTimeDay(const Time& now, int64_t i);
// Date(Y - i, Mo - month, 1, 0, 0, 0).
Time GetUnixToOldYearTime(const Time& now, int64_t i, int64_t month);
// Date(Y, Mo, Dd, h - i, 0, 0): the start of now's hour, i hours back.
Time GetLastServeralHoursFromZero(const Time& now, int64_t i);
// Date(Y, Mo, Dd, h, m - i, 0): the start of now's minute, i minutes back.
Time GetLastServeralMinuteFromZero(const Time& now, int64_t i);

// Shifts of refer_time keeping its clock time (y, mo, d, hh, mm, ss: its fields), in its zone,
// with zero nanoseconds.
Time GetFutureDayTime(const Time& refer_time, int64_t i);
Time GetFutureMonthTime(const Time& refer_time, int64_t i);
Time GetFutureYearTime(const Time& refer_time, int64_t i);
Time GetFutureHourTime(const Time& refer_time, int64_t i);
Time GetFutureMinuteTime(const Time& refer_time, int64_t i);

// Shifts with explicit lower fields.
Time GetFutureDayTimeSpecific(const Time& refer_time, int64_t i, int64_t hour, int64_t minute,
                              int64_t second);
Time GetFutureMonthTimeSpecific(const Time& refer_time, int64_t i, int64_t day, int64_t hour,
                                int64_t minute, int64_t second);
Time GetFutureYearTimeSpecific(const Time& refer_time, int64_t i, int64_t month, int64_t day,
                               int64_t hour, int64_t minute, int64_t second);
Time GetFutureHourTimeSpecific(const Time& refer_time, int64_t i, int64_t minute, int64_t second);
Time GetFutureMinuteTimeSpecific(const Time& refer_time, int64_t i, int64_t second);

}  // namespace platform::timex
