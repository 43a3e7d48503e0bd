#include "platform/log/summary.h"

#include <thread>

#include "platform/log/log.h"

namespace platform::log {

IntervalSummary::IntervalSummary(int level, std::chrono::milliseconds interval, LineFunc line)
    : state_(std::make_shared<State>()) {
  state_->level = level;
  state_->interval = interval;
  state_->line = std::move(line);
}

IntervalSummary::~IntervalSummary() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  WritePending(*state_);
  state_->wake.notify_all();
}

void IntervalSummary::WritePending(State& s) {
  if (s.pending == 0) return;
  Write(s.level, s.line(s.pending, s.last));
  s.pending = 0;
  s.last.clear();
  s.written = true;
  s.last_line = std::chrono::steady_clock::now();
}

void IntervalSummary::Add(std::string last) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  s.pending++;
  s.last = std::move(last);
  const auto now = std::chrono::steady_clock::now();
  if (!s.written || now - s.last_line >= s.interval) {
    WritePending(s);
    return;
  }
  if (s.flusher) return;
  // The rest of the interval is counted; a task of its own writes the line when it ends, also
  // when no further event comes to do it. It shares the state, so it may outlive this object.
  s.flusher = true;
  std::thread([shared = state_] {
    State& st = *shared;
    std::unique_lock wait_lock(st.mu);
    st.wake.wait_until(wait_lock, st.last_line + st.interval, [&] { return st.closing; });
    if (!st.closing) WritePending(st);
    st.flusher = false;
  }).detach();
}

}  // namespace platform::log
