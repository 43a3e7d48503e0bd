#pragma once
// Waiting in tests: on a condition or an event, never for a fixed time. A loaded two-core machine
// can stall any thread for seconds, so every wait has a generous cap that only a real fault
// reaches, and no test asserts how long something took beyond "it happened before the cap".

#include <absl/synchronization/notification.h>
#include <absl/time/time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::testing {

// How long a test waits for something that normally takes milliseconds.
inline constexpr std::chrono::milliseconds kWaitCap{60000};

// Checks `pred` until it holds, for at most `cap`; returns its last value. The pause between
// checks grows from 1 ms to 20 ms, so that quick events are seen at once and slow ones cost
// little.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds cap = kWaitCap) {
  const auto until = std::chrono::steady_clock::now() + cap;
  std::chrono::milliseconds pause{1};
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

// A one-time event: announced once (later announcements change nothing), waited for by any
// number of threads.
class Notification {
 public:
  void Notify() {
    std::call_once(once_, [this] { n_.Notify(); });
  }
  bool HasBeenNotified() const { return n_.HasBeenNotified(); }
  // True once notified; false when `cap` passed first.
  bool WaitForNotification(std::chrono::milliseconds cap = kWaitCap) const {
    return n_.WaitForNotificationWithTimeout(absl::FromChrono(cap));
  }

 private:
  std::once_flag once_;
  absl::Notification n_;
};

}  // namespace velmora::testing
