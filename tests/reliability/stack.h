#pragma once
// The whole stack for many-job runs: the platform API stand-in (optionally without storing), the
// gateway stand-in and one or more service processes, built on the end-to-end harness. Outcomes
// are read from the gateway stand-in's record file instead of its control endpoint, since that
// endpoint answers every record so far and runs here hold tens of thousands.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../e2e/fixture.h"
#include "../e2e/harness.h"

namespace velmora::e2e {

// The platform API stand-in started with extra flags (--no-store, --delay-ms ...).
class Api {
 public:
  bool Start(const std::string& dir, const std::string& mongo, const std::string& redis,
             const std::vector<std::string>& extra);
  const std::string& address() const { return address_; }
  // POST /_devapi/faults with the given fault.
  bool AddFault(const json::Value& fault) const;
  bool ClearFaults() const;

 private:
  Process process_;
  std::string address_;
};

// The gateway stand-in, with its control address and record file.
class Gateway {
 public:
  bool Start(const std::string& dir);
  const std::string& gateway() const { return gateway_; }
  const std::string& control() const { return control_; }
  // Adds the jobs (one request); returns their keys, empty on failure.
  std::vector<int64_t> Submit(const json::Value& jobs) const;
  // ActivateJobs/CompleteJob/FailJob answer UNAVAILABLE for the next `count` calls.
  bool Unavailable(const std::string& method, int count, int delay_ms = 0) const;
  // GET /jobs: key → state ("activatable", "activated", "completed", "failed").
  std::map<int64_t, std::string> States() const;
  // The first accepted completion or failure of the job, waiting up to `timeout`; null if none.
  json::Value WaitOutcome(int64_t key, milliseconds timeout) const;
  // Every record so far, read from the record file.
  std::vector<json::Value> Records() const;
  Process& process() { return process_; }

 private:
  Process process_;
  std::string dir_, gateway_, control_;
};

// One service process with a generated configuration; `api_timeout` in seconds.
class Worker {
 public:
  bool Start(const std::string& dir, const std::string& name, ServiceConfig config,
             int api_timeout = 10);
  Process& process() { return process_; }
  std::string err() const { return ReadFile(dir_ + "/" + name_ + ".err"); }
  bool WaitErr(const std::string& text, milliseconds timeout) const;

 private:
  Process process_;
  std::string dir_, name_;
};

// The service's configuration for the servers of the environment (MQTT mode, one Redis).
ServiceConfig ConfigFor(const Servers& servers, const std::string& gateway, const std::string& api,
                        const std::string& redis);

// What the records tell about the jobs.
struct Ledger {
  std::map<int64_t, int> completions;                // accepted CompleteJob calls per job
  std::map<int64_t, int> final_fails;                // accepted FailJob calls with no retries left
  std::map<int64_t, std::string> last_fail_message;  // of every accepted FailJob call
  std::map<int64_t, int64_t> activated_at;           // first activation, ms
  std::map<int64_t, int64_t> finished_at;            // accepted completion or final failure, ms
  // Jobs handed out again while an earlier hand-out was neither answered nor timed out.
  std::vector<int64_t> overlapping;
  int refused_answers = 0;  // CompleteJob/FailJob calls answered NOT_FOUND
};
Ledger ReadLedger(const std::vector<json::Value>& records);

// Peak resident set (VmHWM) and CPU seconds (user + system) of a running process.
struct Usage {
  int64_t peak_rss_kb = 0;
  double cpu_seconds = 0;
  int64_t context_switches = 0;  // summed over the threads alive now
};
Usage ReadUsage(pid_t pid);

}  // namespace velmora::e2e
