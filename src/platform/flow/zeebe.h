#pragma once
// The workflow client: one gRPC channel to the engine's gateway, shared by the job workers and by
// every completion and failure command. Safe for concurrent use.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/config/sections.h"
#include "platform/flow/job.h"
#include "platform/flow/job_client.h"
#include "platform/flow/oauth.h"
#include "platform/flow/tls_cause.h"
#include "proto/gateway.grpc.pb.h"

namespace platform::flow {

class JobWorker;

// Told of each activation call made (so that another task can cancel it) and, with nullptr, of
// its end; answers false when no call should be sent any more.
using CallTracker = std::function<bool(grpc::ClientContext* call)>;

// Every call carries the access token of `tokens` when the client has one (see oauth.h); a call
// the gateway refuses as UNAUTHENTICATED, or as carrying more metadata than it takes (a token too
// large, TokenTooLarge), is sent once more at once with a renewed token.
class Client : public JobClient, public std::enable_shared_from_this<Client> {
 public:
  // Use NewZeebe. `tokens` null: calls carry no access token. `tls`: what the channel connects
  // with, for finding the cause of a call that failed at TLS (see CallError); none: not looked
  // for.
  Client(std::string address, bool plaintext, std::shared_ptr<grpc::Channel> channel,
         std::shared_ptr<TokenSource> tokens = nullptr,
         std::optional<TlsSettings> tls = std::nullopt);
  ~Client() override;

  Status CompleteJob(const Context& ctx, int64_t key, const std::string& variables) override;
  Status FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& message,
                 std::chrono::milliseconds retry_backoff) override;
  std::string Describe() const override;

  // Opens a worker that polls and handles jobs in its own tasks until it or this client is
  // closed. Does not block. On a closed client the worker is returned closed.
  std::shared_ptr<JobWorker> NewJobWorker(WorkerOptions options, JobFunc fn);

  // One activation, on calls made here with `deadline`: every job received is passed to `on_job`
  // as it arrives. Each call is reported to `track` when one is given, which may cancel it from
  // another task (a call it refuses is not sent, and the activation succeeds). A call refused as
  // UNAUTHENTICATED before any job arrived is sent once more with a renewed token. Fails with the
  // call's gRPC status, or with the error of the access token when none can be had.
  Status ActivateJobs(std::chrono::system_clock::time_point deadline,
                      const gateway_protocol::ActivateJobsRequest& request,
                      const std::function<void(Job)>& on_job, const CallTracker& track = {});

  // The gateway's view of the cluster: its brokers with their partitions, the cluster's size,
  // partition count and replication factor. Within the context's deadline and with the access
  // token, as every call; fails with the call's gRPC status or the token's error.
  Result<gateway_protocol::TopologyResponse> Topology(const Context& ctx);
  // One job stream: the gateway pushes each job it activates for the stream as one message.
  // Before each read `ready` is asked and may wait: while it waits the stream is not read, so
  // gRPC's flow control holds the gateway back. Each job read is given to `take`, which may wait
  // too. Either answering false cancels the call and ends the stream with success (a job that
  // `take` refused is left to its job timeout). The call ends at `deadline` (its lifetime) and is
  // reported to `track` like an activation call (a call it refuses is not sent, and the stream
  // ends with success). A call refused as UNAUTHENTICATED before any job arrived is opened once
  // more with a renewed token. Fails with the call's gRPC status, its code also in `code` (so
  // that a gateway without streams, UNIMPLEMENTED, can be told apart), or with the error of the
  // access token when none can be had.
  Status StreamJobs(std::chrono::system_clock::time_point deadline,
                    const gateway_protocol::StreamActivatedJobsRequest& request,
                    const std::function<bool()>& ready, const std::function<bool(Job)>& take,
                    const CallTracker& track, grpc::StatusCode* code);

  // Closes every worker opened on this client, then releases the connection. Commands sent
  // afterwards fail. A second call fails with "grpc: the client connection is closing".
  Status Close();

  const std::string& address() const { return address_; }
  // The source of access tokens; null when calls carry none.
  const std::shared_ptr<TokenSource>& tokens() const { return tokens_; }

 private:
  std::shared_ptr<gateway_protocol::Gateway::Stub> stub() const;
  // One unary call within the context's deadline, carrying the access token; the answer goes to
  // `answer` when one is given.
  template <typename Request, typename Response>
  Status Unary(const Context& ctx,
               grpc::Status (gateway_protocol::Gateway::Stub::*method)(grpc::ClientContext*,
                                                                       const Request&, Response*),
               const Request& request, Response* answer = nullptr);
  // Every call to the gateway: calls `once` (stub, call, received) on a call made here within the
  // context's deadline and carrying the access token, reported to `track` when given (a call it
  // refuses is not sent, and the result is success). A call refused as UNAUTHENTICATED or for a
  // token too large before any job was received is made once more with a renewed token. The last
  // call's gRPC code goes to `code` when given.
  template <typename Once>
  Status Renewing(const Context& ctx, const CallTracker* track, grpc::StatusCode* code,
                  const Once& once);
  // The error of a failed call: RpcError's, with the cause of a failure at TLS in front of it
  // ("TLS: the gateway's certificate has expired (...): rpc error: ...") when the status may
  // be one (MayBeTlsFailure) and a handshake of the client's own, within the context's deadline
  // and at most kTlsProbeTimeout, finds the cause (TlsCause). One handshake at a time; its cause
  // serves the same failure text for kTlsCauseKept.
  Error CallError(const grpc::Status& status, const Context& ctx) const;
  // The access token for a call (empty without a token source).
  Result<std::string> Token(const Context& ctx) const;
  // After `refused` came back UNAUTHENTICATED or for a token too large: the token to send the
  // call with once more, or the error to end the call with.
  Result<std::string> RenewAfter(const Context& ctx, const grpc::Status& refused,
                                 const std::string& token) const;

  const std::string address_;
  const bool plaintext_;
  const std::shared_ptr<TokenSource> tokens_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<gateway_protocol::Gateway::Stub> stub_;
  std::vector<std::weak_ptr<JobWorker>> workers_;
  bool closed_ = false;
  // The last cause found for a failure at TLS.
  const std::optional<TlsSettings> tls_;
  mutable std::mutex probe_mu_;  // held while a handshake looks for a cause
  mutable std::mutex tls_mu_;    // guards the three below
  mutable std::string tls_failure_;
  mutable std::string tls_cause_;
  mutable std::chrono::steady_clock::time_point tls_found_at_{};
};

// The error text of a failed gRPC call: "rpc error: code = <Code> desc = <message>".
std::string RpcErrorText(const grpc::Status& status);
// Whether the gateway refused a call because its metadata (the access token, in practice) is larger
// than it takes: RESOURCE_EXHAUSTED speaking of metadata or headers.
bool TokenTooLarge(const grpc::Status& status);
// The warning about such a refusal of `token` by the gateway at `address`: the token's size, its
// header's, and the gateway's limit (the one the answer names, else gRPC's default of 8192 bytes);
// never the token itself.
std::string OversizedTokenWarning(const std::string& address, const grpc::Status& refused,
                                  const std::string& token);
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
  // The section the client was made from, with the environment applied over it
  // (ApplyClientEnvironment): what the job workers on this client take their settings from.
  config::Zeebe settings = {};
};

// Reads an environment variable; nullptr when it is not set.
using Getenv = std::function<const char*(const char* name)>;

// `section` with the environment variables of the engine's own clients applied over it, each
// when set to a non-empty text (the environment wins over the file, as in those clients):
// ZEEBE_ADDRESS (GatewayAddress), ZEEBE_INSECURE_CONNECTION ("true" or "false" in any case:
// UsePlaintextConnection), ZEEBE_CA_CERTIFICATE_PATH, ZEEBE_OVERRIDE_AUTHORITY, ZEEBE_KEEP_ALIVE
// (milliseconds), ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL,
// ZEEBE_TOKEN_AUDIENCE, ZEEBE_TOKEN_SCOPE and ZEEBE_DEFAULT_JOB_WORKER_TENANT_IDS (tenant ids
// separated by commas, blanks around each trimmed and empty ones dropped: TenantIds). `applied`
// receives the names of the variables used.
// Errors name the variable: "ZEEBE_INSECURE_CONNECTION must be true or false, got %q",
// "ZEEBE_KEEP_ALIVE must be a number of milliseconds, got %q".
Result<config::Zeebe> ApplyClientEnvironment(config::Zeebe section, const Getenv& getenv,
                                             std::vector<std::string>* applied = nullptr);

// The host of a gateway address ("gw.example.com" of "gw.example.com:443", "::1" of "[::1]:26500"):
// the audience of access tokens unless one is given.
std::string AddressHost(const std::string& address);

// Sends gRPC's own log lines through the service's logger, so that they follow its level, line
// form and destination: gRPC's ERROR lines at error level, INFO at info, DEBUG at debug, each with
// the field "grpc" naming its place in gRPC's sources. Which lines gRPC writes at all stays gRPC's
// choice (ERROR unless GRPC_VERBOSITY says otherwise). Called by NewZeebe; once is enough.
void RouteGrpcLog();

// The time one attempt to connect to the gateway gets for everything before the first call can
// go: name lookup, TCP, TLS and HTTP/2 set-up, each a round trip or more to a gateway that may be
// far away. An attempt that fails outright (a refused connection) is over at once whatever this
// is; after a failure the next attempt follows within 0.1 s, growing to 5 s.
inline constexpr std::chrono::seconds kGatewayConnectTimeout{20};

// Creates the workflow client from the section with the process's environment applied over it
// (ApplyClientEnvironment). The gateway at `GatewayAddress` ("host:port") is reached without TLS
// when `UsePlaintextConnection` is set, otherwise with TLS checked against the root certificates
// of `CaCertificatePath` or else the system's, for the name `OverrideAuthority` when given.
// Keep-alive pings go every `KeepAlive` ms (45 000 when 0). With `ClientId` and `ClientSecret`
// every call carries an access token from `AuthorizationServerUrl` (required: the engine's
// clients would fall back to a hosted service), asked for `TokenAudience` (the gateway's host
// when empty) and `TokenScope`. Connecting and the first token request happen lazily, on the
// first call. Errors: "创建流程引擎客户端错误: <cause>", the cause naming the setting at fault
// (a CA file that cannot be read or holds no certificate, OAuth settings without their
// counterpart). The start-up line names what is set beyond the address and the plaintext flag, the
// tenants the workers name among it. The clean-up closes the client and logs
// "zb close error: <cause>" if that fails.
// gRPC's own lines go through the service's logger from then on (RouteGrpcLog).
Result<Zeebe> NewZeebe(const config::Zeebe& section);
// The same with the environment read through `getenv`.
Result<Zeebe> NewZeebeWith(const config::Zeebe& section, const Getenv& getenv);

}  // namespace platform::flow
