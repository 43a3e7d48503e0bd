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
#include "platform/flow/job_client.h"
#include "proto/gateway.grpc.pb.h"

namespace platform::flow {

class JobWorker;

class Client : public JobClient, public std::enable_shared_from_this<Client> {
 public:
  // Use NewZeebe.
  Client(std::string address, bool plaintext, std::shared_ptr<grpc::Channel> channel);
  ~Client() override;

  Status CompleteJob(const Context& ctx, int64_t key, const std::string& variables) override;
  Status FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& message,
                 std::chrono::milliseconds retry_backoff) override;
  std::string Describe() const override;

  // Opens a worker that polls and handles jobs in its own tasks until it or this client is
  // closed. Does not block. On a closed client the worker is returned closed.
  std::shared_ptr<JobWorker> NewJobWorker(WorkerOptions options, JobFunc fn);

  // One activation call. `call` carries the deadline and lets another task cancel the call;
  // every job received is passed to `on_job` as it arrives. Fails with the call's gRPC status.
  Status ActivateJobs(grpc::ClientContext& call,
                      const gateway_protocol::ActivateJobsRequest& request,
                      const std::function<void(Job)>& on_job);

  // The gateway's view of the cluster: its brokers with their partitions, the cluster's size,
  // partition count and replication factor. Within the context's deadline; fails with the
  // call's gRPC status.
  Result<gateway_protocol::TopologyResponse> Topology(const Context& ctx);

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
// The error code of a gRPC status code: UNAVAILABLE and RESOURCE_EXHAUSTED (a gateway out of reach
// or pushing back) are kUnavailable; NOT_FOUND, DEADLINE_EXCEEDED, CANCELLED map to their own;
// INVALID_ARGUMENT, FAILED_PRECONDITION and OUT_OF_RANGE are kInvalidArgument; the rest internal.
ErrorCode RpcErrorCode(grpc::StatusCode code);
// The error of a failed gRPC call, with its text and code as above.
Error RpcError(const grpc::Status& status);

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
