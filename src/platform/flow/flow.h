#pragma once
// The flow job lifecycle shared by every flow node: read the job's headers and variables, find
// the project and the node's settings, resolve the templates in the settings, call the node
// handler, publish its result under the node's element id and complete the job, or fail it with
// the error's text and one retry fewer.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/flow/applied.h"
#include "platform/flow/command.h"
#include "platform/flow/job.h"
#include "platform/flow/job_client.h"
#include "platform/json/json.h"
#include "platform/log/summary.h"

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

// The gateway's default gRPC message limit.
inline constexpr std::size_t kDefaultMaxMessageBytes = 4 << 20;

// How long before its activation times out a job stops: the engine hands the job out again at
// that time, and a copy still writing here then could write after the next copy. The margin also
// covers a clock that runs a little behind the engine's.
inline constexpr std::chrono::seconds kActivationMargin{10};

// The context of one job: not derived from any other, with a deadline at the earlier of `limit`
// from now and the job's activation deadline less kActivationMargin (when the job names one).
Context JobContext(const Job& job, std::chrono::milliseconds limit);

// How the lifecycle deals with faults around a job.
struct FlowOptions {
  // Where applied changes are recorded (applied.h); null: nothing is recorded or looked up.
  AppliedRecord* applied = nullptr;
  // The retry back-off asked for when a job fails because a dependency could not be reached or
  // ran out of time (IsTransient); failures caused by the job's own content ask for none.
  std::chrono::milliseconds transient_backoff{0};
  // How completions and failures are sent again (command.h).
  CommandRetry retry;
  // The pause between command attempts; tests replace it.
  PauseFunc pause;
  // Largest completion the gateway takes (its gRPC message limit); CheckCompletionSize.
  std::size_t max_message_bytes = kDefaultMaxMessageBytes;
  // The time a job has in all: the `limit` its context was made with (JobContext).
  std::chrono::milliseconds job_time{60000};
  // The longest one write may take (the platform API's request time-out). A job's writes are
  // given that time (JobWriteReserve), and a job without the time to give it is not started.
  // Zero: no reserve, every job is started.
  std::chrono::milliseconds write_time{0};
  // Where jobs left to the engine for want of time are reported; null: the process's own summary
  // (one line per 10 seconds).
  log::IntervalSummary* left_jobs = nullptr;
};

// The time each write of `job` must have left before it is sent (WithWriteReserve): the write
// time, but at most half the job's own time, the smaller of job_time and its activation less the
// margin (a job timeout or a job time shorter than the API's time-out must still let jobs run).
// Zero when options.write_time is zero.
std::chrono::milliseconds JobWriteReserve(const Job& job, const FlowOptions& options);

// The time a job must have left when it starts: its write reserve and a tenth of its own time for
// reading the job and resolving its settings before the first write.
std::chrono::milliseconds JobStartReserve(const Job& job, const FlowOptions& options);

// The context of one job as the lifecycle expects it: JobContext with options.job_time, carrying
// the job's write reserve (JobWriteReserve) when there is one, so that every write made for the
// job keeps the time it needs (CheckWriteTime).
Context JobContext(const Job& job, const FlowOptions& options);

// Longest failure message sent to the engine; a longer one is cut (its start kept, the bytes left
// out counted) so that the failure always fits the gateway's message limit.
inline constexpr std::size_t kMaxFailureMessage = 64 * 1024;

// The whole lifecycle of one job. Reports everything itself: on success a debug line; on error
// the line "流程 [<process id>] <error>" and a failure of the job with the error's text; if that
// failure cannot be sent either, "流程 [<process id>] 失败请求错误,<error>".
//
// A job without the time to finish a write is left to the engine, which hands it out again after
// its job timeout: no failure is sent and no retry used, and such jobs are counted (outcome
// expired) and reported in one warning line per 10 seconds. That is a job whose context has less
// than JobStartReserve left when it starts, and a job whose write was refused by CheckWriteTime
// (its templates took the time; the reserve comes with a context made by JobContext(job,
// options)).
void Flow(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
          const Resolver& resolve, const Handler& handler, const FlowOptions& options = {});

// The lifecycle up to and including the completion. When the applied-once record holds the job,
// the job is completed with the recorded result at once (one info line), nothing resolved or
// written. Otherwise the handler's non-empty result is recorded and the job completed with
// {<element id>: result} (or no variables for an empty result); the engine keeps every other
// variable as it is. Once the engine has taken the completion the record is forgotten. A
// completion sent again after a refusal whose answer may have been lost, and then answered
// NOT_FOUND, was taken the first time: it counts as taken (one info line). Errors, each followed
// by its cause's text: "查询任务执行记录错误,", "获取header错误,", "未找到配置字段",
// "获取变量错误,", "未找到项目ID", "转换配置信息错误,", "变量替换错误,", "处理结果错误,",
// "创建请求错误,", "发请求错误,".
Status flowHandler(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
                   const Resolver& resolve, const Handler& handler,
                   const FlowOptions& options = {});

// Fails the job with retries − 1, `message` (cut to kMaxFailureMessage) and `retry_backoff`,
// sending it again while the gateway cannot take it (command.h), but never once the engine may
// have handed the job out again: after the activation's deadline, or after `retry_backoff` from
// an attempt refused for now (its answer may have been lost, the failure taken). Error: "fail job
// <key>: <cause>".
Status FailJob(const Context& ctx, JobClient& client, const Job& job, const std::string& message,
               std::chrono::milliseconds retry_backoff = std::chrono::milliseconds(0),
               const FlowOptions& options = {});

// Whether the completion of `job` with `result` fits the gateway's message limit
// (options.max_message_bytes). A node handler checks its result with it before it writes: a
// completion the gateway refuses would leave a change applied and the job unfinished. Error
// (kInvalidArgument): "任务结果过大,完成命令<n>字节,超过流程引擎的消息上限<limit>字节".
Status CheckCompletionSize(const Job& job, const json::Value& result, const FlowOptions& options);

// The project id held by the variable "#project": a string's content, the JSON text of any
// other value, "" for null.
std::string ProjectIdText(const json::Value& value);

}  // namespace platform::flow
