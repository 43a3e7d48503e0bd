#pragma once
// Pings the servers a service depends on, each on its own task and schedule, and keeps the last
// answer of each for the readiness checks. The pings never run on a job's path, and a server that
// does not answer holds up only its own task.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::metrics {

// One server to ping: its name (the name of its readiness check) and the ping, which must honour
// the context's deadline.
struct Probe {
  std::string name;
  std::function<Status(const Context&)> ping;
};

// What is known of one probe.
struct ProbeState {
  std::optional<Status> last;                                          // the last answer; none yet
  std::chrono::steady_clock::time_point answered;                      // when it came
  std::optional<std::chrono::steady_clock::time_point> pinging_since;  // a ping under way
};

// The readiness of one probe: its last ping succeeded and no ping has gone unanswered for longer
// than `limit`. Errors: "no ping has answered yet", the last ping's error, "no answer to a ping
// for <n> ms".
Status ProbeReadiness(const ProbeState& state, std::chrono::steady_clock::time_point now,
                      std::chrono::milliseconds limit);

class Pinger {
 public:
  // Each probe is pinged at once and then every `interval`, each ping bounded by `interval`.
  Pinger(std::vector<Probe> probes, std::chrono::milliseconds interval);
  ~Pinger();  // stops the tasks
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  void Start();
  // Stops pinging and waits for the pings under way (each ends by its deadline).
  void Stop();

  // ProbeReadiness of the probe named `name`, a ping unanswered for two intervals counting as
  // failed. An unknown name is an error.
  Status Readiness(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  void Run(std::size_t index);

  const std::vector<Probe> probes_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ProbeState> states_;
  bool stopping_ = false;
  std::vector<std::thread> tasks_;
};

}  // namespace platform::metrics
