#pragma once
// The workflow client: one gRPC channel to the engine's gateway, shared by the job workers and by
// every completion and failure command. Safe for concurrent use.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/config/sections.h"
#include "platform/flow/job.h"
#include "proto/gateway.grpc.pb.h"

namespace platform::flow {

// The commands a job function sends about its job. Errors carry the gRPC status as
// "rpc error: code = <Code> desc = <message>".
class JobClient {
 public:
  virtual ~JobClient() = default;

  // Completes job `key`; `variables` is the JSON object text that the engine merges into the
  // process. Bounded by the context's deadline.
  virtual Status CompleteJob(const Context& ctx, int64_t key, const std::string& variables) = 0;
  // Fails job `key`, leaving it `retries` retries; the message is sent as it is.
  virtual Status FailJob(const Context& ctx, int64_t key, int32_t retries,
                         const std::string& message) = 0;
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
};

// Runs once per activated job, on one of the worker's handler tasks.
using JobFunc = std::function<void(JobClient& client, const Job& job)>;

class JobWorker;

class Client : public JobClient, public std::enable_shared_from_this<Client> {
 public:
  // Use NewZeebe.
  Client(std::string address, bool plaintext, std::shared_ptr<grpc::Channel> channel);
  ~Client() override;

  Status CompleteJob(const Context& ctx, int64_t key, const std::string& variables) override;
  Status FailJob(const Context& ctx, int64_t key, int32_t retries,
                 const std::string& message) override;
  std::string Describe() const override;

  // Opens a worker that polls and handles jobs in its own tasks until it or this client is
  // closed. Does not block. On a closed client the worker is returned closed.
  std::shared_ptr<JobWorker> NewJobWorker(WorkerOptions options, JobFunc fn);

  // One activation call. `call` carries the deadline and lets another task cancel the call;
  // every job received is passed to `on_job` as it arrives. Fails with the call's gRPC status.
  Status ActivateJobs(grpc::ClientContext& call,
                      const gateway_protocol::ActivateJobsRequest& request,
                      const std::function<void(Job)>& on_job);

  // Closes every worker opened on this client, then releases the connection. Commands sent
  // afterwards fail. A second call fails with "grpc: the client connection is closing".
  Status Close();

  const std::string& address() const { return address_; }

 private:
  std::shared_ptr<gateway_protocol::Gateway::Stub> stub() const;

  const std::string address_;
  const bool plaintext_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<gateway_protocol::Gateway::Stub> stub_;
  std::vector<std::weak_ptr<JobWorker>> workers_;
  bool closed_ = false;
};

// The error text of a failed gRPC call: "rpc error: code = <Code> desc = <message>".
std::string RpcErrorText(const grpc::Status& status);

// Gives the call the context's deadline, if it has one.
void ApplyDeadline(grpc::ClientContext& call, const Context& ctx);

// A workflow client and the clean-up function that closes it.
struct Zeebe {
  std::shared_ptr<Client> client;
  CleanupFunc cleanup;
};

// Creates the workflow client for the gateway at `GatewayAddress` ("host:port"), without TLS when
// `UsePlaintextConnection` is set and otherwise with TLS checked against the system's root
// certificates. Connecting happens lazily, on the first call. Errors:
// "创建流程引擎客户端错误: <cause>". The clean-up closes the client and logs
// "zb close error: <cause>" if that fails.
Result<Zeebe> NewZeebe(const config::Zeebe& section);

}  // namespace platform::flow
