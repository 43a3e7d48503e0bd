#pragma once
// The flow job lifecycle shared by every flow node: read the job's headers and variables, find
// the project and the node's settings, resolve the templates in the settings, call the node
// handler, publish its result under the node's element id and complete the job, or fail it with
// the error's text and one retry fewer.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/flow/job.h"
#include "platform/flow/job_client.h"
#include "platform/json/json.h"

namespace platform::api {
class Client;
}

namespace platform::flow {

// The node handler of one job: (project id, resolved settings) → result object. A non-empty
// object result is published under the node's element id; null or {} publishes nothing.
using Handler =
    std::function<Result<json::Value>(const std::string& project_id, const json::Value& settings)>;

// Resolves the templates in the node's settings against the job's variables (the object decoded
// once from the activated job). The API client may be null where no template needs it.
using Resolver =
    std::function<Result<json::Value>(const Context& ctx, api::Client* api,
                                      const json::Value& settings, const json::Value& variables)>;

// What the lifecycle reads from an activated job before anything else happens, each piece decoded
// once: the custom headers, the node's settings (the "config" header as a JSON value), the
// variables object and the project id. Errors, each followed by its cause's text where it has
// one: "获取header错误,", "未找到配置字段", "获取变量错误,", "未找到项目ID", "转换配置信息错误,".
struct PreparedJob {
  std::map<std::string, std::string> headers;
  json::Value settings;
  json::Value variables;  // an object
  std::string project_id;
};
Result<PreparedJob> PrepareJob(const Job& job);

// The whole lifecycle of one job. Reports everything itself: on success a debug line; on error
// the line "流程 [<process id>] <error>" and a failure of the job with the error's text; if that
// failure cannot be sent either, "流程 [<process id>] 失败请求错误,<error>".
void Flow(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
          const Resolver& resolve, const Handler& handler);

// The lifecycle up to and including the completion. Errors, each followed by its cause's text:
// "获取header错误,", "未找到配置字段", "获取变量错误,", "未找到项目ID", "转换配置信息错误,",
// "变量替换错误,", "处理结果错误,", "创建请求错误,", "发请求错误,".
Status flowHandler(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
                   const Resolver& resolve, const Handler& handler);

// Fails the job with retries − 1 and `message` sent exactly as given. Error: "fail job <key>:
// <cause>".
Status FailJob(const Context& ctx, JobClient& client, const Job& job, const std::string& message);

template <typename... Args>
Status FailJob(const Context& ctx, JobClient& client, const Job& job,
               fmt::format_string<Args...> format, Args&&... args) {
  return FailJob(ctx, client, job, fmt::format(format, std::forward<Args>(args)...));
}

// The project id held by the variable "#project": a string's content, the JSON text of any
// other value, "" for null.
std::string ProjectIdText(const json::Value& value);

}  // namespace platform::flow
