#pragma once
// Holds job functions inside their job until the test lets them go.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/wait.h"

namespace flowtest {

// Release lets n of them go; Open lets every one go, now and later.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    ++entered_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return passes_ > 0 || open_; });
    if (!open_) --passes_;
    --inside_;
    cv_.notify_all();
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    passes_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitInside(int n, std::chrono::milliseconds timeout = velmora::testing::kWaitCap) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ == n; });
  }
  // Job functions that have entered so far, let go or not.
  int entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int max_inside() const {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, entered_ = 0, max_inside_ = 0, passes_ = 0;
  bool open_ = false;
};

}  // namespace flowtest
