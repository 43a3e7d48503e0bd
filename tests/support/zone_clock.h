#pragma once
// Runs a test in a named time zone, with the process clock stopped at a chosen wall time when
// asked. Restores the zone (TZ as it was, or unset) and the system clock when it goes out of scope.
// Tests change the zone only through this, so that no test leaves its zone to the next one.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/timex/time.h"

namespace velmora::testing {

class ZoneAndClock {
 public:
  // zone: a TZ value; nullptr leaves TZ unset.
  explicit ZoneAndClock(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    SetZone(zone);
  }
  ~ZoneAndClock() {
    platform::timex::SetClock(nullptr);
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneAndClock(const ZoneAndClock&) = delete;
  ZoneAndClock& operator=(const ZoneAndClock&) = delete;

  // nullptr unsets TZ (the system's zone).
  void SetZone(const char* zone) {
    if (zone) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Stops the clock at this local wall time; returns that instant.
  platform::timex::Time Stop(int year, int month, int day, int hour, int minute, int second) {
    platform::timex::Time t = platform::timex::Date(year, month, day, hour, minute, second);
    StopAt(t);
    return t;
  }
  void StopAt(const platform::timex::Time& t) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
    platform::timex::SetClock([at] { return at; });
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace velmora::testing
