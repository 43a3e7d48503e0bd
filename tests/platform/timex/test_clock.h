#pragma once
// Test helper: run in a named time zone with the process clock stopped at a chosen wall time.
// Restores the zone and the system clock when it goes out of scope.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/timex/time.h"

namespace platform::timex::testing {

class ZoneAndClock {
 public:
  explicit ZoneAndClock(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    SetZone(zone);
  }
  ~ZoneAndClock() {
    SetClock(nullptr);
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneAndClock(const ZoneAndClock&) = delete;
  ZoneAndClock& operator=(const ZoneAndClock&) = delete;

  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // Stops the clock at this local wall time; returns that instant.
  Time Stop(int year, int month, int day, int hour, int minute, int second) {
    Time t = Date(year, month, day, hour, minute, second);
    StopAt(t);
    return t;
  }
  void StopAt(const Time& t) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
    SetClock([at] { return at; });
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace platform::timex::testing
