#include "platform/flow/flow.h"

#include "platform/log/log.h"

namespace platform::flow {
namespace {

// The custom headers: a JSON object whose values are all texts. null reads as no headers.
Result<std::map<std::string, std::string>> DecodeHeaders(const std::string& text) {
  auto decoded = json::Decode(text);
  if (!decoded.ok()) return decoded.error();
  std::map<std::string, std::string> headers;
  const json::Value& value = *decoded;
  if (value.is_null()) return headers;
  if (!value.is_object()) {
    return Errorf(ErrorCode::kInvalidArgument,
                  "json: cannot unmarshal {} into value of type object of strings",
                  json::TypeName(value));
  }
  for (const auto& [name, v] : value.items()) {
    if (!v.is_string()) {
      return Errorf(ErrorCode::kInvalidArgument,
                    "json: cannot unmarshal {} into header {} of type string", json::TypeName(v),
                    name);
    }
    headers.emplace(name, v.get<std::string>());
  }
  return headers;
}

// The job's variables: a JSON object. null reads as no variables.
Result<json::Value> DecodeVariables(const std::string& text) {
  auto decoded = json::Decode(text);
  if (!decoded.ok()) return decoded.error();
  if (decoded->is_null()) return json::Value::object();
  if (!decoded->is_object()) {
    return Errorf(ErrorCode::kInvalidArgument,
                  "json: cannot unmarshal {} into value of type object", json::TypeName(*decoded));
  }
  return decoded;
}

std::string DumpHeaders(const std::map<std::string, std::string>& headers) {
  json::Value v = json::Value::object();
  for (const auto& [k, text] : headers) v[k] = text;
  return json::Dump(v);
}

}  // namespace

std::string ProjectIdText(const json::Value& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return json::Dump(value);
}

Result<PreparedJob> PrepareJob(const Job& job) {
  PreparedJob prepared;
  auto headers = DecodeHeaders(job.CustomHeaders);
  if (!headers.ok()) return Wrapf(headers.error(), "获取header错误,{}", headers.error().message());
  prepared.headers = std::move(headers).value();
  auto config = prepared.headers.find("config");
  if (config == prepared.headers.end()) {
    return Errorf(ErrorCode::kInvalidArgument, "未找到配置字段");
  }

  auto variables = DecodeVariables(job.Variables);
  if (!variables.ok()) {
    return Wrapf(variables.error(), "获取变量错误,{}", variables.error().message());
  }
  prepared.variables = std::move(variables).value();

  auto project = prepared.variables.find("#project");
  if (project == prepared.variables.end()) {
    return Errorf(ErrorCode::kInvalidArgument, "未找到项目ID");
  }
  prepared.project_id = ProjectIdText(*project);

  auto settings = json::Decode(config->second);
  if (!settings.ok()) {
    return Wrapf(settings.error(), "转换配置信息错误,{}", settings.error().message());
  }
  prepared.settings = std::move(settings).value();
  return prepared;
}

Status flowHandler(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
                   const Resolver& resolve, const Handler& handler) {
  auto logger = log::WithContext(ctx);

  Result<PreparedJob> prepared = PrepareJob(job);
  if (!prepared.ok()) return prepared.error();
  PreparedJob& p = *prepared;
  // The texts of the debug lines are only made when they are written: a job's variables can be
  // large.
  if (log::Enabled(log::kDebug)) {
    logger.Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, DumpHeaders(p.headers));
    logger.Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId, json::Dump(p.variables));
  }

  auto resolved = resolve(ctx, api, p.settings, p.variables);
  if (!resolved.ok()) return Wrapf(resolved.error(), "变量替换错误,{}", resolved.error().message());
  if (log::Enabled(log::kDebug)) logger.Debugf("处理后的数据: {}", json::Dump(*resolved));

  auto result = handler(p.project_id, *resolved);
  if (!result.ok()) return Wrapf(result.error(), "处理结果错误,{}", result.error().message());

  json::Value& all = p.variables;
  if (result->is_object() && !result->empty()) all[job.ElementId] = std::move(*result);

  auto completion = json::Encode(all);
  if (!completion.ok()) {
    return Wrapf(completion.error(), "创建请求错误,{}", completion.error().message());
  }
  Status sent = client.CompleteJob(ctx, job.Key, *completion);
  if (!sent.ok()) return Wrapf(sent.error(), "发请求错误,{}", sent.error().message());
  return Status::Ok();
}

Status FailJob(const Context& ctx, JobClient& client, const Job& job, const std::string& message) {
  Status sent = client.FailJob(ctx, job.Key, job.Retries - 1, message);
  if (!sent.ok()) return Wrapf(sent.error(), "fail job {}: {}", job.Key, sent.error().message());
  return Status::Ok();
}

void Flow(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
          const Resolver& resolve, const Handler& handler) {
  auto logger = log::WithContext(ctx);
  Status status = flowHandler(ctx, client, job, api, resolve, handler);
  if (status.ok()) {
    logger.Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
    return;
  }
  logger.Errorf("流程 [{}] {}", job.BpmnProcessId, status.message());
  // A job ended by its own deadline (a script that never finishes, say) is still failed: with the
  // spent context the call would be refused at once and the job would come back after the
  // engine's job timeout, again and again.
  Status failed =
      FailJob(ctx.Done() ? Context::Background().WithTimeout(std::chrono::seconds(10)) : ctx,
              client, job, status.message());
  if (!failed.ok()) logger.Errorf("流程 [{}] 失败请求错误,{}", job.BpmnProcessId, failed.message());
}

}  // namespace platform::flow
