#pragma once
// Holds job functions inside their job until the test lets them go.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace flowtest {

// Release lets n of them go; Open lets every one go, now and later.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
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
  bool WaitInside(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ == n; });
  }
  int max_inside() const {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, max_inside_ = 0, passes_ = 0;
  bool open_ = false;
};

}  // namespace flowtest
