#pragma once
// Helpers shared by the broker tests: addresses, unique names, a thread-safe message recorder.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mq/mq.h"

namespace platform::mq::testing {

using namespace std::chrono_literals;

// "host:port" from the services' environment.
inline std::pair<std::string, int> SplitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  return {address.substr(0, colon), std::stoi(address.substr(colon + 1))};
}

// A name no other test or run uses.
inline std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Threads of this process right now.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits until the process has at most `want` threads; returns the last count seen.
inline int WaitForThreadCount(int want, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int n = ThreadCount();
  while (n > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    n = ThreadCount();
  }
  return n;
}

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Records what a handler receives; Wait... block until enough arrived.
class Recorder {
 public:
  Handler handler() {
    return [this](const std::string& topic, std::vector<std::string> parts,
                  const std::string& payload) {
      // Notified under the lock: a waiter that sees the message may destroy the recorder.
      std::lock_guard lock(mu_);
      messages_.push_back({topic, std::move(parts), payload});
      cv_.notify_all();
    };
  }

  // True when at least n messages arrived within the timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

  // True when a message with this payload arrived within the timeout.
  bool WaitForPayload(const std::string& payload, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return HasLocked(payload); });
  }

  bool Has(const std::string& payload) {
    std::lock_guard lock(mu_);
    return HasLocked(payload);
  }

  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) out.push_back(m.payload);
    return out;
  }

 private:
  bool HasLocked(const std::string& payload) const {
    for (const auto& m : messages_) {
      if (m.payload == payload) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace platform::mq::testing
