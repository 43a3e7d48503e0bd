#include "platform/flow/zeebe.h"

#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/base/file.h"
#include "platform/base/text.h"
#include "platform/config/mask.h"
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
// The largest root certificate file read; a system bundle is some hundred kilobytes.
constexpr std::size_t kMaxRootsBytes = 16 << 20;
// The keep-alive interval of the engine's clients.
constexpr int64_t kDefaultKeepAliveMs = 45000;
// The call metadata carrying an access token.
constexpr const char* kAuthorization = "authorization";
const std::string kBearer = "Bearer ";
// How long a handshake looking for the cause of a failure at TLS may take, and how long the cause
// it found serves the same failure (the worker's back-off reaches 5 s: every other attempt looks
// again, so a certificate put right shows at once).
constexpr auto kTlsProbeTimeout = std::chrono::seconds(2);
constexpr auto kTlsCauseKept = std::chrono::seconds(10);
// What a gRPC server takes as call metadata unless told otherwise (GRPC_ARG_MAX_METADATA_SIZE), and
// what each entry counts beside its name and value (HPACK's reckoning of a header's size).
constexpr int64_t kDefaultMaxMetadataBytes = 8192;
constexpr std::size_t kMetadataEntryBytes = 32;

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

// One line of gRPC's own, at the level of its severity, with its place in gRPC's sources.
void ToServiceLog(gpr_log_func_args* args) {
  const int level = args->severity == GPR_LOG_SEVERITY_ERROR  ? log::kError
                    : args->severity == GPR_LOG_SEVERITY_INFO ? log::kInfo
                                                              : log::kDebug;
  if (!log::Enabled(level)) return;
  std::string_view file = args->file ? args->file : "";
  if (file.substr(0, 2) == "./") file.remove_prefix(2);
  log::Fields fields = log::WithContext(Context::Background()).fields();
  fields["grpc"] = fmt::format("{}:{}", file, args->line);
  log::Write(level, args->message ? args->message : "", fields);
}

}  // namespace

void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(ToServiceLog); });
}

bool TokenTooLarge(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return false;
  // gRPC's "received initial metadata size exceeds limit"; other gateways speak of headers.
  const std::string text = AsciiLower(status.error_message());
  return text.find("metadata") != std::string::npos || text.find("header") != std::string::npos;
}

std::string OversizedTokenWarning(const std::string& address, const grpc::Status& refused,
                                  const std::string& token) {
  // gRPC names the limit where it logs the refusal ("... exceeds limit (9000 vs. 8192)") and
  // sends the caller the bare text; the limit is then gRPC's default.
  std::string limit =
      fmt::format("{} bytes of call metadata unless it is set otherwise", kDefaultMaxMetadataBytes);
  const std::string& text = refused.error_message();
  if (auto vs = text.find(" vs. "); vs != std::string::npos) {
    int64_t bytes = 0;
    const auto end = text.find(')', vs);
    if (end != std::string::npos && absl::SimpleAtoi(text.substr(vs + 5, end - vs - 5), &bytes)) {
      limit = fmt::format("{} bytes of call metadata", bytes);
    }
  }
  const std::size_t header =
      kMetadataEntryBytes + std::strlen(kAuthorization) + kBearer.size() + token.size();
  return fmt::format(
      "the gateway {} refused the access token as too large ({}): the token is {} bytes, its "
      "header {}, and the gateway takes {}",
      address, RpcErrorText(refused), token.size(), header, limit);
}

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

Client::Client(std::string address, bool plaintext, std::shared_ptr<grpc::Channel> channel,
               std::shared_ptr<TokenSource> tokens, std::optional<TlsSettings> tls)
    : address_(std::move(address)),
      plaintext_(plaintext),
      tokens_(std::move(tokens)),
      channel_(std::move(channel)),
      stub_(gateway_protocol::Gateway::NewStub(channel_)),
      tls_(std::move(tls)) {}

Error Client::CallError(const grpc::Status& status, const Context& ctx) const {
  Error error = RpcError(status);
  if (!tls_ || !MayBeTlsFailure(status)) return error;
  const auto now = std::chrono::steady_clock::now();
  auto known = [&]() -> std::optional<std::string> {
    std::lock_guard lock(tls_mu_);
    if (tls_failure_ == status.error_message() && now - tls_found_at_ < kTlsCauseKept) {
      return tls_cause_;
    }
    return std::nullopt;
  };
  std::optional<std::string> cause = known();
  if (!cause) {
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTlsProbeTimeout);
    if (auto left = ctx.Remaining()) timeout = std::min(timeout, *left);
    // Calls failing together wait for one handshake rather than each making its own.
    std::lock_guard probing(probe_mu_);
    cause = known();
    if (!cause && timeout.count() > 0) {
      cause = TlsCause(*tls_, timeout);
      std::lock_guard lock(tls_mu_);
      tls_failure_ = status.error_message();
      tls_cause_ = *cause;
      tls_found_at_ = std::chrono::steady_clock::now();
    }
  }
  if (!cause || cause->empty()) return error;
  return Error(*cause + ": " + error.message(), error.code());
}

Client::~Client() = default;

std::shared_ptr<gateway_protocol::Gateway::Stub> Client::stub() const {
  std::lock_guard lock(mu_);
  return stub_;
}

Result<std::string> Client::Token(const Context& ctx) const {
  if (!tokens_) return std::string();
  return tokens_->Token(ctx);
}

Result<std::string> Client::RenewAfter(const Context& ctx, const grpc::Status& refused,
                                       const std::string& token) const {
  auto renewed =
      refused.error_code() == grpc::StatusCode::UNAUTHENTICATED
          ? tokens_->Renew(ctx, token)
          : tokens_->RenewOversized(ctx, token, OversizedTokenWarning(address_, refused, token));
  if (!renewed.ok()) {
    return Error(fmt::format("{}; {}", RpcErrorText(refused), renewed.error().message()),
                 renewed.error().code());
  }
  return renewed;
}

template <typename Request, typename Response>
Status Client::Unary(const Context& ctx,
                     grpc::Status (gateway_protocol::Gateway::Stub::*method)(grpc::ClientContext*,
                                                                             const Request&,
                                                                             Response*),
                     const Request& request, Response* answer) {
  if (ctx.Done()) return ContextError(ctx);
  return Renewing(ctx, nullptr, nullptr,
                  [&](gateway_protocol::Gateway::Stub& stub, grpc::ClientContext& call, bool&) {
                    Response response;
                    grpc::Status status = (stub.*method)(&call, request, &response);
                    if (status.ok() && answer) *answer = std::move(response);
                    return status;
                  });
}

Status Client::CompleteJob(const Context& ctx, int64_t key, const std::string& variables) {
  gateway_protocol::CompleteJobRequest request;
  request.set_jobkey(key);
  request.set_variables(variables);
  return Unary(ctx, &gateway_protocol::Gateway::Stub::CompleteJob, request);
}

Status Client::FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& message,
                       std::chrono::milliseconds retry_backoff) {
  gateway_protocol::FailJobRequest request;
  request.set_jobkey(key);
  request.set_retries(retries);
  request.set_errormessage(message);
  request.set_retrybackoff(retry_backoff.count());
  return Unary(ctx, &gateway_protocol::Gateway::Stub::FailJob, request);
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

namespace {

// One activation call; `received` tells whether a job came.
grpc::Status ActivateOnce(gateway_protocol::Gateway::Stub& stub, grpc::ClientContext& call,
                          const gateway_protocol::ActivateJobsRequest& request,
                          const std::function<void(Job)>& on_job, bool& received) {
  auto reader = stub.ActivateJobs(&call, request);
  gateway_protocol::ActivateJobsResponse response;
  while (reader->Read(&response)) {
    for (const auto& job : response.jobs()) {
      received = true;
      on_job(FromProto(job));
    }
  }
  return reader->Finish();
}

// A context ending at a call's deadline, for waiting on an access token.
Context ContextUntil(std::chrono::system_clock::time_point deadline) {
  if (deadline == std::chrono::system_clock::time_point::max()) return Context::Background();
  return Context::Background().WithTimeout(deadline - std::chrono::system_clock::now());
}

}  // namespace

template <typename Once>
Status Client::Renewing(const Context& ctx, const CallTracker* track, grpc::StatusCode* code,
                        const Once& once) {
  if (code) *code = grpc::StatusCode::OK;
  auto stub = this->stub();
  if (!stub) {
    if (code) *code = grpc::StatusCode::CANCELLED;
    return ClosingError();
  }
  auto token = Token(ctx);
  if (!token.ok()) return token.error();
  for (int attempt = 0;; ++attempt) {
    grpc::ClientContext call;
    ApplyDeadline(call, ctx);
    if (!token->empty()) call.AddMetadata(kAuthorization, kBearer + *token);
    if (track && !(*track)(&call)) return Status::Ok();
    bool received = false;
    grpc::Status status = once(*stub, call, received);
    if (track) (*track)(nullptr);
    if (status.ok()) return Status::Ok();
    if (code) *code = status.error_code();
    // Jobs that came before the refusal are held already; asking again could not give them back.
    if (attempt > 0 || received || token->empty() ||
        (status.error_code() != grpc::StatusCode::UNAUTHENTICATED && !TokenTooLarge(status))) {
      return CallError(status, ctx);
    }
    token = RenewAfter(ctx, status, *token);
    if (!token.ok()) return token.error();
  }
}

Status Client::ActivateJobs(std::chrono::system_clock::time_point deadline,
                            const gateway_protocol::ActivateJobsRequest& request,
                            const std::function<void(Job)>& on_job, const CallTracker& track) {
  return Renewing(
      ContextUntil(deadline), track ? &track : nullptr, nullptr,
      [&](gateway_protocol::Gateway::Stub& stub, grpc::ClientContext& call, bool& received) {
        return ActivateOnce(stub, call, request, on_job, received);
      });
}

Status Client::StreamJobs(std::chrono::system_clock::time_point deadline,
                          const gateway_protocol::StreamActivatedJobsRequest& request,
                          const std::function<bool()>& ready, const std::function<bool(Job)>& take,
                          const CallTracker& track, grpc::StatusCode* code) {
  return Renewing(
      ContextUntil(deadline), &track, code,
      [&](gateway_protocol::Gateway::Stub& stub, grpc::ClientContext& call, bool& received) {
        auto reader = stub.StreamActivatedJobs(&call, request);
        gateway_protocol::ActivatedJob job;
        bool stopped = false;
        while (!stopped) {
          if (!ready()) {
            stopped = true;
          } else if (!reader->Read(&job)) {
            break;
          } else {
            received = true;
            stopped = !take(FromProto(job));
          }
        }
        if (stopped) call.TryCancel();
        grpc::Status status = reader->Finish();
        // Ended by this side: no failure.
        return stopped ? grpc::Status::OK : status;
      });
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

Result<config::Zeebe> ApplyClientEnvironment(config::Zeebe s, const Getenv& getenv,
                                             std::vector<std::string>* applied) {
  auto value = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    if (!v || !*v) return std::nullopt;
    if (applied) applied->push_back(name);
    return std::string(v);
  };
  auto text = [&](const char* name, std::string& field) {
    if (auto v = value(name)) field = std::move(*v);
  };
  text("ZEEBE_ADDRESS", s.GatewayAddress);
  if (auto v = value("ZEEBE_INSECURE_CONNECTION")) {
    const std::string word = AsciiLower(*v);
    if (word != "true" && word != "false") {
      return Errorf("ZEEBE_INSECURE_CONNECTION must be true or false, got {}", log::Quote(*v));
    }
    s.UsePlaintextConnection = word == "true";
  }
  text("ZEEBE_CA_CERTIFICATE_PATH", s.CaCertificatePath);
  text("ZEEBE_OVERRIDE_AUTHORITY", s.OverrideAuthority);
  if (auto v = value("ZEEBE_KEEP_ALIVE")) {
    int64_t ms = 0;
    if (!absl::SimpleAtoi(*v, &ms) || ms < 0) {
      return Errorf("ZEEBE_KEEP_ALIVE must be a number of milliseconds, got {}", log::Quote(*v));
    }
    s.KeepAlive = ms;
  }
  text("ZEEBE_CLIENT_ID", s.ClientId);
  text("ZEEBE_CLIENT_SECRET", s.ClientSecret);
  text("ZEEBE_AUTHORIZATION_SERVER_URL", s.AuthorizationServerUrl);
  text("ZEEBE_TOKEN_AUDIENCE", s.TokenAudience);
  text("ZEEBE_TOKEN_SCOPE", s.TokenScope);
  if (auto v = value("ZEEBE_DEFAULT_JOB_WORKER_TENANT_IDS")) {
    s.TenantIds.clear();
    for (absl::string_view id : absl::StrSplit(*v, ',')) {
      id = absl::StripAsciiWhitespace(id);
      if (!id.empty()) s.TenantIds.emplace_back(id.data(), id.size());
    }
  }
  return s;
}

std::string AddressHost(const std::string& address) {
  std::string_view host = address;
  // A gRPC target ("dns:///host:port", "dns://resolver/host:port") names the host last.
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) {
    host = host.substr(scheme + 3);
    host = host.substr(host.rfind('/') + 1);
  }
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  // One colon separates the port; more make an IPv6 address without one.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return std::string(host);
}

namespace {

// The token source of the section's OAuth settings; null without client credentials.
Result<std::shared_ptr<TokenSource>> MakeTokenSource(const config::Zeebe& s) {
  if (s.ClientId.empty() && s.ClientSecret.empty()) return std::shared_ptr<TokenSource>();
  if (s.ClientId.empty() || s.ClientSecret.empty()) {
    return Errorf(
        "OAuth client credentials need both a client id and a client secret: {} is not set",
        s.ClientId.empty() ? "ZEEBE_CLIENT_ID (zeebe.clientId)"
                           : "ZEEBE_CLIENT_SECRET (zeebe.clientSecret)");
  }
  if (s.AuthorizationServerUrl.empty()) {
    // The engine's clients would send the credentials to a hosted service instead.
    return Error(
        "OAuth client credentials are set but no authorization server: set "
        "ZEEBE_AUTHORIZATION_SERVER_URL (zeebe.authorizationServerUrl) to the token endpoint");
  }
  const std::string scheme = AsciiLower(s.AuthorizationServerUrl.substr(0, 8));
  if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) {
    return Errorf(
        "ZEEBE_AUTHORIZATION_SERVER_URL (zeebe.authorizationServerUrl) must be an http or https "
        "URL, got {}",
        log::Quote(config::MaskURLPassword(s.AuthorizationServerUrl)));
  }
  TokenSourceOptions o;
  o.url = s.AuthorizationServerUrl;
  o.client_id = s.ClientId;
  o.client_secret = s.ClientSecret;
  o.audience = s.TokenAudience.empty() ? AddressHost(s.GatewayAddress) : s.TokenAudience;
  o.scope = s.TokenScope;
  return std::make_shared<TokenSource>(std::move(o));
}

// The root certificates to trust: the file's, or the system's (empty leaves gRPC to find them).
Result<std::string> RootCertificates(const config::Zeebe& s) {
  if (s.CaCertificatePath.empty()) {
    auto roots = ReadFile(kSystemRoots, kMaxRootsBytes);
    return roots.ok() ? std::move(roots).value() : std::string();
  }
  auto roots = ReadFile(s.CaCertificatePath, kMaxRootsBytes);
  if (!roots.ok()) {
    return Errorf("CA certificates (ZEEBE_CA_CERTIFICATE_PATH, zeebe.caCertificatePath): {}",
                  roots.error().message());
  }
  if (roots->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Errorf(
        "CA certificates (ZEEBE_CA_CERTIFICATE_PATH, zeebe.caCertificatePath): {} holds no PEM "
        "certificate",
        s.CaCertificatePath);
  }
  return roots;
}

// The start-up line of a client set up beyond the address and the plaintext flag: where each
// setting took effect, and which came from the environment (never a secret's value).
void LogSettings(const config::Zeebe& s, const TokenSource* tokens,
                 const std::vector<std::string>& from_env) {
  const bool plain = s.CaCertificatePath.empty() && s.OverrideAuthority.empty() &&
                     s.KeepAlive == 0 && !tokens && s.TenantIds.empty() && from_env.empty();
  if (plain) return;
  auto entry = log::WithContext(Context::Background());
  std::string line = fmt::format("workflow client: gateway {}, ", s.GatewayAddress);
  if (s.UsePlaintextConnection) {
    line += "plaintext";
  } else if (s.CaCertificatePath.empty()) {
    line += "TLS with the system's root certificates";
  } else {
    line += fmt::format("TLS with the root certificates of {}", s.CaCertificatePath);
  }
  if (!s.OverrideAuthority.empty()) line += fmt::format(", authority {}", s.OverrideAuthority);
  line += fmt::format(", keep-alive {} ms", s.KeepAlive > 0 ? s.KeepAlive : kDefaultKeepAliveMs);
  if (tokens) {
    const TokenSourceOptions& o = tokens->options();
    line += fmt::format(", access tokens for client {} from {}, audience {}", o.client_id,
                        tokens->shown_url(), o.audience);
    if (!o.scope.empty()) line += fmt::format(", scope {}", o.scope);
  }
  if (!s.TenantIds.empty()) line += fmt::format(", tenants {}", fmt::join(s.TenantIds, ", "));
  if (!from_env.empty())
    line += fmt::format("; from the environment: {}", fmt::join(from_env, ", "));
  entry.Infof("{}", line);
  if (s.UsePlaintextConnection && !s.CaCertificatePath.empty()) {
    entry.Warnf("workflow client: the CA certificates of {} are not used on a plaintext connection",
                s.CaCertificatePath);
  }
  if (s.UsePlaintextConnection && tokens) {
    entry.Warnf("workflow client: access tokens go to the gateway over a plaintext connection");
  }
}

}  // namespace

Result<Zeebe> NewZeebe(const config::Zeebe& section) {
  return NewZeebeWith(section, [](const char* name) -> const char* { return std::getenv(name); });
}

Result<Zeebe> NewZeebeWith(const config::Zeebe& file_section, const Getenv& getenv) {
  RouteGrpcLog();
  std::vector<std::string> from_env;
  auto applied = ApplyClientEnvironment(file_section, getenv, &from_env);
  if (!applied.ok()) return Errorf("创建流程引擎客户端错误: {}", applied.error().message());
  const config::Zeebe& section = *applied;
  if (section.GatewayAddress.empty()) {
    return Errorf("创建流程引擎客户端错误: {}", "gateway address is empty");
  }
  auto tokens = MakeTokenSource(section);
  if (!tokens.ok()) return Errorf("创建流程引擎客户端错误: {}", tokens.error().message());
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  TlsSettings tls;
  tls.address = section.GatewayAddress;
  tls.plaintext = section.UsePlaintextConnection;
  tls.name = section.OverrideAuthority.empty() ? AddressHost(section.GatewayAddress)
                                               : section.OverrideAuthority;
  if (section.UsePlaintextConnection) {
    credentials = grpc::InsecureChannelCredentials();
    if (!section.OverrideAuthority.empty()) {
      args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, section.OverrideAuthority);
    }
  } else {
    auto roots = RootCertificates(section);
    if (!roots.ok()) return Errorf("创建流程引擎客户端错误: {}", roots.error().message());
    tls.roots = std::move(roots).value();
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = tls.roots;
    credentials = grpc::SslCredentials(options);
    // The name checked against the certificate, and the calls' authority.
    if (!section.OverrideAuthority.empty())
      args.SetSslTargetNameOverride(section.OverrideAuthority);
  }
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              static_cast<int>(std::clamp<int64_t>(
                  section.KeepAlive > 0 ? section.KeepAlive : kDefaultKeepAliveMs, 1, INT32_MAX)));
  // After the gateway goes away the channel retries connecting on its own schedule; keep that
  // schedule as short as the worker's own back-off so a returning gateway is found quickly: the
  // first pause, and the longest one it grows to.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Despite its name gRPC takes this as the least time one connection attempt gets to finish its
  // set-up, not as a pause: a short one cut off every TLS set-up slower than it, and a gateway a
  // few round trips away was never reached. A refused connection still fails at once.
  args.SetInt(
      GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kGatewayConnectTimeout).count()));
  // Commands that the gateway refuses or that are lost on the way are sent again by the worker
  // itself (SendUntilTaken), within the job's own deadline; gRPC's retry layer would only add a
  // buffered copy of every message to each call.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(static_cast<int>(std::clamp<int64_t>(
      section.MaxReceiveBytes > 0 ? section.MaxReceiveBytes : kDefaultMaxReceive, 1 << 20,
      INT32_MAX)));
  auto channel = grpc::CreateCustomChannel(section.GatewayAddress, credentials, args);
  if (!channel) return Errorf("创建流程引擎客户端错误: {}", "cannot create the channel");
  LogSettings(section, tokens->get(), from_env);
  auto client = std::make_shared<Client>(section.GatewayAddress, section.UsePlaintextConnection,
                                         channel, std::move(tokens).value(), std::move(tls));
  CleanupFunc cleanup = [client] {
    Status s = client->Close();
    if (!s.ok()) log::Errorf("zb close error: {}", s.message());
  };
  return Zeebe{client, std::move(cleanup), section};
}

Result<gateway_protocol::TopologyResponse> Client::Topology(const Context& ctx) {
  gateway_protocol::TopologyResponse response;
  Status s = Unary(ctx, &gateway_protocol::Gateway::Stub::Topology,
                   gateway_protocol::TopologyRequest(), &response);
  if (!s.ok()) return s.error();
  return response;
}

}  // namespace platform::flow
