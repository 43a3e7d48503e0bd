/*
 * Turns platform operations into HTTP requests and their answers into JSON values or errors. A
 * family operation goes through Invoke, which builds the URL with ServiceURL, then Call, CallResp
 * and Exchange, which hands the request to the transport; on the way back Exchange applies the
 * size limit and Call checks the status and decodes. Operations with special timeouts, headers or
 * status rules join this path lower down, at CallResp or Exchange. The client's own members stay
 * fixed after construction, so what changes from call to call is the caller's header set. The
 * project header must be settled before the token is looked up, because it selects the token.
 */
#include "platform/api/client.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include <cctype>

#include "platform/api/url.h"
#include "platform/base/text.h"
#include "platform/log/log.h"

namespace platform::api {
namespace {

constexpr std::string_view kAuthorization = "Authorization";
// Given to FindToken in the place of a project name, so this token is looked up the same way as a
// project's.
constexpr std::string_view kBaseTokenProject = "baseToken";

// Gives an owned copy, so the result does not depend on the text it was cut from;
// IsJSONContentType relies on this when it assigns the result back to its own argument.
std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// The range is narrower than 2xx: 204 passes, while 205 and 206 are treated as refusals.
bool IsSuccess(int status) { return status >= 200 && status <= 204; }

}  // namespace

// The order of the tests matters: 5xx and 404 must be taken out before the general 4xx test. So
// 503 gives kUnavailable, 404 kNotFound, 422 kInvalidArgument, and a redirect such as 302 falls
// through to kInternal.
ErrorCode AnswerCode(int status) {
  if (status >= 500) return ErrorCode::kUnavailable;
  if (status == 404) return ErrorCode::kNotFound;
  if (status >= 400) return ErrorCode::kInvalidArgument;
  return ErrorCode::kInternal;
}

Error AnswerError(int status, std::string_view body) {
  // Trimming comes before the empty test, so a body of blanks or line ends also counts as empty
  // and the message names the status.
  std::string text = Trim(body);
  // An empty text would leave a failed job's message ending in a bare comma.
  if (text.empty()) return Error(fmt::format("请求状态:{},响应为空", status), AnswerCode(status));
  return Error(QuoteBounded(text, kQuotedBodyLimit), AnswerCode(status));
}

namespace {

bool IsJSONContentType(const Headers& headers) {
  auto it = headers.find("Content-Type");
  if (it == headers.end()) return false;
  std::string v = it->second;
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the step through unsigned char.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Without a ';' find gives npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" becomes "application/json " here, and the trim below removes the last blank.
  v = v.substr(0, v.find(';'));
  v = Trim(v);
  // The suffix test accepts types such as "application/problem+json"; the size must exceed 5, so a
  // bare "+json" with nothing before it does not match.
  return v == "application/json" || (v.size() > 5 && v.compare(v.size() - 5, 5, "+json") == 0);
}

// The decoded answer: null unless it is a JSON answer with a body.
Result<json::Value> DecodeAnswer(const Response& resp) {
  // An answer of another type is a success with a null value, not an error, so its text is lost to
  // callers of the decoding forms. A write whose oversized body was dropped also ends up null
  // here. Text declared as JSON that does not parse is an error.
  if (!IsJSONContentType(resp.headers) || Trim(resp.body).empty()) return json::Value();
  return json::Decode(resp.body);
}

// Replaces an existing value, so a header set used again carries the token just found and not the
// one from its previous call.
void SetAuthorization(Headers& headers, const AuthToken& token) {
  headers.insert_or_assign(std::string(kAuthorization), token.TokenType + " " + token.AccessToken);
}

}  // namespace

Config Config::FromSection(const config::API& section) {
  // The values are matched to the fields by position, so this list must follow the declaration
  // order in Config. Timeout and MaxResponseBytes have the same type there, and exchanging them
  // would go unnoticed.
  return Config{section.Schema, section.Host, section.Timeout, section.MaxResponseBytes};
}

// Works on a copy and leaves an empty Host empty, because ServiceHost reads that as the choice of
// a default host per service.
Config Config::WithDefaults() const {
  Config c = *this;
  if (c.Schema.empty()) c.Schema = "http";
  if (c.Timeout == 0) c.Timeout = 60;
  // Negative limits are replaced too, which lets Exchange convert the value to an unsigned size
  // without it turning into a huge number.
  if (c.MaxResponseBytes <= 0) c.MaxResponseBytes = kDefaultMaxResponseBytes;
  return c;
}

Result<SystemVariable> SystemVariable::FromJSON(const json::Value& value) {
  SystemVariable v;
  json::FieldReader r(value, "SystemVariable");
  r.Text("uid", v.Uid).Text("type", v.Type).Any("value", v.Value);
  // The reader's status is looked at once, after all the fields; on an error the partly filled
  // variable is discarded.
  if (!r.status().ok()) return r.status().error();
  return v;
}

// These texts serve both as default host names and as the keys ServiceByName accepts, so changing
// one changes both. Two differ from their enumerators: kProject is "spm" and kDataSource is "ds".
std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::kCore:
      return "core";
    case Service::kExt:
      return "ext";
    case Service::kEvent:
      return "event";
    case Service::kWarning:
      return "warning";
    case Service::kDriver:
      return "driver";
    case Service::kGateway:
      return "gateway";
    case Service::kFlow:
      return "flow";
    case Service::kProject:
      return "spm";
    case Service::kDataSource:
      return "ds";
  }
  // Reached only for a value that is none of the enumerators; the switch has no default label, so
  // a compiler can warn when a new enumerator lacks a case.
  return "core";
}

// Searches by ServiceName, so the texts are kept in one place. A new service must also be added to
// the list below, or its name stays unknown. The match is exact: "Core" is not found.
std::optional<Service> ServiceByName(std::string_view name) {
  for (Service s :
       {Service::kCore, Service::kExt, Service::kEvent, Service::kWarning, Service::kDriver,
        Service::kGateway, Service::kFlow, Service::kProject, Service::kDataSource}) {
    if (ServiceName(s) == name) return s;
  }
  return std::nullopt;
}

Result<DefaultHosts> DefaultHostsFromNames(const std::map<std::string, std::string>& hosts) {
  DefaultHosts out;
  for (const auto& [name, host] : hosts) {
    std::optional<Service> s = ServiceByName(name);
    // One unknown name rejects the whole setting; the hosts gathered so far are dropped.
    if (!s) return Errorf("unknown platform service {}", name);
    out[*s] = host;
  }
  return out;
}

Headers DefaultFixedHeaders() {
  return Headers{{"Content-Type", "application/json"}, {"Request-Type", "service"}};
}

// A POST answered 201 with an oversized body stands; a GET answered 200 does not, since its body
// is what was asked for, and neither does a POST answered 500.
bool AnswerStands(const Request& request, const Response& response) {
  return !response.body_over_limit ||
         (request.method != Method::kGet && IsSuccess(response.status));
}

Client::Client(Config config, std::shared_ptr<http::Transport> transport,
               std::shared_ptr<TokenStore> tokens, Headers fixed_headers,
               DefaultHosts default_hosts)
    : config_(config.WithDefaults()),
      transport_(std::move(transport)),
      tokens_(std::move(tokens)),
      fixed_(std::move(fixed_headers)),
      hosts_(std::move(default_hosts)) {}

Result<AuthToken> Client::FindToken(const Context& ctx, const std::string& project) {
  return tokens_->Find(ctx, project);
}

// A configured Host is used for all services as it is, with no port added. Otherwise kCore mapped
// to "core.platform.svc" gives "core.platform.svc:9000", and kFlow missing from the map gives
// "flow:9000".
std::string Client::ServiceHost(Service service) const {
  if (!config_.Host.empty()) return config_.Host;
  auto it = hosts_.find(service);
  std::string host = it != hosts_.end() ? it->second : std::string(ServiceName(service));
  return fmt::format("{}:{}", host, kDefaultServicePort);
}

Result<Response> Client::Exchange(const Context& ctx, Method method, const std::string& url,
                                  const Headers& headers, std::optional<std::string> body,
                                  std::optional<std::chrono::milliseconds> timeout) {
  Request request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  request.body = std::move(body);
  request.timeout = timeout;
  request.max_body = static_cast<std::size_t>(config_.MaxResponseBytes);
  Result<Response> answer = transport_->Send(ctx, request);
  // Transport failures and answers within the limit leave here unchanged, whatever their status;
  // the rest handles oversized answers.
  if (!answer.ok() || !answer->body_over_limit) return answer;
  const std::string what = http::Describe(request);
  if (AnswerStands(request, *answer)) {
    // The body is dropped; the status stands.
    log::Write(log::kWarning,
               fmt::format("{}: status {}: the write succeeded; its answer is larger than the "
                           "limit of {} bytes (api.maxResponseBytes) and was not read",
                           what, answer->status, config_.MaxResponseBytes));
    return answer;
  }
  // The status arrived before the body: a refusal cut short stays the refusal it was (a 5xx
  // still asks for a retry later), and its status is named.
  const std::string answered = answer->status > 0 ? fmt::format(" status {}:", answer->status) : "";
  return Errorf(AnswerCode(answer->status),
                "{}:{} the answer is larger than the limit of {} bytes (api.maxResponseBytes)",
                what, answered, config_.MaxResponseBytes);
}

// ---- Generic operations.

Status Client::CompleteHeaders(const Context& ctx, Headers& headers) {
  // The project comes first because its value is the key for the token. If the lookup fails, a
  // default project added here stays in the caller's headers.
  auto it = headers.find(kProjectHeader);
  if (it == headers.end()) {
    it = headers.emplace(std::string(kProjectHeader), std::string(kDefaultProject)).first;
  }
  Result<AuthToken> token = FindToken(ctx, it->second);
  if (!token.ok()) return token.error();
  SetAuthorization(headers, *token);
  // emplace keeps an entry that is already there, so the caller's own "Content-Type" wins over the
  // fixed one, and a fixed "Authorization" could not displace the token set above.
  for (const auto& [name, value] : fixed_) headers.emplace(name, value);
  return Status::Ok();
}

Result<Response> Client::CallResp(const Context& ctx, Method method, const std::string& url,
                                  Headers& headers, const json::Value* body) {
  if (Status s = CompleteHeaders(ctx, headers); !s.ok()) return s.error();
  // A write that could be cut off by the caller's deadline after it reached the platform is not
  // sent at all (CheckWriteTime).
  if (method != Method::kGet) {
    // Checked after the token lookup, which may itself wait on Redis, so the time it used has
    // already gone from the deadline.
    if (Status s = CheckWriteTime(ctx); !s.ok()) return s.error();
  }
  // Stays unset when no body was given, which differs from a pointer to a JSON null: that value is
  // still encoded and sent.
  std::optional<std::string> text;
  if (body) {
    Result<std::string> encoded = json::Encode(*body);
    if (!encoded.ok()) return encoded.error();
    text = std::move(*encoded);
  }
  return Exchange(ctx, method, url, headers, std::move(text),
                  std::chrono::seconds(config_.Timeout));
}

Result<json::Value> Client::Call(const Context& ctx, Method method, const std::string& url,
                                 Headers& headers, const json::Value* body) {
  Result<Response> resp = CallResp(ctx, method, url, headers, body);
  if (!resp.ok()) return resp.error();
  // A refusal becomes an error here, so callers of the decoding forms see the status only through
  // the error's code and, for an empty body, its text.
  if (!IsSuccess(resp->status)) return AnswerError(resp->status, resp->body);
  return DecodeAnswer(*resp);
}

Result<json::Value> Client::Get(const Context& ctx, const std::string& url, Headers& headers) {
  return Call(ctx, Method::kGet, url, headers, nullptr);
}
Result<json::Value> Client::Post(const Context& ctx, const std::string& url, Headers& headers,
                                 const json::Value& body) {
  return Call(ctx, Method::kPost, url, headers, &body);
}
Result<json::Value> Client::Put(const Context& ctx, const std::string& url, Headers& headers,
                                const json::Value& body) {
  return Call(ctx, Method::kPut, url, headers, &body);
}
Result<json::Value> Client::Patch(const Context& ctx, const std::string& url, Headers& headers,
                                  const json::Value& body) {
  return Call(ctx, Method::kPatch, url, headers, &body);
}
Result<json::Value> Client::Delete(const Context& ctx, const std::string& url, Headers& headers) {
  return Call(ctx, Method::kDelete, url, headers, nullptr);
}
// The raw forms stop at CallResp: a 404 comes back as an ok Result holding status 404, and the
// caller must check the status itself.
Result<Response> Client::GetResp(const Context& ctx, const std::string& url, Headers& headers) {
  return CallResp(ctx, Method::kGet, url, headers, nullptr);
}
Result<Response> Client::PostResp(const Context& ctx, const std::string& url, Headers& headers,
                                  const json::Value& body) {
  return CallResp(ctx, Method::kPost, url, headers, &body);
}
Result<Response> Client::PutResp(const Context& ctx, const std::string& url, Headers& headers,
                                 const json::Value& body) {
  return CallResp(ctx, Method::kPut, url, headers, &body);
}
Result<Response> Client::PatchResp(const Context& ctx, const std::string& url, Headers& headers,
                                   const json::Value& body) {
  return CallResp(ctx, Method::kPatch, url, headers, &body);
}
Result<Response> Client::DeleteResp(const Context& ctx, const std::string& url, Headers& headers) {
  return CallResp(ctx, Method::kDelete, url, headers, nullptr);
}

// ---- URL building.

Result<std::string> Client::ServiceURL(Service service, std::string_view path,
                                       const std::vector<std::string>& args,
                                       const QueryParams& query) const {
  Result<std::string> filled = FillPath(path, args);
  if (!filled.ok()) return filled.error();
  std::string url = config_.Schema + "://" + ServiceHost(service);
  if (filled->empty() || filled->front() != '/') url.push_back('/');
  url += *filled;
  if (!query.empty()) url += "?" + EncodeForm(query);
  return url;
}

// ---- Families.

namespace {

// The "%s" is left for FillPath to replace with the encoded id. Callers pass the temporary string
// as a string_view, which holds because it lives until the end of the full call expression.
std::string ById(const Resource& r) { return std::string(r.base) + "/%s"; }

// Adds "query" = JSON text of `query` to `params`.
Status AddQuery(QueryParams& params, const json::Value& query) {
  Result<std::string> text = json::Encode(query);
  if (!text.ok()) return text.error();
  // Overwrites a "query" entry already in the parameters, so the query argument wins over one
  // passed in through `extra`.
  params["query"] = std::move(*text);
  return Status::Ok();
}

}  // namespace

Result<json::Value> Client::Invoke(const Context& ctx, Headers& headers, Method method,
                                   Service service, std::string_view path,
                                   const std::vector<std::string>& args, const json::Value* query,
                                   const json::Value* body, QueryParams extra) {
  if (query) {
    if (Status s = AddQuery(extra, *query); !s.ok()) return s.error();
  }
  // The URL is built before Call touches the headers, so a query or path that fails leaves the
  // header set as it was and needs no token.
  Result<std::string> url = ServiceURL(service, path, args, extra);
  if (!url.ok()) return url.error();
  return Call(ctx, method, *url, headers, body);
}

Result<json::Value> Client::FamilyFindQuery(const Context& ctx, Headers& headers, const Resource& r,
                                            const json::Value& query, QueryParams extra) {
  return Invoke(ctx, headers, Method::kGet, r.service, r.base, {}, &query, nullptr, extra);
}
Result<json::Value> Client::FamilyFindById(const Context& ctx, Headers& headers, const Resource& r,
                                           const std::string& id, QueryParams extra) {
  return Invoke(ctx, headers, Method::kGet, r.service, ById(r), {id}, nullptr, nullptr, extra);
}
Result<json::Value> Client::FamilySave(const Context& ctx, Headers& headers, const Resource& r,
                                       const json::Value& data, QueryParams extra) {
  return Invoke(ctx, headers, Method::kPost, r.service, r.base, {}, nullptr, &data, extra);
}
Result<json::Value> Client::FamilyDelById(const Context& ctx, Headers& headers, const Resource& r,
                                          const std::string& id, QueryParams extra) {
  return Invoke(ctx, headers, Method::kDelete, r.service, ById(r), {id}, nullptr, nullptr, extra);
}
// Update sends PATCH and replace, below, sends PUT, to the same path; the method is the only
// difference between the two.
Result<json::Value> Client::FamilyUpdateById(const Context& ctx, Headers& headers,
                                             const Resource& r, const std::string& id,
                                             const json::Value& data, QueryParams extra) {
  return Invoke(ctx, headers, Method::kPatch, r.service, ById(r), {id}, nullptr, &data, extra);
}
Result<json::Value> Client::FamilyReplaceById(const Context& ctx, Headers& headers,
                                              const Resource& r, const std::string& id,
                                              const json::Value& data, QueryParams extra) {
  return Invoke(ctx, headers, Method::kPut, r.service, ById(r), {id}, nullptr, &data, extra);
}

// ---- Operations with their own request handling.

Result<std::string> Client::DriverConfig(const Context& ctx, Headers& headers,
                                         const std::string& driver_id,
                                         const std::string& service_id) {
  auto it = headers.find(kProjectHeader);
  if (it == headers.end()) {
    it = headers.emplace(std::string(kProjectHeader), std::string(kDefaultProject)).first;
  }
  Result<AuthToken> token = FindToken(ctx, it->second);
  if (!token.ok()) return token.error();
  // Overwrites the caller's values, unlike CompleteHeaders. The token must therefore be set after
  // this loop, or a fixed "Authorization" would replace it.
  for (const auto& [name, value] : fixed_) headers.insert_or_assign(name, value);
  SetAuthorization(headers, *token);
  Result<std::string> url =
      ServiceURL(Service::kDriver, "driver/driver/%s/%s/config", {driver_id, service_id});
  if (!url.ok()) return url.error();
  Result<Response> resp = Exchange(ctx, Method::kGet, *url, headers, std::nullopt,
                                   std::chrono::seconds(config_.Timeout));
  if (!resp.ok()) return resp.error();
  // Stricter than IsSuccess: a 204 fails here, and AnswerCode gives it kInternal.
  if (resp->status != 200) {
    return Error(fmt::format("请求状态:{},响应:{}", resp->status,
                             QuoteBounded(Trim(resp->body), kQuotedBodyLimit)),
                 AnswerCode(resp->status));
  }
  // The text is handed over undecoded, without a look at its Content-Type.
  return std::move(resp->body);
}

StatusResult Client::FindProjectQuery(const Context& ctx, Headers& headers,
                                      std::chrono::milliseconds timeout, const json::Value& query) {
  QueryParams params;
  if (Status s = AddQuery(params, query); !s.ok()) return {400, s, {}};
  Result<AuthToken> token = FindToken(ctx, std::string(kBaseTokenProject));
  if (!token.ok()) {
    // A missing base token is reported as success with a null result, so a caller cannot tell it
    // from an empty answer by status or error. Other token failures give 400.
    if (IsNoToken(token.error())) return {200, Status::Ok(), {}};
    return {400, token.error(), {}};
  }
  SetAuthorization(headers, *token);
  Result<std::string> url = ServiceURL(Service::kProject, "spm/project", {}, params);
  if (!url.ok()) return {400, url.error(), {}};
  Result<Response> resp = Exchange(ctx, Method::kGet, *url, headers, std::nullopt, timeout);
  // An oversized answer also arrives here as a failed exchange and is reported as 500, whatever
  // status the platform sent.
  if (!resp.ok()) return {500, resp.error(), {}};
  // Statuses such as 201 or 204 come back with an error set, so callers must test `error` and not
  // judge by the status range.
  if (resp->status != 200) return {resp->status, AnswerError(resp->status, resp->body), {}};
  Result<json::Value> answer = DecodeAnswer(*resp);
  if (!answer.ok()) return {500, answer.error(), {}};
  return {200, Status::Ok(), std::move(*answer)};
}

StatusResult Client::FindFlowTaskById(const Context& ctx, Headers& headers, const std::string& id) {
  Result<std::string> url = ServiceURL(Service::kFlow, ById(resources::kFlowTask), {id});
  if (!url.ok()) return {400, url.error(), {}};
  // Going through CallResp brings the project default, the fixed headers and the configured
  // timeout, which FindProjectQuery does without.
  Result<Response> resp = CallResp(ctx, Method::kGet, *url, headers, nullptr);
  if (!resp.ok()) return {400, resp.error(), {}};
  if (!IsSuccess(resp->status)) return {resp->status, AnswerError(resp->status, resp->body), {}};
  Result<json::Value> answer = DecodeAnswer(*resp);
  if (!answer.ok()) return {400, answer.error(), {}};
  // Keeps the platform's own status, so a 204 is returned as 204 with a null result.
  return {resp->status, Status::Ok(), std::move(*answer)};
}

Result<Response> Client::DataSourceProxy(const Context& ctx, Headers& headers,
                                         const std::string& operation, const json::Value& data) {
  Result<std::string> url = ServiceURL(Service::kDataSource, "/ds/p/%s", {operation});
  if (!url.ok()) return url.error();
  // These steps resemble CallResp, but that would set config_.Timeout and apply CheckWriteTime;
  // calling Exchange directly does neither and leaves the request's timeout unset.
  if (Status s = CompleteHeaders(ctx, headers); !s.ok()) return s.error();
  Result<std::string> body = json::Encode(data);
  if (!body.ok()) return body.error();
  Result<Response> resp =
      Exchange(ctx, Method::kPost, *url, headers, std::move(*body), std::nullopt);
  if (!resp.ok()) return resp.error();
  // Wider than IsSuccess: a 206 or 302 is passed on as a raw answer, and the caller has to
  // interpret it.
  if (resp->status >= 400) return AnswerError(resp->status, resp->body);
  return resp;
}

}  // namespace platform::api
