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
#include "support/server_process.h"

namespace velmora::e2e {

// MqttConfig on the given Redis server, logging warnings and errors only; `api_timeout` in
// seconds.
ServiceConfig ConfigFor(const Servers& servers, const std::string& gateway, const std::string& api,
                        const std::string& redis, int api_timeout = 10);

// A Redis server of the test's own, so that stopping it disturbs nobody else. Its append-only
// file keeps the project's token across a restart, as a production server's persistence would.
class OwnRedis {
 public:
  // Starts it on a free port with its files in `dir` (output in redis.out).
  bool Start(const std::string& dir);
  // Kills it, keeps it away for `down`, and starts it again on the same port.
  bool Restart(milliseconds down);
  // Stops it (SIGTERM), until StartAgain starts it on the same port.
  void Stop();
  bool StartAgain();
  std::string address() const { return server_.address(); }

 private:
  velmora::testing::ServerProcess server_;
};

// Writes the job's number into the status of o1 and o2 of the seeded orders table.
json::Value NumberedJob(const std::string& project, int n, int retries = 3);
// Names a variable that no job has: fails at the templates with kMissingVariable.
json::Value MissingVariableJob(const std::string& project);
extern const char* const kMissingVariable;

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

// The machine's 1-, 5- and 15-minute load averages ("0.52 1.07 1.25").
std::string LoadAverage();

}  // namespace velmora::e2e
