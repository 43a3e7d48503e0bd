/*
 * Runs one thread per probe: each stores its ping's start and then its answer in its own slot of
 * states_, and Readiness judges that slot against the clock when asked. One mutex guards the
 * slots, the thread list and the stop flag, and is released while a ping runs. After Stop, Start
 * does nothing.
 */
#include "platform/metrics/pinger.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform::metrics {
namespace {

int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Status ProbeReadiness(const ProbeState& state, std::chrono::steady_clock::time_point now,
                      std::chrono::milliseconds limit) {
  if (!state.last) return Error("no ping has answered yet");
  // Comes before the look at the last answer, so that an earlier success can't hide a ping that
  // hangs.
  if (state.pinging_since && now - *state.pinging_since > limit) {
    return Errorf("no answer to a ping for {} ms", Millis(now - *state.pinging_since));
  }
  if (!state.last->ok()) return *state.last;
  // Catches pinging that has ceased, as after Stop: with a limit of 10000 ms, a success 12000 ms
  // old gives an error.
  if (!state.pinging_since && now - state.answered > limit) {
    return Errorf("no ping for {} ms", Millis(now - state.answered));
  }
  return Status::Ok();
}

// An interval of zero or less becomes 1 ms, or the wait in Run would return at once and the loop
// would spin.
Pinger::Pinger(std::vector<Probe> probes, std::chrono::milliseconds interval)
    : probes_(std::move(probes)),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      states_(probes_.size()) {}

Pinger::~Pinger() { Stop(); }

void Pinger::Start() {
  std::lock_guard lock(mu_);
  if (stopping_ || !tasks_.empty()) return;
  for (std::size_t i = 0; i < probes_.size(); ++i) tasks_.emplace_back([this, i] { Run(i); });
}

void Pinger::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  cv_.notify_all();
  // Joined without the lock: Run takes it again to store its answer, so holding it here would
  // deadlock.
  for (auto& t : tasks) t.join();
}

void Pinger::Run(std::size_t index) {
  const Probe& probe = probes_[index];
  std::unique_lock lock(mu_);
  while (!stopping_) {
    states_[index].pinging_since = std::chrono::steady_clock::now();
    lock.unlock();
    Status answer = probe.ping(Context::Background().WithTimeout(interval_));
    lock.lock();
    ProbeState& state = states_[index];
    state.last = std::move(answer);
    state.answered = std::chrono::steady_clock::now();
    state.pinging_since.reset();
    cv_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

Status Pinger::Readiness(const std::string& name) const {
  for (std::size_t i = 0; i < probes_.size(); ++i) {
    if (probes_[i].name != name) continue;
    std::lock_guard lock(mu_);
    return ProbeReadiness(states_[i], std::chrono::steady_clock::now(), 2 * interval_);
  }
  return Errorf("no probe named {}", name);
}

std::vector<std::string> Pinger::names() const {
  std::vector<std::string> out;
  for (const auto& p : probes_) out.push_back(p.name);
  return out;
}

}  // namespace platform::metrics
