#include "platform/flow/zeebe.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/file.h"
#include "platform/flow/worker.h"
#include "platform/log/log.h"

namespace platform::flow {
namespace {

constexpr const char* kClosing = "grpc: the client connection is closing";
// Largest message taken from the gateway unless configured: jobs with large variables come in
// messages of up to the gateway's own limit (4 MB by default) and a job can be larger still.
constexpr int64_t kDefaultMaxReceive = int64_t{64} << 20;
// Where Debian and its relatives keep the system's root certificates in one bundle.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// The error of a command refused before it is sent because its context is over.
Error ContextError(const Context& ctx) {
  Error done = ctx.DoneError();
  return Error(fmt::format("rpc error: code = {} desc = {}",
                           done.code() == ErrorCode::kCancelled ? "Canceled" : "DeadlineExceeded",
                           done.message()),
               done.code());
}

Error ClosingError() {
  return Errorf(ErrorCode::kCancelled, "rpc error: code = Canceled desc = {}", kClosing);
}

Job FromProto(const gateway_protocol::ActivatedJob& j) {
  Job job;
  job.Key = j.key();
  job.Type = j.type();
  job.ProcessInstanceKey = j.processinstancekey();
  job.BpmnProcessId = j.bpmnprocessid();
  job.ProcessDefinitionVersion = j.processdefinitionversion();
  job.ProcessDefinitionKey = j.processdefinitionkey();
  job.ElementId = j.elementid();
  job.ElementInstanceKey = j.elementinstancekey();
  job.CustomHeaders = j.customheaders();
  job.Worker = j.worker();
  job.Retries = j.retries();
  job.Deadline = j.deadline();
  job.Variables = j.variables();
  job.TenantId = j.tenantid();
  return job;
}

}  // namespace

std::string RpcErrorText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                     status.error_message());
}

ErrorCode RpcErrorCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND:
      return ErrorCode::kNotFound;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ErrorCode::kDeadlineExceeded;
    case grpc::StatusCode::CANCELLED:
      return ErrorCode::kCancelled;
    // A gateway that cannot be reached, and one that refuses for now under back-pressure.
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return ErrorCode::kUnavailable;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
      return ErrorCode::kInvalidArgument;
    default:
      return ErrorCode::kInternal;
  }
}

Error RpcError(const grpc::Status& status) {
  return Error(RpcErrorText(status), RpcErrorCode(status.error_code()));
}

void ApplyDeadline(grpc::ClientContext& call, const Context& ctx) {
  if (auto left = ctx.Remaining()) call.set_deadline(std::chrono::system_clock::now() + *left);
}

Client::Client(std::string address, bool plaintext, std::shared_ptr<grpc::Channel> channel)
    : address_(std::move(address)),
      plaintext_(plaintext),
      channel_(std::move(channel)),
      stub_(gateway_protocol::Gateway::NewStub(channel_)) {}

Client::~Client() = default;

std::shared_ptr<gateway_protocol::Gateway::Stub> Client::stub() const {
  std::lock_guard lock(mu_);
  return stub_;
}

namespace {

// One unary call on the gateway within the job context's deadline.
template <typename Request, typename Response>
Status Unary(const Context& ctx, const std::shared_ptr<gateway_protocol::Gateway::Stub>& stub,
             grpc::Status (gateway_protocol::Gateway::Stub::*method)(grpc::ClientContext*,
                                                                     const Request&, Response*),
             const Request& request) {
  if (ctx.Done()) return ContextError(ctx);
  if (!stub) return ClosingError();
  grpc::ClientContext call;
  ApplyDeadline(call, ctx);
  Response response;
  grpc::Status status = ((*stub).*method)(&call, request, &response);
  if (!status.ok()) return RpcError(status);
  return Status::Ok();
}

}  // namespace

Status Client::CompleteJob(const Context& ctx, int64_t key, const std::string& variables) {
  gateway_protocol::CompleteJobRequest request;
  request.set_jobkey(key);
  request.set_variables(variables);
  return Unary(ctx, stub(), &gateway_protocol::Gateway::Stub::CompleteJob, request);
}

Status Client::FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& message,
                       std::chrono::milliseconds retry_backoff) {
  gateway_protocol::FailJobRequest request;
  request.set_jobkey(key);
  request.set_retries(retries);
  request.set_errormessage(message);
  request.set_retrybackoff(retry_backoff.count());
  return Unary(ctx, stub(), &gateway_protocol::Gateway::Stub::FailJob, request);
}

std::string Client::Describe() const {
  return fmt::format("{{GatewayAddress:{} UsePlaintextConnection:{}}}", address_, plaintext_);
}

std::shared_ptr<JobWorker> Client::NewJobWorker(WorkerOptions options, JobFunc fn) {
  auto worker = std::make_shared<JobWorker>(shared_from_this(), std::move(options), std::move(fn));
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      workers_.push_back(worker);
      worker->Start();
      return worker;
    }
  }
  worker->Close();
  return worker;
}

Status Client::ActivateJobs(grpc::ClientContext& call,
                            const gateway_protocol::ActivateJobsRequest& request,
                            const std::function<void(Job)>& on_job) {
  auto stub = this->stub();
  if (!stub) return ClosingError();
  auto reader = stub->ActivateJobs(&call, request);
  gateway_protocol::ActivateJobsResponse response;
  while (reader->Read(&response)) {
    for (const auto& job : response.jobs()) on_job(FromProto(job));
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) return RpcError(status);
  return Status::Ok();
}

Status Client::Close() {
  std::vector<std::shared_ptr<JobWorker>> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error(kClosing);
    closed_ = true;
    for (auto& w : workers_) {
      if (auto worker = w.lock()) workers.push_back(std::move(worker));
    }
    workers_.clear();
  }
  // Workers first, so that their activation calls are cancelled rather than cut off.
  for (auto& worker : workers) worker->Close();
  std::lock_guard lock(mu_);
  stub_.reset();
  channel_.reset();
  return Status::Ok();
}

Result<Zeebe> NewZeebe(const config::Zeebe& section) {
  if (section.GatewayAddress.empty()) {
    return Errorf("创建流程引擎客户端错误: {}", "gateway address is empty");
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (section.UsePlaintextConnection) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions tls;
    // Empty leaves gRPC to find the roots itself; a bundle is some hundred kilobytes.
    auto roots = ReadFile(kSystemRoots, 16 << 20);
    tls.pem_root_certs = roots.ok() ? std::move(roots).value() : std::string();
    credentials = grpc::SslCredentials(tls);
  }
  grpc::ChannelArguments args;
  // After the gateway goes away the channel retries connecting on its own schedule; keep that
  // schedule as short as the worker's own back-off so a returning gateway is found quickly.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Commands that the gateway refuses or that are lost on the way are sent again by the worker
  // itself (SendUntilTaken), within the job's own deadline; gRPC's retry layer would only add a
  // buffered copy of every message to each call.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(static_cast<int>(std::clamp<int64_t>(
      section.MaxReceiveBytes > 0 ? section.MaxReceiveBytes : kDefaultMaxReceive, 1 << 20,
      INT32_MAX)));
  auto channel = grpc::CreateCustomChannel(section.GatewayAddress, credentials, args);
  if (!channel) return Errorf("创建流程引擎客户端错误: {}", "cannot create the channel");
  auto client =
      std::make_shared<Client>(section.GatewayAddress, section.UsePlaintextConnection, channel);
  CleanupFunc cleanup = [client] {
    Status s = client->Close();
    if (!s.ok()) log::Errorf("zb close error: {}", s.message());
  };
  return Zeebe{client, std::move(cleanup)};
}

Result<gateway_protocol::TopologyResponse> Client::Topology(const Context& ctx) {
  if (ctx.Done()) return ContextError(ctx);
  auto s = stub();
  if (!s) return ClosingError();
  grpc::ClientContext call;
  ApplyDeadline(call, ctx);
  gateway_protocol::TopologyResponse response;
  grpc::Status status = s->Topology(&call, gateway_protocol::TopologyRequest(), &response);
  if (!status.ok()) return RpcError(status);
  return response;
}

}  // namespace platform::flow
