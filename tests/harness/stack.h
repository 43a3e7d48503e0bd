#pragma once
// What many-job runs of the end-to-end harness add: the service's configuration for the servers
// of the environment, the ledger of what the gateway stand-in recorded, and process usage.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/harness.h"

namespace velmora::e2e {

// MqttConfig on the given Redis server, logging warnings and errors only; `api_timeout` in
// seconds.
ServiceConfig ConfigFor(const Servers& servers, const std::string& gateway, const std::string& api,
                        const std::string& redis, int api_timeout = 10);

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
