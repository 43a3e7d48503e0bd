#pragma once
// The platform REST client. Every request carries the caller's project ("x-request-project"), an
// access token read from Redis (hash "authToken", cached in memory until 5 seconds before it
// expires) and the fixed headers; answers with status 200 to 204 succeed and are decoded when they
// are JSON, other answers fail with the trimmed body as the error text.
//
// `Client` is concrete over two parts it is given: the transport that carries each prepared
// request (platform/http: libcurl in the service, NewTransport; explain's read-only transport,
// read_only.h) and the token store (token_store.h). The generic operations and every named
// resource operation are built on them here, once (client.cpp: generic operations, families and
// the operations with their own request handling; resources.cpp: the named operations of each
// resource; new_client.cpp: the service's transport with its request instruments).
//
// The header set is owned by the caller and completed in place: after a call it holds the
// project default, "Authorization" and the fixed headers that were sent. Never share one header
// set between concurrent calls. Header names compare without regard to letter case.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/token_store.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/config/sections.h"
#include "platform/http/transport.h"
#include "platform/json/json.h"
#include "platform/query/option.h"
#include "platform/redis/client.h"

namespace platform::api {

// The HTTP side of a request (platform/http), as the client's callers name it.
using Headers = http::Headers;
using Method = http::Method;
using Request = http::Request;
using Response = http::Response;
using http::MethodName;

// Query parameters: name → value, sent in name order.
using QueryParams = std::map<std::string, std::string>;

inline constexpr std::string_view kProjectHeader = "x-request-project";
inline constexpr std::string_view kDefaultProject = "default";
inline constexpr int kDefaultServicePort = 9000;

// The client's settings (the API section of the configuration file).
struct Config {
  std::string Schema;   // "http" when empty
  std::string Host;     // "host:port"; when empty every service is reached at its default host
  int64_t Timeout = 0;  // seconds for one whole request; 60 when 0
  // Largest answer body taken, in bytes; kDefaultMaxResponseBytes when 0. A larger answer fails
  // the request (but for a write answered with success: AnswerStands) and is never held whole.
  int64_t MaxResponseBytes = 0;

  static constexpr int64_t kDefaultMaxResponseBytes = int64_t{http::kDefaultMaxBody};
  static Config FromSection(const config::API& section);
  // The same settings with the defaults filled in.
  Config WithDefaults() const;
};

// A project's system variable as the core service returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;

  static Result<SystemVariable> FromJSON(const json::Value& value);
};

// The platform services; each has its own default host.
enum class Service {
  kCore,
  kExt,
  kEvent,
  kWarning,
  kDriver,
  kGateway,
  kFlow,
  kProject,
  kDataSource
};

// The name a service is known by ("core", "ext", "event", "warning", "driver", "gateway", "flow",
// "spm", "ds"); it is also its default host name.
std::string_view ServiceName(Service service);

// The service of a name as ServiceName gives it; nullopt for other names.
std::optional<Service> ServiceByName(std::string_view name);

// Host name per service used when Config.Host is empty (the port is always 9000). Services
// missing from the map use their ServiceName.
using DefaultHosts = std::map<Service, std::string>;

// Longest part of an answer body quoted in an error; the rest is counted, not quoted.
inline constexpr std::size_t kQuotedBodyLimit = 4096;

// The code of a refused answer: kUnavailable for 5xx (the service is failing or overloaded),
// kNotFound for 404, kInvalidArgument for other 4xx (the request itself is refused), kInternal
// otherwise.
ErrorCode AnswerCode(int status);

// The error of an answer whose status is refused: the trimmed body, bounded to kQuotedBodyLimit
// bytes; an empty body names the status instead ("请求状态:<status>,响应为空").
Error AnswerError(int status, std::string_view body);

// An answer of the operations that report a status beside the error.
struct StatusResult {
  int status = 0;
  Status error;
  json::Value result;  // the decoded answer; null when nothing was decoded
};

// Whether an answer whose body was over the limit (Response::body_over_limit) still stands: a
// write answered with success (200 to 204) has taken effect, and failing it for the size of an
// answer nobody reads would have the job retried and the write applied again. Any other such
// answer fails its request.
bool AnswerStands(const Request& request, const Response& response);

// Where a family of resource operations lives: the service and the base path (no leading "/").
struct Resource {
  Service service;
  std::string_view base;
};

// The resources with the usual six operations (Find…Query, Find…ById, Save…, Del…ById,
// Update…ById, Replace…ById), and Department, which has Find…ById only.
namespace resources {
inline constexpr Resource kEvent{Service::kEvent, "event/event"};
inline constexpr Resource kHandler{Service::kEvent, "event/eventHandler"};
inline constexpr Resource kModel{Service::kCore, "core/model"};
inline constexpr Resource kNode{Service::kCore, "core/node"};
inline constexpr Resource kSetting{Service::kCore, "core/setting"};
inline constexpr Resource kTable{Service::kExt, "ext/table"};
inline constexpr Resource kUser{Service::kCore, "core/user"};
inline constexpr Resource kWarn{Service::kWarning, "warning/warning"};
inline constexpr Resource kGateway{Service::kGateway, "gateway/gateway"};
inline constexpr Resource kLog{Service::kCore, "core/log"};
inline constexpr Resource kFlow{Service::kFlow, "flow/flow"};
inline constexpr Resource kSystemVariable{Service::kCore, "core/systemVariable"};
inline constexpr Resource kFlowTask{Service::kFlow, "flow/flowTask"};
inline constexpr Resource kDepartment{Service::kCore, "core/department"};
}  // namespace resources

class Client {
 public:
  // `config` gets its defaults (Config::WithDefaults). Every request goes through `transport`,
  // taking answer bodies up to config.MaxResponseBytes; `tokens` gives each project's access
  // token. `fixed_headers` are added where a request lacks them (normally DefaultFixedHeaders());
  // `default_hosts` name each service's host for an empty Config.Host. Safe for concurrent use
  // when its parts are.
  Client(Config config, std::shared_ptr<http::Transport> transport,
         std::shared_ptr<TokenStore> tokens, Headers fixed_headers,
         DefaultHosts default_hosts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The settings with their defaults applied.
  const Config& config() const { return config_; }

  // The access token of `project` (TokenStore::Find): from memory while it is at least 5 seconds
  // from expiry, else read from the hash "authToken" within the context's deadline. Errors (see
  // TokenStore::Find): "redis: nil: ..." when none is stored, "token已过期: ..." when the stored
  // one has expired, "token解析错误: ..." when it is no token; these three ask for the retry
  // back-off. "token查询错误: ..." when the read fails or the context ends first.
  Result<AuthToken> FindToken(const Context& ctx, const std::string& project);

  // ---- Generic operations on a complete URL. The header set is completed in place. The plain
  // forms succeed for status 200 to 204 and give the decoded JSON answer (null when the answer
  // is empty or not JSON); other statuses fail with the trimmed body. The …Resp forms give the
  // raw answer whatever its status. Token failures and transport failures send nothing / fail.
  Result<json::Value> Get(const Context& ctx, const std::string& url, Headers& headers);
  Result<json::Value> Post(const Context& ctx, const std::string& url, Headers& headers,
                           const json::Value& body);
  Result<json::Value> Put(const Context& ctx, const std::string& url, Headers& headers,
                          const json::Value& body);
  Result<json::Value> Patch(const Context& ctx, const std::string& url, Headers& headers,
                            const json::Value& body);
  Result<json::Value> Delete(const Context& ctx, const std::string& url, Headers& headers);
  Result<Response> GetResp(const Context& ctx, const std::string& url, Headers& headers);
  Result<Response> PostResp(const Context& ctx, const std::string& url, Headers& headers,
                            const json::Value& body);
  Result<Response> PutResp(const Context& ctx, const std::string& url, Headers& headers,
                           const json::Value& body);
  Result<Response> PatchResp(const Context& ctx, const std::string& url, Headers& headers,
                             const json::Value& body);
  Result<Response> DeleteResp(const Context& ctx, const std::string& url, Headers& headers);

  // One request of the generic kind (method, optional JSON body): status check and decoding.
  Result<json::Value> Call(const Context& ctx, Method method, const std::string& url,
                           Headers& headers, const json::Value* body);
  // The same, giving the raw answer.
  Result<Response> CallResp(const Context& ctx, Method method, const std::string& url,
                            Headers& headers, const json::Value* body);

  // ---- URL building. `path` is "fixed/part/%s/..." where each "%s" takes the next argument
  // percent-encoded as one path segment ("/" becomes %2F, dot segments are encoded); the fixed
  // parts are used as they are.
  Result<std::string> ServiceURL(Service service, std::string_view path,
                                 const std::vector<std::string>& args,
                                 const QueryParams& query = {}) const;

  // ---- One operation by its parts: "query" (when given) is sent as the JSON text of the value
  // together with `extra`; the path is filled as in ServiceURL; `body` (when given) is sent as
  // JSON. The operations below are all made of this.
  Result<json::Value> Invoke(const Context& ctx, Headers& headers, Method method, Service service,
                             std::string_view path, const std::vector<std::string>& args,
                             const json::Value* query, const json::Value* body,
                             QueryParams extra = {});

  // ---- The resource families (any resource, by descriptor). `extra` adds query parameters.
  Result<json::Value> FamilyFindQuery(const Context& ctx, Headers& headers, const Resource& r,
                                      const json::Value& query, QueryParams extra = {});
  Result<json::Value> FamilyFindById(const Context& ctx, Headers& headers, const Resource& r,
                                     const std::string& id, QueryParams extra = {});
  Result<json::Value> FamilySave(const Context& ctx, Headers& headers, const Resource& r,
                                 const json::Value& data, QueryParams extra = {});
  Result<json::Value> FamilyDelById(const Context& ctx, Headers& headers, const Resource& r,
                                    const std::string& id, QueryParams extra = {});
  Result<json::Value> FamilyUpdateById(const Context& ctx, Headers& headers, const Resource& r,
                                       const std::string& id, const json::Value& data,
                                       QueryParams extra = {});
  Result<json::Value> FamilyReplaceById(const Context& ctx, Headers& headers, const Resource& r,
                                        const std::string& id, const json::Value& data,
                                        QueryParams extra = {});

  // ---- Named resource operations, by resource. Each returns the decoded answer (null when
  // none). The members of a family differ only in their path; those that differ more say how.
  // Events: event/event.
  Result<json::Value> FindEventQuery(const Context& ctx, Headers& headers,
                                     const json::Value& query);
  Result<json::Value> FindEventById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveEvent(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelEventById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateEventById(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data);
  Result<json::Value> ReplaceEventById(const Context& ctx, Headers& headers, const std::string& id,
                                       const json::Value& data);

  // Event handlers: event/eventHandler.
  Result<json::Value> FindHandlerQuery(const Context& ctx, Headers& headers,
                                       const json::Value& query);
  Result<json::Value> FindHandlerById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveHandler(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelHandlerById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateHandlerById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data);
  Result<json::Value> ReplaceHandlerById(const Context& ctx, Headers& headers,
                                         const std::string& id, const json::Value& data);

  // Device models: core/model.
  Result<json::Value> FindModelQuery(const Context& ctx, Headers& headers,
                                     const json::Value& query);
  Result<json::Value> FindModelById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveModel(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelModelById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateModelById(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data);
  Result<json::Value> ReplaceModelById(const Context& ctx, Headers& headers, const std::string& id,
                                       const json::Value& data);

  // Devices (nodes): core/node.
  // Found by its id: GET core/node/_id/<id>; the tags of a node: GET core/node/tag/<id>.
  Result<json::Value> FindNodeById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> FindTagsById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> FindNodeQuery(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> SaveNode(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelNodeById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                     const json::Value& data);
  Result<json::Value> ReplaceNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data);

  // Settings: core/setting.
  Result<json::Value> FindSettingQuery(const Context& ctx, Headers& headers,
                                       const json::Value& query);
  Result<json::Value> FindSettingById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveSetting(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelSettingById(const Context& ctx, Headers& headers, const std::string& id);
  // Settings are one record per project: no id in the path.
  Result<json::Value> UpdateSettingById(const Context& ctx, Headers& headers,
                                        const json::Value& data);
  Result<json::Value> ReplaceSettingById(const Context& ctx, Headers& headers,
                                         const json::Value& data);

  // Work-table definitions: ext/table.
  Result<json::Value> FindTableQuery(const Context& ctx, Headers& headers,
                                     const json::Value& query);
  Result<json::Value> FindTableById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveTable(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelTableById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateTableById(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data);
  Result<json::Value> ReplaceTableById(const Context& ctx, Headers& headers, const std::string& id,
                                       const json::Value& data);

  // Users: core/user.
  Result<json::Value> FindUserQuery(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> FindUserById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveUser(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelUserById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateUserById(const Context& ctx, Headers& headers, const std::string& id,
                                     const json::Value& data);
  Result<json::Value> ReplaceUserById(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data);

  // Warnings: warning/warning. They live in the live or in the archive store: every member
  // sends "archive".
  Result<json::Value> FindWarnQuery(const Context& ctx, Headers& headers, bool archive,
                                    const json::Value& query);
  Result<json::Value> FindWarnById(const Context& ctx, Headers& headers, const std::string& id,
                                   bool archive);
  Result<json::Value> DelWarnById(const Context& ctx, Headers& headers, const std::string& id,
                                  bool archive);
  Result<json::Value> SaveWarn(const Context& ctx, Headers& headers, const json::Value& data,
                               bool archive);
  Result<json::Value> UpdateWarnById(const Context& ctx, Headers& headers, const std::string& id,
                                     bool archive, const json::Value& data);
  Result<json::Value> ReplaceWarnById(const Context& ctx, Headers& headers, const std::string& id,
                                      bool archive, const json::Value& data);

  // Gateways: gateway/gateway.
  Result<json::Value> FindGatewayQuery(const Context& ctx, Headers& headers,
                                       const json::Value& query);
  Result<json::Value> FindGatewayById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveGateway(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelGatewayById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateGatewayById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data);
  Result<json::Value> ReplaceGatewayById(const Context& ctx, Headers& headers,
                                         const std::string& id, const json::Value& data);
  // GET gateway/gateway/type/<type>.
  Result<json::Value> FindGatewayByType(const Context& ctx, Headers& headers,
                                        const std::string& type);

  // Logs: core/log.
  Result<json::Value> FindLogQuery(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> FindLogById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveLog(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelLogById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateLogById(const Context& ctx, Headers& headers, const std::string& id,
                                    const json::Value& data);
  Result<json::Value> ReplaceLogById(const Context& ctx, Headers& headers, const std::string& id,
                                     const json::Value& data);

  // Flows: flow/flow.
  Result<json::Value> FindFlowQuery(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> FindFlowById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> SaveFlow(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelFlowById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                     const json::Value& data);
  Result<json::Value> ReplaceFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data);

  // System variables: core/systemVariable.
  Result<json::Value> FindSystemVariableQuery(const Context& ctx, Headers& headers,
                                              const json::Value& query);
  Result<json::Value> FindSystemVariableById(const Context& ctx, Headers& headers,
                                             const std::string& id);
  Result<json::Value> SaveSystemVariable(const Context& ctx, Headers& headers,
                                         const json::Value& data);
  Result<json::Value> DelSystemVariableById(const Context& ctx, Headers& headers,
                                            const std::string& id);
  Result<json::Value> UpdateSystemVariableById(const Context& ctx, Headers& headers,
                                               const std::string& id, const json::Value& data);
  Result<json::Value> ReplaceSystemVariableById(const Context& ctx, Headers& headers,
                                                const std::string& id, const json::Value& data);
  // The system variables matching a query record, decoded.
  Result<std::vector<SystemVariable>> FindSystemVariableQuery(const Context& ctx, Headers& headers,
                                                              const query::QueryOption& query);

  // Flow tasks: flow/flowTask (FindFlowTaskById handles its request itself, below).
  Result<json::Value> FindFlowTaskQuery(const Context& ctx, Headers& headers,
                                        const json::Value& query);
  Result<json::Value> SaveFlowTask(const Context& ctx, Headers& headers, const json::Value& data);
  Result<json::Value> DelFlowTaskById(const Context& ctx, Headers& headers, const std::string& id);
  Result<json::Value> UpdateFlowTaskById(const Context& ctx, Headers& headers,
                                         const std::string& id, const json::Value& data);
  Result<json::Value> ReplaceFlowTaskById(const Context& ctx, Headers& headers,
                                          const std::string& id, const json::Value& data);

  // Departments: core/department.
  Result<json::Value> FindDepartmentById(const Context& ctx, Headers& headers,
                                         const std::string& id);

  // ---- Records of a work table (the table name is one path segment).
  Result<json::Value> FindExtQuery(const Context& ctx, Headers& headers, const std::string& table,
                                   const json::Value& query);
  Result<json::Value> FindExtById(const Context& ctx, Headers& headers, const std::string& table,
                                  const std::string& id);
  Result<json::Value> SaveExt(const Context& ctx, Headers& headers, const std::string& table,
                              const json::Value& data);
  Result<json::Value> SaveManyExt(const Context& ctx, Headers& headers, const std::string& table,
                                  const json::Value& data);
  Result<json::Value> UpdateExtById(const Context& ctx, Headers& headers, const std::string& table,
                                    const std::string& id, const json::Value& data);
  Result<json::Value> ReplaceExtById(const Context& ctx, Headers& headers, const std::string& table,
                                     const std::string& id, const json::Value& data);
  Result<json::Value> DelExtById(const Context& ctx, Headers& headers, const std::string& table,
                                 const std::string& id);
  // Any value names the table: texts as they are, other values in their JSON text.
  Result<json::Value> DelExtAll(const Context& ctx, Headers& headers, const json::Value& table);
  // PATCH ext/ext/many/<table>?query=<JSON of query>: changes every record the query selects.
  Result<json::Value> UpdateManyExt(const Context& ctx, Headers& headers, const std::string& table,
                                    const json::Value& query, const json::Value& data);
  Result<json::Value> DelManyExt(const Context& ctx, Headers& headers, const std::string& table,
                                 const json::Value& query);

  // ---- Measured data and driver commands.
  Result<json::Value> GetLatest(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> PostLatest(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> GetQuery(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> PostQuery(const Context& ctx, Headers& headers, const json::Value& query);
  Result<json::Value> ChangeCommand(const Context& ctx, Headers& headers, const std::string& id,
                                    const json::Value& data);
  Result<json::Value> BatchCommand(const Context& ctx, Headers& headers, const json::Value& data);

  // ---- Operations with their own request handling.
  // GET driver/driver/<driver>/<service>/config with the fixed headers replacing the caller's;
  // only status 200 succeeds (the raw body), others fail with "请求状态:<status>,响应:<body>".
  Result<std::string> DriverConfig(const Context& ctx, Headers& headers,
                                   const std::string& driver_id, const std::string& service_id);
  // GET spm/project?query=… with the token of "baseToken" and the given timeout; no project
  // default and no fixed headers. No "baseToken" stored: status 200, no error, nothing sent.
  // Local failures give 400, transport failures 500, other answers their status.
  StatusResult FindProjectQuery(const Context& ctx, Headers& headers,
                                std::chrono::milliseconds timeout, const json::Value& query);
  // GET flow/flowTask/<id>; token and transport failures give 400, answers their status.
  StatusResult FindFlowTaskById(const Context& ctx, Headers& headers, const std::string& id);
  // POST /ds/p/<operation> with no timeout of its own; statuses below 400 give the raw answer.
  Result<Response> DataSourceProxy(const Context& ctx, Headers& headers,
                                   const std::string& operation, const json::Value& data);

 private:
  // Host and port of a service: Config.Host, or the service's default host with port 9000.
  std::string ServiceHost(Service service) const;
  // Project default, token and "Authorization", then the fixed headers where absent.
  Status CompleteHeaders(const Context& ctx, Headers& headers);
  // Sends one request, its headers complete and its body encoded, through the transport with the
  // client's body limit. Fails for transport failures and for an answer over the limit that does
  // not stand (AnswerStands; one that stands is given without its body, with a warning); the
  // answer may have any status.
  Result<Response> Exchange(const Context& ctx, Method method, const std::string& url,
                            const Headers& headers, std::optional<std::string> body,
                            std::optional<std::chrono::milliseconds> timeout);

  const Config config_;
  const std::shared_ptr<http::Transport> transport_;
  const std::shared_ptr<TokenStore> tokens_;
  const Headers fixed_;
  const DefaultHosts hosts_;
};

// The transport of the service's client: libcurl (http::CurlTransport, connections reused between
// requests), every request it sends counted by the service its path names, its method and the
// class of its status ("error" when no answer came or an answer over the limit does not stand),
// with its duration (metrics::api_requests, api_duration).
std::shared_ptr<http::Transport> NewTransport();

// The service's client: NewTransport and a token store over `redis`. `now` (seconds since 1970)
// serves tests; empty: the system clock. Construction opens nothing and needs no clean-up.
std::shared_ptr<Client> NewClient(const config::API& section, std::shared_ptr<redis::Client> redis,
                                  Headers fixed_headers, DefaultHosts default_hosts = {},
                                  std::function<int64_t()> now = {});

// Default hosts from a setting keyed by service name ("core" → "core.platform.svc", …); an
// unknown name is an error naming it.
Result<DefaultHosts> DefaultHostsFromNames(const std::map<std::string, std::string>& hosts);

// The fixed headers every platform service expects.
Headers DefaultFixedHeaders();

}  // namespace platform::api
