#pragma once
// The end-to-end harness: the built service, the gateway stand-in and the platform API stand-in
// run as child processes against the real servers of scripts/services.sh. The stand-ins pick
// their own ports and report them in a ready file. Each process writes its output into files of one
// scratch directory, which the failure messages name.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/sections.h"
#include "platform/json/json.h"
#include "support/wait.h"

namespace velmora::e2e {

namespace json = platform::json;
using std::chrono::milliseconds;

std::string ReadFile(const std::string& path);
using velmora::testing::kWaitCap;
using velmora::testing::WaitUntil;
// A fresh scratch directory below the test temporary directory.
std::string MakeScratchDir(const std::string& name);

// A child process whose standard output and error go to files.
class Process {
 public:
  Process() = default;
  ~Process();  // kills a process still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (a path) with the extra environment entries ("NAME=value"). The workflow
  // client's variables of the test's own environment (ZEEBE_ADDRESS, ...) are not passed on.
  bool Start(const std::vector<std::string>& argv, const std::string& out_file,
             const std::string& err_file, const std::vector<std::string>& env = {});
  void Signal(int sig) const;
  // The exit status (a signal that ended it as 128 + number), or nullopt when it still runs
  // after `timeout`.
  std::optional<int> Wait(milliseconds timeout);
  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Sends an HTTP request to host:port and decodes the JSON answer (null when it is not JSON).
struct HttpAnswer {
  int status = 0;
  std::string body;
  json::Value value;
};
HttpAnswer Http(const std::string& address, const std::string& method, const std::string& path,
                const std::string& body = "");

// The platform API stand-in.
class DevApi {
 public:
  // `redis` empty: tokens are not checked. `extra`: further flags (--no-store, --delay-ms ...).
  // `record`: every request also goes to api.jsonl in `dir`.
  bool Start(const std::string& dir, const std::string& mongo, const std::string& redis,
             const std::vector<std::string>& extra = {}, bool record = true);
  const std::string& address() const { return address_; }
  std::vector<json::Value> Requests() const;
  void ClearRequests() const;
  // POST /_devapi/faults with the given fault; DELETE it for ClearFaults.
  bool AddFault(const json::Value& fault) const;
  bool ClearFaults() const;
  std::string log() const;
  Process& process() { return process_; }

 private:
  Process process_;
  std::string dir_, address_;
};

// The gateway stand-in. Records are read from its record file rather than its control endpoint,
// which answers every record so far: many-job runs hold tens of thousands.
class DevGateway {
 public:
  // `flags` are added to the stand-in's command line (--max-job-timeout-ms 3000, say).
  bool Start(const std::string& dir, const std::vector<std::string>& flags = {});
  const std::string& gateway() const { return gateway_; }
  const std::string& control() const { return control_; }
  // Adds one job; returns its key (0, and a test failure, when it was refused).
  int64_t Submit(const json::Value& job) const;
  // Adds the jobs (one request); returns their keys, empty on failure.
  std::vector<int64_t> SubmitAll(const json::Value& jobs) const;
  // ActivateJobs/CompleteJob/FailJob answer UNAVAILABLE for the next `count` calls.
  bool Unavailable(const std::string& method, int count, int delay_ms = 0) const;
  // The next `count` calls of `method` are refused with `code` ("RESOURCE_EXHAUSTED", ...).
  bool Refuse(const std::string& method, int count, const std::string& code) const;
  // The next `count` CompleteJob/FailJob calls are carried out, but answered UNAVAILABLE.
  bool LoseAnswers(const std::string& method, int count) const;
  // The next `count` CompleteJob/FailJob calls are carried out at once and answered after
  // `delay_ms`.
  bool LateAnswers(const std::string& method, int count, int delay_ms) const;
  // GET /jobs: key → state ("activatable", "activated", "completed", "failed").
  std::map<int64_t, std::string> States() const;
  // The first accepted completion or failure of the job, waiting up to `timeout`; null if none.
  json::Value WaitOutcome(int64_t key, milliseconds timeout) const;
  std::vector<json::Value> Records() const;
  // GET /tokens: the calls taken by access token and those refused for want of one.
  json::Value TokenCalls() const;
  Process& process() { return process_; }

 private:
  Process process_;
  std::string dir_, gateway_, control_;
};

// The token server stand-in (tools/devauth).
class DevAuth {
 public:
  // `flags`: --client-id, --client-secret, --key, --lifetime-ms ... as the stand-in takes them.
  bool Start(const std::string& dir, const std::vector<std::string>& flags);
  // Kills it (it is out of reach until StartAgain).
  void Stop();
  // Starts it again with the same flags on the same port.
  bool StartAgain();
  const std::string& url() const { return url_; }
  // GET /requests: the token requests so far.
  std::vector<json::Value> Requests() const;

 private:
  bool Launch(const std::string& listen);
  Process process_;
  std::string dir_, address_, url_;
  std::vector<std::string> flags_;
};

// What the generated configuration of the service holds.
struct ServiceConfig {
  std::string gateway;                         // host:port of the gateway stand-in
  std::string api;                             // host:port of the platform API stand-in
  std::string mongo;                           // connection string
  std::string redis_type = "single";           // or "cluster"
  std::vector<std::string> redis;              // addresses
  platform::config::TLS redis_tls;             // redis.tls and its files (keys left out while off)
  std::string redis_username, redis_password;  // left out while empty
  std::string mq_type = "mqtt";                // or "rabbit"
  std::string mq_host, mq_user, mq_password, mq_vhost;
  int mq_port = 0;
  std::string mq_extra;  // further lines of the broker's section ("  tls: true\n  caFile: x\n")
  int log_level = 5;
  std::string log_output = "stderr";  // or "file"
  std::string log_file;
  int api_timeout = 10;        // seconds
  std::string applied_prefix;  // zeebe.appliedRecordPrefix; empty: left out (the default)
  bool plaintext = true;       // zeebe.usePlaintextConnection
  std::string zeebe_extra;     // further lines of the zeebe section ("  clientId: x\n")
  std::string api_extra;       // further lines of the api section ("  maxResponseBytes: 4096\n")
  std::string metrics_addr;    // metrics.addr; empty: no listener
  bool print_config = false;
};

// The configuration file as YAML.
std::string RenderConfig(const ServiceConfig& c);

// The service binary with a generated configuration; its files in `dir` are named after `name`
// (<name>.yaml, .out, .err), so that several processes can share a directory.
class Service {
 public:
  bool Start(const std::string& dir, const ServiceConfig& config,
             const std::string& name = "velmora");
  // The same with further environment entries ("NAME=value").
  bool Start(const std::string& dir, const ServiceConfig& config, const std::string& name,
             const std::vector<std::string>& env);
  // SIGTERM, then the exit status (nullopt when it did not end within `timeout`).
  std::optional<int> Stop(milliseconds timeout = kWaitCap);
  std::optional<int> Wait(milliseconds timeout) { return process_.Wait(timeout); }
  void Signal(int sig) const { process_.Signal(sig); }
  bool running() const { return process_.running(); }
  // Standard error and standard output so far.
  std::string err() const;
  std::string out() const;
  bool WaitErr(const std::string& text, milliseconds timeout) const;
  const std::string& dir() const { return dir_; }
  Process& process() { return process_; }

 private:
  Process process_;
  std::string dir_, name_;
};

}  // namespace velmora::e2e
