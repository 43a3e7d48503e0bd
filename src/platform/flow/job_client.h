#pragma once
// What a job function and the flow lifecycle see of the workflow engine: the commands about one
// job and the settings of a job worker. Free of the gRPC headers, which only the client
// implementation (zeebe.h) and the worker (worker.h) include.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/flow/job.h"

namespace platform::flow {

// The commands a job function sends about its job. Errors carry the gRPC status as
// "rpc error: code = <Code> desc = <message>".
class JobClient {
 public:
  virtual ~JobClient() = default;

  // Completes job `key`; `variables` is the JSON object text that the engine merges into the
  // process. Bounded by the context's deadline.
  virtual Status CompleteJob(const Context& ctx, int64_t key, const std::string& variables) = 0;
  // Fails job `key`, leaving it `retries` retries; the message is sent as it is. The engine hands
  // the job out again no sooner than `retry_backoff` from now.
  virtual Status FailJob(const Context& ctx, int64_t key, int32_t retries,
                         const std::string& message, std::chrono::milliseconds retry_backoff) = 0;
  // A short description for diagnostic lines.
  virtual std::string Describe() const = 0;
};

// Settings of one job worker. The defaults are the ones every worker of the platform uses.
struct WorkerOptions {
  std::string type;
  std::string name = "default";
  // Jobs held at once: queued plus being handled.
  int max_jobs_active = 32;
  // Jobs handled at the same time (handler tasks).
  int concurrency = 4;
  std::chrono::milliseconds poll_interval{100};
  // A new activation is sent once the jobs held are at most round(threshold × max_jobs_active).
  double poll_threshold = 0.3;
  // How long the engine waits for a completion or failure before it hands a job out again.
  std::chrono::milliseconds job_timeout{300000};
  // How long the gateway may hold an activation open waiting for jobs.
  std::chrono::milliseconds request_timeout{10000};
  // Deadline of one activation call.
  std::chrono::milliseconds call_deadline{20000};
  // Variables to fetch; empty fetches all.
  std::vector<std::string> fetch_variables;
  // Longest pause between activation attempts after failures.
  std::chrono::milliseconds max_backoff{5000};
  // Also keep a job stream open, on which the gateway pushes jobs as they become activatable.
  // Its jobs join the same queue, under the same limit of max_jobs_active held.
  bool stream = false;
  // How long one stream lives before it is opened anew; 0: no limit.
  std::chrono::milliseconds stream_timeout{0};
  // Tenants named in every activation request and job stream; empty: none named.
  std::vector<std::string> tenant_ids;
};

// Runs once per activated job, on one of the worker's handler tasks.
using JobFunc = std::function<void(JobClient& client, const Job& job)>;

class JobWorker;

}  // namespace platform::flow
