#pragma once
// Liveness and readiness of a service, as the metrics listener answers them on /healthz and
// /readyz: each is a set of named checks, asked when the endpoint is requested.
//
// A check reads state that its owner keeps up to date (the job worker's tasks, the last ping of
// a server) and never waits on the network: answering a probe costs microseconds and never stalls
// behind a server that does not answer.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/error.h"

namespace platform::metrics {

// What an endpoint answers: 200 with {"status":"ok"}, or 503 with {"failed": {<check>: <why>},
// "status": "failed"} naming every check that failed.
struct HealthReport {
  int status = 200;
  std::string body;
};

// The longest reason quoted for one check; a longer one is cut.
inline constexpr std::size_t kMaxReason = 512;

class Health {
 public:
  // Quick and non-blocking; an error fails the endpoint with the error's text as the reason.
  using Check = std::function<Status()>;

  // Adds (or replaces) the check named `name`.
  void SetLiveness(const std::string& name, Check check);
  void SetReadiness(const std::string& name, Check check);

  // Every liveness (readiness) check, in name order. No check: 200.
  HealthReport Live() const;
  HealthReport Ready() const;
  // Every readiness check's outcome by name, as Ready weighs them.
  std::map<std::string, Status> ReadyChecks() const;

 private:
  static HealthReport Evaluate(const std::map<std::string, Check>& checks);

  mutable std::mutex mu_;
  std::map<std::string, Check> live_;
  std::map<std::string, Check> ready_;
};

}  // namespace platform::metrics
