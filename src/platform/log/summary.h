#pragma once
// One log line per interval for events that can come by the thousand (a backlog of jobs left
// unhandled, say), where a line for each would bury everything else in the log: the first event
// after a quiet interval is written at once, the events of the interval that follows are counted
// and written as one line when it ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::log {

class IntervalSummary {
 public:
  // Makes a line's text: `count` events, the last of which `last` describes.
  using LineFunc = std::function<std::string(uint64_t count, const std::string& last)>;

  IntervalSummary(int level, std::chrono::milliseconds interval, LineFunc line);
  // Writes what is still counted.
  ~IntervalSummary();
  IntervalSummary(const IntervalSummary&) = delete;
  IntervalSummary& operator=(const IntervalSummary&) = delete;

  // Counts one event, described by `last`.
  void Add(std::string last);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    int level;
    std::chrono::milliseconds interval;
    LineFunc line;
    std::chrono::steady_clock::time_point last_line{};
    bool written = false;
    uint64_t pending = 0;
    std::string last;
    bool flusher = false;  // a task waits to write the pending line
    bool closing = false;
  };
  // Writes the pending line (state locked).
  static void WritePending(State& s);

  std::shared_ptr<State> state_;
};

}  // namespace platform::log
