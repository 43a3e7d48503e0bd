#include "platform/flow/flow.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/log/summary.h"
#include "platform/metrics/metrics.h"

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

namespace {

// What the lifecycle reads from an activated job before anything else happens, each piece decoded
// once: the custom headers, the node's settings (the "config" header as a JSON value), the
// variables object and the project id.
struct PreparedJob {
  std::map<std::string, std::string> headers;
  json::Value settings;
  json::Value variables;  // an object
  std::string project_id;
};

// Reads the job, setting `stage` to the step under way. The headers and the variables are written
// as debug lines as soon as each is decoded, so that a job that fails on the way shows what it
// carried. Errors, each followed by its cause's text where it has one: "获取header错误,",
// "未找到配置字段", "获取变量错误,", "未找到项目ID", "转换配置信息错误,".
Result<PreparedJob> PrepareJob(const Job& job, metrics::Stage& stage, const log::Entry& logger) {
  PreparedJob prepared;
  stage = metrics::Stage::kHeaders;
  auto headers = DecodeHeaders(job.CustomHeaders);
  if (!headers.ok()) return Wrapf(headers.error(), "获取header错误,{}", headers.error().message());
  prepared.headers = std::move(headers).value();
  auto config = prepared.headers.find("config");
  if (config == prepared.headers.end()) {
    return Errorf(ErrorCode::kInvalidArgument, "未找到配置字段");
  }
  // The texts of the debug lines are only made when they are written: a job's variables can be
  // large.
  if (log::Enabled(log::kDebug)) {
    logger.Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, DumpHeaders(prepared.headers));
  }

  stage = metrics::Stage::kVariables;
  auto variables = DecodeVariables(job.Variables);
  if (!variables.ok()) {
    return Wrapf(variables.error(), "获取变量错误,{}", variables.error().message());
  }
  prepared.variables = std::move(variables).value();
  if (log::Enabled(log::kDebug)) {
    logger.Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId, json::Dump(prepared.variables));
  }

  stage = metrics::Stage::kProject;
  auto project = prepared.variables.find("#project");
  if (project == prepared.variables.end()) {
    return Errorf(ErrorCode::kInvalidArgument, "未找到项目ID");
  }
  prepared.project_id = ProjectIdText(*project);

  stage = metrics::Stage::kSettings;
  auto settings = json::Decode(config->second);
  if (!settings.ok()) {
    return Wrapf(settings.error(), "转换配置信息错误,{}", settings.error().message());
  }
  prepared.settings = std::move(settings).value();
  return prepared;
}

// {<element id>: result} for a non-empty object result; "" (no variables) otherwise.
Result<std::string> CompletionVariables(const Job& job, const json::Value& result) {
  if (!result.is_object() || result.empty()) return std::string();
  return json::Encode(json::Value{{job.ElementId, result}});
}

// What the lifecycle tells the metrics and itself about a job: where it failed; whether its change
// is in place (the handler's writes succeeded, or the applied-once record says they did before),
// and whether that came from the record; whether a record of it is kept.
struct Progress {
  metrics::Stage stage = metrics::Stage::kRecord;
  bool applied = false;
  bool from_record = false;
  bool recorded = false;
  // A completion was sent and its answer may have been lost on the way back (refused for now, or
  // cut off by the deadline while under way): the engine may have taken it. Kept across the
  // sends of one job, the late one included.
  bool completion_maybe_taken = false;
};

Status Complete(const Context& ctx, JobClient& client, const Job& job, const json::Value& result,
                const FlowOptions& options, Progress& progress) {
  auto completion = CompletionVariables(job, result);
  if (!completion.ok()) {
    return Wrapf(completion.error(), "创建请求错误,{}", completion.error().message());
  }
  auto logger = log::WithContext(ctx);
  // A refusal for now, or a call cut off by the deadline, may also be an answer lost on the way
  // back, the completion taken. The engine then no longer knows the job, and a completion sent
  // again (now or late, after the deadline) is answered NOT_FOUND: the first one was taken.
  bool taken_before = false;
  Status sent = SendUntilTaken(
      ctx,
      [&]() -> Status {
        // A call made on a context already spent never leaves the process.
        const bool sent_in_time = !ctx.Done();
        Status s = client.CompleteJob(ctx, job.Key, *completion);
        if (s.ok()) return s;
        if (progress.completion_maybe_taken && s.error().code() == ErrorCode::kNotFound) {
          taken_before = true;
          return Status::Ok();
        }
        if (s.error().code() == ErrorCode::kUnavailable ||
            (s.error().code() == ErrorCode::kDeadlineExceeded && sent_in_time)) {
          progress.completion_maybe_taken = true;
        }
        return s;
      },
      options.retry,
      [&](const Error& refusal, std::chrono::milliseconds pause) {
        metrics::Global().resent(metrics::Command::kComplete).Inc();
        logger.Warnf("流程 [{}] 任务 {} 的完成命令未被接受,{}毫秒后重发: {}", job.BpmnProcessId,
                     job.Key, pause.count(), refusal.message());
      },
      options.pause);
  if (!sent.ok()) return Wrapf(sent.error(), "发请求错误,{}", sent.error().message());
  if (taken_before) {
    logger.Infof("流程 [{}] 任务 {} 的完成命令重发后引擎已无此任务,应是先前发送的完成命令已被接受",
                 job.BpmnProcessId, job.Key);
  }
  if (progress.recorded && options.applied) options.applied->Forget(job);
  return Status::Ok();
}

// The lifecycle up to the completion; `result` receives what the completion carries once the
// change is in place.
Status RunJob(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
              const Resolver& resolve, const Handler& handler, const FlowOptions& options,
              Progress& progress, json::Value& published) {
  auto logger = log::WithContext(ctx);

  // A job handed out again after its change was applied (its completion lost, the process killed
  // before it) is completed with what was recorded, and nothing is written again.
  if (options.applied) {
    Result<std::optional<json::Value>> recorded = options.applied->Lookup(ctx, job);
    if (!recorded.ok()) {
      return Wrapf(recorded.error(), "查询任务执行记录错误,{}", recorded.error().message());
    }
    if (recorded->has_value()) {
      logger.Infof("流程 [{}] 任务 {} 的更新已执行过,按执行记录完成", job.BpmnProcessId, job.Key);
      progress.stage = metrics::Stage::kCompletion;
      progress.applied = progress.from_record = progress.recorded = true;
      published = std::move(**recorded);
      return Complete(ctx, client, job, published, options, progress);
    }
  }

  Result<PreparedJob> prepared = PrepareJob(job, progress.stage, logger);
  if (!prepared.ok()) return prepared.error();
  PreparedJob& p = *prepared;

  progress.stage = metrics::Stage::kTemplates;
  auto resolved = resolve(ctx, api, p.settings, p.variables);
  if (!resolved.ok()) return Wrapf(resolved.error(), "变量替换错误,{}", resolved.error().message());
  if (log::Enabled(log::kDebug)) logger.Debugf("处理后的数据: {}", json::Dump(*resolved));

  progress.stage = metrics::Stage::kHandler;
  auto result = handler(p.project_id, *resolved);
  if (!result.ok()) return Wrapf(result.error(), "处理结果错误,{}", result.error().message());
  progress.applied = true;
  published =
      result->is_object() && !result->empty() ? std::move(result).value() : json::Value::object();

  // The writes were answered with success: record it before anything else can get lost. A
  // record that cannot be stored does not undo the change; the job still completes.
  if (options.applied) {
    Status stored = options.applied->Store(ctx, job, published);
    if (stored.ok()) {
      progress.recorded = true;
    } else {
      logger.Errorf("流程 [{}] 保存任务执行记录错误,{}", job.BpmnProcessId, stored.message());
    }
  }
  progress.stage = metrics::Stage::kCompletion;
  return Complete(ctx, client, job, published, options, progress);
}

// Counts a job's end: its outcome and, when a command was accepted, the time since the worker
// received it.
void CountEnd(const Job& job, metrics::Outcome outcome) {
  const metrics::Instruments& m = metrics::Global();
  m.finished(outcome).Inc();
  if (metrics::Accepted(outcome) && job.Received != std::chrono::steady_clock::time_point{}) {
    m.duration(outcome).Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - job.Received).count());
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The epoch milliseconds by which the job stops (its activation deadline less the margin; a tenth
// of the activation where that is shorter); nullopt when the job names no deadline.
std::optional<int64_t> StopByMs(const Job& job) {
  if (job.Deadline <= 0) return std::nullopt;
  int64_t margin = std::chrono::milliseconds(kActivationMargin).count();
  if (job.ReceivedAtMs > 0 && job.Deadline > job.ReceivedAtMs) {
    margin = std::min(margin, (job.Deadline - job.ReceivedAtMs) / 10);
  }
  return job.Deadline - margin;
}

// How long a command may take once the job's own deadline has passed.
constexpr std::chrono::seconds kLateCommandTimeout{10};

// The job's own time: the smaller of the time a job has in all and its activation less the margin,
// counted from when the worker received it.
std::chrono::milliseconds OwnTime(const Job& job, const FlowOptions& options) {
  std::chrono::milliseconds own = options.job_time;
  if (std::optional<int64_t> stop_by = StopByMs(job); stop_by && job.ReceivedAtMs > 0) {
    own =
        std::min(own, std::chrono::milliseconds(std::max<int64_t>(0, *stop_by - job.ReceivedAtMs)));
  }
  return own;
}

// Jobs left to the engine for want of time: in a backlog they come by the thousand, so they are
// reported in one line per interval. Never destroyed: handler threads may report until the
// process ends.
log::IntervalSummary& LeftJobs(const FlowOptions& options) {
  if (options.left_jobs) return *options.left_jobs;
  static auto* summary = new log::IntervalSummary(
      log::kWarning, std::chrono::seconds(10), [](uint64_t count, const std::string& last) {
        return fmt::format(
            "{}个任务剩余时间不足以完成写入,未处理,留待引擎在任务超时后重新分配;最近一个: {}",
            count, last);
      });
  return *summary;
}

}  // namespace

std::chrono::milliseconds JobWriteReserve(const Job& job, const FlowOptions& options) {
  if (options.write_time.count() <= 0) return std::chrono::milliseconds(0);
  return std::min(options.write_time, OwnTime(job, options) / 2);
}

std::chrono::milliseconds JobStartReserve(const Job& job, const FlowOptions& options) {
  if (options.write_time.count() <= 0) return std::chrono::milliseconds(0);
  return JobWriteReserve(job, options) + OwnTime(job, options) / 10;
}

Context JobContext(const Job& job, std::chrono::milliseconds limit) {
  Context::Clock::time_point deadline = Context::Clock::now() + limit;
  if (std::optional<int64_t> stop_by = StopByMs(job)) {
    deadline =
        std::min(deadline, Context::Clock::now() + std::chrono::milliseconds(*stop_by - NowMs()));
  }
  return Context::Background().WithDeadline(deadline);
}

Context JobContext(const Job& job, const FlowOptions& options) {
  Context ctx = JobContext(job, options.job_time);
  const std::chrono::milliseconds reserve = JobWriteReserve(job, options);
  return reserve.count() > 0 ? WithWriteReserve(ctx, reserve) : ctx;
}

Status CheckCompletionSize(const Job& job, const json::Value& result, const FlowOptions& options) {
  Result<std::string> completion = CompletionVariables(job, result);
  if (!completion.ok()) return completion.error();
  // The command's other fields (job key, framing) take a few bytes beside the variables.
  constexpr std::size_t kCommandOverhead = 64;
  const std::size_t size = completion->size() + kCommandOverhead;
  if (size > options.max_message_bytes) {
    return Errorf(ErrorCode::kInvalidArgument,
                  "任务结果过大,完成命令{}字节,超过流程引擎的消息上限{}字节", size,
                  options.max_message_bytes);
  }
  return Status::Ok();
}

Status flowHandler(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
                   const Resolver& resolve, const Handler& handler, const FlowOptions& options) {
  Progress progress;
  json::Value published;
  return RunJob(ctx, client, job, api, resolve, handler, options, progress, published);
}

Status FailJob(const Context& ctx, JobClient& client, const Job& job, const std::string& message,
               std::chrono::milliseconds retry_backoff, const FlowOptions& options) {
  const std::string bounded = QuoteBounded(message, kMaxFailureMessage);
  // A failure sent again must never reach a later hand-out of the job: it would fail that copy
  // while it runs, and the engine would hand the job out once more beside it. The engine may hand
  // the job out again once its activation has timed out, and, when a failure was taken, once the
  // retry back-off it asked for has passed; a refusal for now may be such a failure whose answer
  // was lost. So the failure is sent again only before both.
  std::optional<Context::Clock::time_point> resend_until;
  if (job.Deadline > 0) {
    resend_until = Context::Clock::now() + std::chrono::milliseconds(job.Deadline - NowMs());
  }
  Status sent = SendUntilTaken(
      ctx,
      [&] {
        const Context::Clock::time_point sent_at = Context::Clock::now();
        Status s = client.FailJob(ctx, job.Key, job.Retries - 1, bounded, retry_backoff);
        if (!s.ok() && RetriedCommandError(s.error())) {
          resend_until = std::min(resend_until.value_or(Context::Clock::time_point::max()),
                                  sent_at + retry_backoff);
        }
        return s;
      },
      options.retry,
      [&](const Error& refusal, std::chrono::milliseconds pause) {
        metrics::Global().resent(metrics::Command::kFail).Inc();
        log::WithContext(ctx).Warnf("流程 [{}] 任务 {} 的失败命令未被接受,{}毫秒后重发: {}",
                                    job.BpmnProcessId, job.Key, pause.count(), refusal.message());
      },
      options.pause, [&] { return resend_until; });
  if (!sent.ok()) return Wrapf(sent.error(), "fail job {}: {}", job.Key, sent.error().message());
  return Status::Ok();
}

void Flow(const Context& ctx, JobClient& client, const Job& job, api::Client* api,
          const Resolver& resolve, const Handler& handler, const FlowOptions& options) {
  auto logger = log::WithContext(ctx);
  // A job that waited until its activation's time-out is near (held while the handlers were busy)
  // is no longer this worker's: the engine hands it out again, and a copy running here at the
  // same time as the new one could write twice. One with too little time left to finish a write
  // is not started either: its write would be cut off by the job's deadline after it reached the
  // platform, and applied again when the job comes back.
  const std::chrono::milliseconds start_reserve = JobStartReserve(job, options);
  const std::optional<std::chrono::milliseconds> left = ctx.Remaining();
  const std::optional<int64_t> stop_by = StopByMs(job);
  if ((stop_by && NowMs() >= *stop_by) || (left && *left < start_reserve)) {
    CountEnd(job, metrics::Outcome::kExpired);
    LeftJobs(options).Add(fmt::format("流程 [{}] 任务 {} 剩余{}毫秒,需要{}毫秒", job.BpmnProcessId,
                                      job.Key, left ? left->count() : 0, start_reserve.count()));
    return;
  }
  Progress progress;
  json::Value published;
  Status status = RunJob(ctx, client, job, api, resolve, handler, options, progress, published);
  // A write refused for want of time (the templates took it): left to the engine as above. A
  // write sent before it may have been applied; the job's next run applies it again, which a set
  // document bears, and its increments were not sent.
  if (!status.ok() && status.error().code() == ErrorCode::kFailedPrecondition) {
    CountEnd(job, metrics::Outcome::kExpired);
    LeftJobs(options).Add(
        fmt::format("流程 [{}] 任务 {} {}", job.BpmnProcessId, job.Key, status.message()));
    return;
  }
  // Out of time: the job's deadline passed, or the gateway kept refusing for now until the next
  // attempt would have come after it.
  if (!status.ok() && progress.applied && (ctx.Done() || IsTransient(status.error()))) {
    // The change is in place but the job's time ran out before the engine took its completion.
    // Failing the job now would apply the change again (or, at its last retry, end it as an
    // incident with its update in place): the completion is sent once more with a short time of
    // its own.
    logger.Warnf("流程 [{}] 任务 {} 的更新已执行,完成命令未在任务期限内送达,再次发送: {}",
                 job.BpmnProcessId, job.Key, status.message());
    status = Complete(Context::Background().WithTimeout(kLateCommandTimeout), client, job,
                      published, options, progress);
    if (!status.ok()) {
      // Left to the engine, which hands the job out again after its job timeout; the
      // applied-once record then completes it without writing.
      metrics::Global().failed_at(progress.stage).Inc();
      CountEnd(job, metrics::Outcome::kAbandoned);
      logger.Errorf("流程 [{}] {}", job.BpmnProcessId, status.message());
      return;
    }
  }
  if (status.ok()) {
    CountEnd(job,
             progress.from_record ? metrics::Outcome::kRepeated : metrics::Outcome::kCompleted);
    logger.Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
    return;
  }
  metrics::Global().failed_at(progress.stage).Inc();
  logger.Errorf("流程 [{}] {}", job.BpmnProcessId, status.message());
  // A dependency out of reach or out of time may be back soon: the engine is asked to wait before
  // handing the job out again, so that a short outage does not use up the job's retries.
  const std::chrono::milliseconds backoff =
      IsTransient(status.error()) ? options.transient_backoff : std::chrono::milliseconds(0);
  // A job ended by its own deadline (a script that never finishes, say) is still failed: with the
  // spent context the call would be refused at once and the job would come back after the
  // engine's job timeout, again and again.
  Status failed = FailJob(ctx.Done() ? Context::Background().WithTimeout(kLateCommandTimeout) : ctx,
                          client, job, status.message(), backoff, options);
  CountEnd(job, failed.ok() ? metrics::Outcome::kFailed : metrics::Outcome::kAbandoned);
  if (!failed.ok()) logger.Errorf("流程 [{}] 失败请求错误,{}", job.BpmnProcessId, failed.message());
}

}  // namespace platform::flow
