#include "platform/flow/flow.h"

#include <gmock/gmock.h>

#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "fixture.h"
#include "platform/metrics/metrics.h"

namespace flowtest {
namespace {

using platform::Context;
using platform::Errorf;
using platform::Result;
using platform::flow::Flow;
using platform::flow::FlowOptions;
using platform::flow::Handler;
using platform::flow::Job;
using platform::flow::Resolver;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = platform::metrics::Outcome;
using Stage = platform::metrics::Stage;

const platform::metrics::Instruments& Metrics() { return platform::metrics::Global(); }

// Hands the settings through unchanged.
Result<json::Value> PassThrough(const Context&, platform::api::Client*, const json::Value& settings,
                                const json::Value&) {
  return settings;
}

devgateway::JobDraft Draft(std::string headers, std::string variables, int retries = 3) {
  // A type of its own per job, so that a failed job handed out again never answers for the next.
  static int serial = 0;
  devgateway::JobDraft draft;
  draft.type = "flow-test-" + std::to_string(++serial);
  draft.bpmnProcessId = "proc-1";
  draft.elementId = "node1";
  draft.customHeaders = std::move(headers);
  draft.variables = std::move(variables);
  draft.retries = retries;
  return draft;
}

// An applied-once record in memory, matched on the job's identity as the real one is;
// `fail_lookup` / `fail_store` make it refuse.
class MemoryRecord : public platform::flow::AppliedRecord {
 public:
  Result<std::optional<json::Value>> Lookup(const Context&, const Job& job) override {
    ++lookups;
    if (fail_lookup) return platform::UnavailableError("redis: 127.0.0.1:1: connection refused");
    auto it = stored.find(job.Key);
    if (it == stored.end() || it->second.first != platform::flow::JobIdentity(job)) {
      return std::optional<json::Value>();
    }
    return std::optional<json::Value>(it->second.second);
  }
  platform::Status Store(const Context&, const Job& job, const json::Value& result) override {
    if (fail_store) return platform::UnavailableError("redis: connection refused");
    stored[job.Key] = {platform::flow::JobIdentity(job), result};
    return platform::Status::Ok();
  }
  void Forget(const Job& job) override { forgotten.push_back(job.Key); }
  void Close(std::chrono::milliseconds) override {}

  // job key → (identity, result)
  std::map<int64_t, std::pair<json::Value, json::Value>> stored;
  std::vector<int64_t> forgotten;
  int lookups = 0;
  bool fail_lookup = false;
  bool fail_store = false;
};

Context JobContext() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

using FlowTest = GatewayTest;

// A summary of jobs left to the engine that writes every event at once, for tests that read it.
struct LeftSummary {
  platform::log::IntervalSummary summary{
      platform::log::kWarning, 0ms, [](uint64_t count, const std::string& last) {
        return std::to_string(count) +
               "个任务剩余时间不足以完成写入,未处理,留待引擎在任务超时后重新分配;最近一个: " + last;
      }};
};

// Every way a job fails before or in the handler: the message sent to the engine, with one retry
// fewer, and the error line naming the process.
TEST_F(FlowTest, FailureRowsReachTheEngine) {
  struct Case {
    std::string name;
    Stage stage;  // counted in job_failures_total
    std::string headers;
    std::string variables;
    Resolver resolve;
    Handler handler;
    std::string message;  // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
  };
  auto ok_handler = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return json::Value{{"done", true}};
  };
  const std::vector<Case> cases = {
      {"headers not JSON", Stage::kHeaders, "{nope", R"({"#project":"p"})", PassThrough, ok_handler,
       "获取header错误,", true},
      {"header not a text", Stage::kHeaders, R"({"config":5})", R"({"#project":"p"})", PassThrough,
       ok_handler,
       "获取header错误,json: cannot unmarshal number into header config of type string"},
      {"headers an array", Stage::kHeaders, R"(["config"])", R"({"#project":"p"})", PassThrough,
       ok_handler,
       "获取header错误,json: cannot unmarshal array into value of type object of strings"},
      {"no config header", Stage::kHeaders, R"({"other":"x"})", R"({"#project":"p"})", PassThrough,
       ok_handler, "未找到配置字段"},
      {"variables not an object", Stage::kVariables, R"({"config":"{}"})", "[1,2]", PassThrough,
       ok_handler, "获取变量错误,json: cannot unmarshal array into value of type object"},
      {"variables not JSON", Stage::kVariables, R"({"config":"{}"})", "{\"a\":", PassThrough,
       ok_handler, "获取变量错误,", true},
      {"no project", Stage::kProject, R"({"config":"{}"})", R"({"a":1})", PassThrough, ok_handler,
       "未找到项目ID"},
      {"project key differs in case", Stage::kProject, R"({"config":"{}"})", R"({"#Project":"p"})",
       PassThrough, ok_handler, "未找到项目ID"},
      {"config not JSON", Stage::kSettings, R"({"config":"{bad"})", R"({"#project":"p"})",
       PassThrough, ok_handler, "转换配置信息错误,", true},
      {"template error", Stage::kTemplates, R"({"config":"{}"})", R"({"#project":"p"})",
       [](const Context&, platform::api::Client*, const json::Value&,
          const json::Value&) -> Result<json::Value> { return Errorf("no var {}", "%s"); },
       ok_handler, "变量替换错误,no var %s"},
      {"handler error with % and braces", Stage::kHandler, R"({"config":"{}"})",
       R"({"#project":"p"})", PassThrough,
       [](const std::string&, const json::Value&) -> Result<json::Value> {
         return platform::Error("50% of {} %d done");
       },
       "处理结果错误,50% of {} %d done"},
      {"result cannot be encoded", Stage::kCompletion, R"({"config":"{}"})", R"({"#project":"p"})",
       PassThrough,
       [](const std::string&, const json::Value&) -> Result<json::Value> {
         return json::Value{{"x", std::numeric_limits<double>::quiet_NaN()}};
       },
       "创建请求错误,json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = AddAndActivate(Draft(c.headers, c.variables, 3));
    const std::size_t error_lines = log_->Matching("流程 [proc-1] ").size();
    const double at_stage = Metrics().failed_at(c.stage).Value();
    const double failed = Metrics().finished(Outcome::kFailed).Value();
    Flow(JobContext(), *client_, job, nullptr, c.resolve, c.handler);
    EXPECT_EQ(Metrics().failed_at(c.stage).Value(), at_stage + 1);
    EXPECT_EQ(Metrics().finished(Outcome::kFailed).Value(), failed + 1);
    json::Value fail = OneRecord("fail", job.Key);
    EXPECT_TRUE(gateway_.Records("complete").empty());
    std::string sent = fail.value("errorMessage", "");
    if (c.prefix_only) {
      EXPECT_THAT(sent, StartsWith(c.message));
      EXPECT_GT(sent.size(), c.message.size()) << "the cause's text follows";
    } else {
      EXPECT_EQ(sent, c.message);
    }
    EXPECT_EQ(fail.value("retries", -1), 2);
    EXPECT_EQ(fail.value("status", ""), "OK");
    EXPECT_THAT(log_->Matching("流程 [proc-1] ").back(), HasSubstr("流程 [proc-1] " + sent));
    EXPECT_EQ(log_->Matching("流程 [proc-1] ").size(), error_lines + 1);
  }
}

TEST_F(FlowTest, LastRetryFailsForGood) {
  auto handler = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return Errorf("broken");
  };
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 1));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
  EXPECT_EQ(OneRecord("fail", job.Key).value("retries", -1), 0);
  auto view = gateway_.Job(job.Key);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->state, devgateway::JobState::kFailed);
}

// What the handler and the resolver are given, and what the completion carries: the result under
// the element id and nothing else, so that the engine keeps every other variable as it is (a
// variable changed meanwhile by a parallel branch is not overwritten with its old value).
TEST_F(FlowTest, CompletesWithTheResultOnly) {
  struct Case {
    std::string name;
    std::string config;  // the "config" header text
    std::string variables;
    json::Value result;      // returned by the handler
    std::string project;     // expected first argument
    json::Value settings;    // expected second argument
    std::string completion;  // expected variables text ("" for none)
  };
  const std::vector<Case> cases = {
      {"result replaces a variable of the element's name", R"({"a":1})",
       R"({"node1":{"old":true,"keep":1},"#project":"p1","x":"<&>"})", json::Value{{"n", 2}}, "p1",
       json::Value{{"a", 1}}, R"({"node1":{"n":2}})"},
      {"empty result sends no variables", "[1]", R"({"#project":"p1","b":2})",
       json::Value::object(), "p1", json::Value::array({1}), ""},
      {"null result sends no variables", "null", R"({"#project":"p1"})", json::Value(), "p1",
       json::Value(), ""},
      {"null project gives an empty id", "{}", R"({"#project":null})", json::Value(), "",
       json::Value::object(), ""},
      {"numeric project gives its text", "{}", R"({"#project":42})", json::Value(), "42",
       json::Value::object(), ""},
      {"config holding a JSON string stays a string", R"("just text")", R"({"#project":"p"})",
       json::Value(), "p", json::Value("just text"), ""},
      {"a large variable does not travel back", "{}",
       R"({"#project":"p","big":")" + std::string(3 << 20, 'x') + R"("})",
       json::Value{{"r", int64_t{9007199254740995}}}, "p", json::Value::object(),
       R"({"node1":{"r":9007199254740995}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value headers{{"config", c.config}};
    Job job = AddAndActivate(Draft(json::Dump(headers), c.variables));
    std::string got_project = "<not called>";
    json::Value got_settings;
    std::string got_document;
    int calls = 0;
    Resolver resolve = [&](const Context& ctx, platform::api::Client*, const json::Value& s,
                           const json::Value& variables) -> Result<json::Value> {
      got_document = json::Dump(variables);
      EXPECT_TRUE(ctx.deadline().has_value());
      return s;
    };
    Handler handler = [&](const std::string& project, const json::Value& s) -> Result<json::Value> {
      ++calls;
      got_project = project;
      got_settings = s;
      return c.result;
    };
    Flow(JobContext(), *client_, job, nullptr, resolve, handler);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got_project, c.project);
    EXPECT_EQ(got_settings, c.settings);
    // The resolver sees the job's variables.
    EXPECT_EQ(got_document, *json::Encode(*json::Decode(c.variables)));
    json::Value done = OneRecord("complete", job.Key);
    EXPECT_EQ(done.value("variables", ""), c.completion);
    EXPECT_EQ(done.value("status", ""), "OK");
    EXPECT_TRUE(gateway_.Records("fail").empty());
  }
}

TEST_F(FlowTest, DebugLinesOnlyAtLevelFive) {
  auto handler = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return json::Value();
  };
  Job job = AddAndActivate(Draft(R"({"config":"{\"k\":1}"})", R"({"#project":"p"})"));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
  EXPECT_TRUE(log_->Matching("执行任务 [proc-1] 成功").empty());

  platform::log::SetLevel(platform::log::kDebug);
  job = AddAndActivate(Draft(R"({"config":"{\"k\":1}"})", R"({"#project":"p"})"));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
  EXPECT_EQ(log_->Matching("执行任务 [proc-1] 成功").size(), 1u);
  EXPECT_EQ(log_->Matching("流程 [proc-1] 头数据: ").size(), 1u);
  EXPECT_EQ(log_->Matching("流程 [proc-1] 变量数据: ").size(), 1u);
  EXPECT_EQ(log_->Matching("处理后的数据: ").size(), 1u);
}

// The headers and the variables are written as soon as each is decoded: a job that fails later
// on shows what it carried, which is when the lines help.
TEST_F(FlowTest, DebugLinesOfAJobThatFailsOnTheWay) {
  platform::log::SetLevel(platform::log::kDebug);
  auto handler = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return json::Value();
  };
  struct Case {
    const char* name;
    std::string headers;
    std::string variables;
    bool header_line;
    bool variables_line;
  } cases[] = {
      {"no config header", R"({"other":"x"})", R"({"#project":"p"})", false, false},
      {"variables not JSON", R"({"config":"{}"})", "{\"a\":", true, false},
      {"no project", R"({"config":"{}"})", R"({"a":1})", true, true},
      {"config not JSON", R"({"config":"{bad"})", R"({"#project":"p","v":7})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t headers = log_->Matching("流程 [proc-1] 头数据: ").size();
    const std::size_t variables = log_->Matching("流程 [proc-1] 变量数据: ").size();
    Job job = AddAndActivate(Draft(c.headers, c.variables));
    Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
    EXPECT_EQ(OneRecord("fail", job.Key).value("status", ""), "OK");
    EXPECT_EQ(log_->Matching("流程 [proc-1] 头数据: ").size(), headers + (c.header_line ? 1 : 0));
    EXPECT_EQ(log_->Matching("流程 [proc-1] 变量数据: ").size(),
              variables + (c.variables_line ? 1 : 0));
  }
  const auto variables_lines = log_->Matching("流程 [proc-1] 变量数据: ");
  ASSERT_FALSE(variables_lines.empty());
  EXPECT_THAT(variables_lines.back(), HasSubstr("7}")) << variables_lines.back();
}

TEST_F(FlowTest, CommandsRefusedForNowAreSentAgain) {
  auto handler = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return json::Value{{"n", 1}};
  };
  FlowOptions options;
  std::vector<std::chrono::milliseconds> pauses;
  options.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  // Both kinds of "not now" from the gateway, in a burst: the completion gets through.
  gateway_.SetFault("CompleteJob", {2, 0ms, grpc::StatusCode::RESOURCE_EXHAUSTED});
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  const double resent = Metrics().resent(platform::metrics::Command::kComplete).Value();
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_EQ(Metrics().resent(platform::metrics::Command::kComplete).Value(), resent + 2);
  std::vector<std::string> statuses;
  for (const auto& r : gateway_.Records("complete")) statuses.push_back(r.value("status", ""));
  EXPECT_EQ(statuses, (std::vector<std::string>{"RESOURCE_EXHAUSTED", "RESOURCE_EXHAUSTED", "OK"}));
  EXPECT_TRUE(gateway_.Records("fail").empty());
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_EQ(log_->Matching("的完成命令未被接受").size(), 2u);

  // Refused until the job's deadline: the change is in place, so the job is not failed; its
  // completion is sent once more with a short time of its own, and taken.
  pauses.clear();
  gateway_.SetFault("CompleteJob", {1000, 0ms, grpc::StatusCode::UNAVAILABLE});
  job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  const Context short_lived = Context::Background().WithTimeout(500ms);
  options.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // The gateway is back by the time the job's own deadline has passed.
    if (short_lived.Done()) gateway_.SetFault("CompleteJob", {});
    std::this_thread::sleep_for(d);
  };
  const double completed = Metrics().finished(Outcome::kCompleted).Value();
  Flow(short_lived, *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_FALSE(pauses.empty());
  EXPECT_TRUE(gateway_.Records("fail").empty());
  bool taken = false;
  for (const auto& r : gateway_.Records("complete")) {
    if (r.value("jobKey", int64_t{0}) == job.Key && r.value("status", "") == "OK") taken = true;
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(Metrics().finished(Outcome::kCompleted).Value(), completed + 1);
  EXPECT_EQ(log_->Matching("的更新已执行,完成命令未在任务期限内送达,再次发送").size(), 1u);
}

// A failure refused for now may have been taken, its answer lost on the way back; the engine may
// then hand the job out again once the retry back-off it asked for has passed, and also once the
// activation has timed out. A failure sent again after that fails the later hand-out while it
// runs (and the engine hands the job out once more beside it): it is sent again only before.
TEST_F(FlowTest, AFailureIsNeverSentAgainOnceTheJobMayBeHandedOutAgain) {
  struct Case {
    const char* name;
    devgateway::Fault fault;  // of FailJob
    std::chrono::milliseconds backoff;
    bool activation_over;  // the job's activation has timed out before the failure is sent
    std::size_t taken;     // failures the gateway carried out
  };
  const Case cases[] = {
      {"every answer lost, back-off 300 ms",
       {0, 0ms, grpc::StatusCode::UNAVAILABLE, 1000},
       300ms,
       false,
       1},
      {"refused twice, back-off 60 s", {2, 0ms, grpc::StatusCode::UNAVAILABLE}, 60s, false, 1},
      {"refused once, no back-off", {1, 0ms, grpc::StatusCode::UNAVAILABLE}, 0ms, false, 0},
      {"refused once after the activation",
       {1, 0ms, grpc::StatusCode::RESOURCE_EXHAUSTED},
       60s,
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.SetFault("FailJob", c.fault);
    const devgateway::JobDraft draft = Draft(R"({"config":"{}"})", R"({"#project":"p"})");
    Job job = AddAndActivate(draft);
    if (c.activation_over) {
      job.Deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     1;
    }
    // Another worker takes the job as soon as the engine hands it out again.
    std::optional<Job> later;
    FlowOptions options;
    options.pause = [&](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
      if (later) return;
      gateway_protocol::ActivateJobsRequest req;
      req.set_type(draft.type);
      req.set_worker("later");
      req.set_timeout(60000);
      req.set_maxjobstoactivate(1);
      req.set_requesttimeout(-1);
      (void)client_->ActivateJobs(std::chrono::system_clock::now() + kWaitCap, req,
                                  [&](Job j) { later = j; });
    };
    (void)platform::flow::FailJob(Context::Background().WithTimeout(3s), *client_, job, "no",
                                  c.backoff, options);
    std::size_t taken = 0;
    for (const auto& r : gateway_.Records("fail")) {
      // Carried out, whether its answer came back or was lost.
      if (r.value("jobKey", int64_t{0}) == job.Key && r.value("status", "") == "OK") ++taken;
    }
    EXPECT_EQ(taken, c.taken) << (later ? "the later hand-out was failed while it ran" : "");
  }
  gateway_.SetFault("FailJob", {});
}

// A job ended by its own deadline before its change was in place (a script that never finishes,
// say) cannot be completed; it is still failed, with a short context of its own, so that it comes
// back with one retry fewer instead of after the job timeout with as many retries as before,
// again and again.
TEST_F(FlowTest, DeadlinePassedFailsTheJobWithAFreshContext) {
  const Context ctx = Context::Background().WithTimeout(200ms);
  // The handler gives up once the job's deadline has passed.
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    EXPECT_TRUE(WaitUntil([&] { return ctx.Done(); }));
    return ctx.DoneError();
  };
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 3));
  Flow(ctx, *client_, job, nullptr, PassThrough, handler);
  EXPECT_TRUE(log_->Matching("失败请求错误").empty()) << json::Dump(json::Value(log_->lines()));
  EXPECT_TRUE(gateway_.Records("complete").empty());
  json::Value fail = OneRecord("fail", job.Key);
  EXPECT_EQ(fail.value("errorMessage", ""), "处理结果错误,context deadline exceeded");
  EXPECT_EQ(fail.value("retries", -1), 2);
}

// A job whose writes were answered before its deadline passed is not failed for a completion that
// came too late: failing it would apply its change again, or, at its last retry, end it as an
// incident with its update in place. The completion is sent with a short context of its own.
TEST_F(FlowTest, AnAppliedJobIsCompletedAfterItsDeadline) {
  MemoryRecord record;
  FlowOptions options;
  options.applied = &record;
  const Context ctx = Context::Background().WithTimeout(200ms);
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    EXPECT_TRUE(WaitUntil([&] { return ctx.Done(); }));
    return json::Value{{"n", 1}};
  };
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 1));
  const double completed = Metrics().finished(Outcome::kCompleted).Value();
  Flow(ctx, *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_TRUE(gateway_.Records("fail").empty());
  EXPECT_EQ(OneRecord("complete", job.Key).value("variables", ""), R"({"node1":{"n":1}})");
  EXPECT_EQ(Metrics().finished(Outcome::kCompleted).Value(), completed + 1);
  EXPECT_EQ(record.forgotten, std::vector<int64_t>{job.Key});

  // When even that completion is not taken (here the job is gone), the job is left to the engine:
  // no failure is sent, and the record, kept, completes the copy handed out next.
  const Context spent = Context::Background().WithTimeout(200ms);
  job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 1));
  auto vanishing = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    EXPECT_TRUE(WaitUntil([&] { return spent.Done(); }));
    EXPECT_TRUE(client_->FailJob(JobContext(), job.Key, 0, "ended elsewhere", 0ms).ok());
    return json::Value{{"n", 2}};
  };
  const double abandoned = Metrics().finished(Outcome::kAbandoned).Value();
  Flow(spent, *client_, job, nullptr, PassThrough, vanishing, options);
  EXPECT_EQ(Metrics().finished(Outcome::kAbandoned).Value(), abandoned + 1);
  EXPECT_EQ(OneRecord("fail", job.Key).value("errorMessage", ""), "ended elsewhere");
  EXPECT_EQ(record.stored.count(job.Key), 1u);
  EXPECT_EQ(record.forgotten.size(), 1u);
}

// A command still waiting for the gateway when the deadline passes is abandoned at the deadline.
// The gateway would answer only after far longer than the test waits, so the call can end in
// time only through the deadline.
TEST_F(FlowTest, DeadlineCutsAWaitingCommandShort) {
  gateway_.SetFault("CompleteJob", {0, 3600s});
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  auto completed = std::async(std::launch::async, [&] {
    return client_->CompleteJob(Context::Background().WithTimeout(300ms), job.Key, "{}");
  });
  ASSERT_EQ(completed.wait_for(kWaitCap), std::future_status::ready);
  EXPECT_THAT(completed.get().message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
}

TEST_F(FlowTest, FailJobSendsTheMessageAsGiven) {
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 5));
  auto s = platform::flow::FailJob(JobContext(), *client_, job, "100% %s {x}");
  ASSERT_TRUE(s.ok()) << s.message();
  json::Value fail = OneRecord("fail", job.Key);
  EXPECT_EQ(fail.value("errorMessage", ""), "100% %s {x}");
  EXPECT_EQ(fail.value("retries", -1), 4);

  // A second failure of the same job is refused by the engine (it is no longer activated).
  s = platform::flow::FailJob(JobContext(), *client_, job, std::string("again"));
  EXPECT_EQ(s.message(), "fail job " + std::to_string(job.Key) +
                             ": rpc error: code = NotFound desc = Expected to fail job with key '" +
                             std::to_string(job.Key) + "', but no such activated job was found");
}

// Each way a job ends is counted once, and the time from its receipt to the accepted command is
// observed (jobs not received through a worker have no receipt time and are not timed).
TEST_F(FlowTest, OutcomesAndDurationsAreCounted) {
  auto ok = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return json::Value{{"n", 1}};
  };
  auto broken = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return Errorf("broken");
  };
  const auto& m = Metrics();
  auto count = [&](Outcome o) { return m.finished(o).Value(); };
  auto timed = [&](Outcome o) { return m.duration(o).Count(); };

  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  job.Received = std::chrono::steady_clock::now() - 1500ms;
  double completed = count(Outcome::kCompleted), sum = m.duration(Outcome::kCompleted).Sum();
  uint64_t observed = timed(Outcome::kCompleted);
  Flow(JobContext(), *client_, job, nullptr, PassThrough, ok);
  EXPECT_EQ(count(Outcome::kCompleted), completed + 1);
  EXPECT_EQ(timed(Outcome::kCompleted), observed + 1);
  EXPECT_GE(m.duration(Outcome::kCompleted).Sum() - sum, 1.5);

  job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  job.Received = std::chrono::steady_clock::now();
  const double failed = count(Outcome::kFailed);
  observed = timed(Outcome::kFailed);
  Flow(JobContext(), *client_, job, nullptr, PassThrough, broken);
  EXPECT_EQ(count(Outcome::kFailed), failed + 1);
  EXPECT_EQ(timed(Outcome::kFailed), observed + 1);

  // The same job again: the engine no longer holds it, so neither command is taken.
  const double abandoned = count(Outcome::kAbandoned);
  Flow(JobContext(), *client_, job, nullptr, PassThrough, broken);
  EXPECT_EQ(count(Outcome::kAbandoned), abandoned + 1);
  EXPECT_EQ(count(Outcome::kFailed), failed + 1);
  EXPECT_EQ(timed(Outcome::kFailed), observed + 1);

  job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  observed = timed(Outcome::kCompleted);
  Flow(JobContext(), *client_, job, nullptr, PassThrough, ok);
  EXPECT_EQ(timed(Outcome::kCompleted), observed);
}

TEST(ProjectIdText, TextForms) {
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value()), "");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value("abc")), "abc");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value(12)), "12");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value(1.5)), "1.5");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value(true)), "true");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value{{"b", 1}, {"a", "<"}}),
            R"({"a":"\u003c","b":1})");
}

// A job handed out again after its change was applied is completed with the recorded result;
// nothing is resolved or handled (written) again.
TEST_F(FlowTest, AppliedOnceRecordCompletesARepeatWithoutWriting) {
  MemoryRecord record;
  FlowOptions options;
  options.applied = &record;
  int handled = 0;
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    ++handled;
    return json::Value{{"price", 3}};
  };
  // The first hand-out writes, but the gateway refuses its completion for good: the job is failed
  // and handed out again.
  gateway_.SetFault("CompleteJob", {1, 0ms, grpc::StatusCode::INVALID_ARGUMENT});
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_EQ(handled, 1);
  ASSERT_EQ(record.stored.count(job.Key), 1u);
  EXPECT_EQ(record.stored[job.Key].second, (json::Value{{"price", 3}}));
  EXPECT_EQ(OneRecord("fail", job.Key).value("retries", -1), 2);
  EXPECT_TRUE(record.forgotten.empty()) << "no completion was taken";

  gateway_.SetFault("CompleteJob", {});
  Job again = ActivateOne(job.Type);
  ASSERT_EQ(again.Key, job.Key);
  const double repeats = Metrics().finished(Outcome::kRepeated).Value();
  const double completed = Metrics().finished(Outcome::kCompleted).Value();
  Flow(JobContext(), *client_, again, nullptr, PassThrough, handler, options);
  EXPECT_EQ(Metrics().finished(Outcome::kRepeated).Value(), repeats + 1);
  EXPECT_EQ(Metrics().finished(Outcome::kCompleted).Value(), completed);
  EXPECT_EQ(handled, 1) << "the change must not be applied twice";
  EXPECT_EQ(log_->Matching("的更新已执行过,按执行记录完成").size(), 1u);
  std::vector<json::Value> accepted;
  for (const auto& done : gateway_.Records("complete")) {
    if (done.value("status", "") == "OK") accepted.push_back(done);
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].value("variables", ""), R"({"node1":{"price":3}})");
  EXPECT_EQ(record.forgotten, std::vector<int64_t>{job.Key}) << "taken: the record is dropped";
}

// Job keys repeat across engine lifetimes: a record left under a key by a job of an earlier engine
// belongs to that job, and a new job handed out under the same key is handled as any other.
TEST_F(FlowTest, ARecordOfAnotherJobUnderTheSameKeyIsNotThisJobs) {
  MemoryRecord record;
  FlowOptions options;
  options.applied = &record;
  int handled = 0;
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    ++handled;
    return json::Value{{"fresh", true}};
  };
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  struct Case {
    const char* name;
    std::function<void(Job&)> differ;
  } cases[] = {
      {"process instance", [](Job& j) { j.ProcessInstanceKey += 1; }},
      {"element instance", [](Job& j) { j.ElementInstanceKey += 1; }},
      {"process id", [](Job& j) { j.BpmnProcessId += "-old"; }},
      {"element id", [](Job& j) { j.ElementId = "another-node"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job earlier = job;
    c.differ(earlier);
    record.stored.clear();
    ASSERT_TRUE(record.Store(Context::Background(), earlier, json::Value{{"stale", 1}}).ok());
    Result<std::optional<json::Value>> found = record.Lookup(Context::Background(), job);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value());
  }
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(OneRecord("complete", job.Key).value("variables", ""), R"({"node1":{"fresh":true}})");
  EXPECT_EQ(record.stored[job.Key].first, platform::flow::JobIdentity(job));
}

// A completion whose answer was lost and that is sent again finds the job gone: the first one was
// taken. The job counts as completed, nothing is failed, and its record is dropped.
TEST_F(FlowTest, NotFoundAfterALostAnswerIsACompletion) {
  MemoryRecord record;
  FlowOptions options;
  options.applied = &record;
  options.pause = [](std::chrono::milliseconds) {};
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    return json::Value{{"n", 1}};
  };
  devgateway::Fault lose;
  lose.lose_answers = 1;
  gateway_.SetFault("CompleteJob", lose);
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  const double completed = Metrics().finished(Outcome::kCompleted).Value();
  const double abandoned = Metrics().finished(Outcome::kAbandoned).Value();
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_EQ(Metrics().finished(Outcome::kCompleted).Value(), completed + 1);
  EXPECT_EQ(Metrics().finished(Outcome::kAbandoned).Value(), abandoned);
  EXPECT_TRUE(gateway_.Records("fail").empty());
  EXPECT_EQ(gateway_.Job(job.Key)->state, devgateway::JobState::kCompleted);
  EXPECT_EQ(log_->Matching("的完成命令重发后引擎已无此任务").size(), 1u);
  EXPECT_TRUE(log_->Matching("流程 [proc-1] 发请求错误").empty());
  EXPECT_EQ(record.forgotten, std::vector<int64_t>{job.Key});

  // Without a lost answer before it, NOT_FOUND means the job is gone some other way: an error.
  Job gone = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  ASSERT_TRUE(client_->FailJob(JobContext(), gone.Key, 0, "ended elsewhere", 0ms).ok());
  Flow(JobContext(), *client_, gone, nullptr, PassThrough, handler, options);
  EXPECT_EQ(log_->Matching("流程 [proc-1] 发请求错误,rpc error: code = NotFound").size(), 1u);
}

// A job held past its activation's time-out is left to the engine, which hands it out again:
// nothing is resolved, written or sent for it.
TEST_F(FlowTest, AJobPastItsActivationTimeoutIsLeftAlone) {
  int handled = 0;
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    ++handled;
    return json::Value::object();
  };
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  ASSERT_GT(job.Deadline, 0) << "the gateway names the activation's deadline";
  Job late = job;
  late.Deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() -
                  1;
  const double expired = Metrics().finished(Outcome::kExpired).Value();
  const uint64_t timed = Metrics().duration(Outcome::kCompleted).Count();
  FlowOptions options;
  LeftSummary left;
  options.left_jobs = &left.summary;
  Flow(JobContext(), *client_, late, nullptr, PassThrough, handler, options);
  EXPECT_EQ(Metrics().finished(Outcome::kExpired).Value(), expired + 1);
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(gateway_.Records("complete").empty());
  EXPECT_TRUE(gateway_.Records("fail").empty());
  EXPECT_EQ(log_->Matching("1个任务剩余时间不足以完成写入,未处理,留待引擎在任务超时后重新分配;"
                           "最近一个: 流程 [proc-1] 任务 " +
                           std::to_string(job.Key))
                .size(),
            1u);

  // Within its time the same job is handled.
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler, FlowOptions{});
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(gateway_.Records("complete").size(), 1u);
  EXPECT_EQ(Metrics().finished(Outcome::kExpired).Value(), expired + 1);
  EXPECT_EQ(Metrics().duration(Outcome::kCompleted).Count(), timed) << "not received by a worker";
}

// A job's time ends before its activation does, by a margin (a tenth of a short activation), so
// that the copy here stops before the engine hands out the next; a job whose margin has already
// begun is left alone.
TEST_F(FlowTest, AJobStopsBeforeItsActivationEnds) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Case {
    const char* name;
    int64_t deadline_in_ms;  // 0: the job names no deadline
    int64_t activation_ms;   // how long the activation is; 0: not received by a worker
    int64_t remaining_ms;    // the job context's time; -1: left alone
  } cases[] = {
      {"far from its activation's end: the job's own limit", 100000, 300000, 60000},
      {"near it: its end less 10 s", 30000, 300000, 20000},
      {"within the margin: left alone", 5000, 300000, -1},
      {"a short activation: a tenth of it", 3000, 4000, 2600},
      {"receipt unknown: 10 s", 30000, 0, 20000},
      {"no deadline: the job's own limit", 0, 0, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.Key = 1;
    job.BpmnProcessId = "proc-1";
    job.Deadline = c.deadline_in_ms ? now + c.deadline_in_ms : 0;
    job.ReceivedAtMs = c.activation_ms ? job.Deadline - c.activation_ms : 0;
    if (c.remaining_ms >= 0) {
      const Context ctx = platform::flow::JobContext(job, 60s);
      ASSERT_TRUE(ctx.Remaining().has_value());
      EXPECT_NEAR(static_cast<double>(ctx.Remaining()->count()), c.remaining_ms, 1000);
      continue;
    }
    int handled = 0;
    const double expired = Metrics().finished(Outcome::kExpired).Value();
    Flow(JobContext(), *client_, job, nullptr, PassThrough,
         [&](const std::string&, const json::Value&) -> Result<json::Value> {
           ++handled;
           return json::Value();
         });
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(Metrics().finished(Outcome::kExpired).Value(), expired + 1);
  }
}

// The time a job's writes are given, and the time it needs left to start: the API's time-out, at
// most half the job's own time (a short activation or job time must still let jobs run), and a
// tenth of that own time to read the job and resolve its settings.
TEST(JobReserves, TheApiTimeoutAtMostHalfTheJobsOwnTime) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Case {
    const char* name;
    int64_t write_ms, job_ms;  // FlowOptions::write_time, job_time
    int64_t activation_ms;     // 0: the job names no deadline
    int64_t write_reserve_ms, start_reserve_ms;
  } cases[] = {
      {"the API's time-out within the job's time", 10000, 60000, 300000, 10000, 16000},
      {"an API time-out as long as the job's time: half of it", 60000, 60000, 300000, 30000, 36000},
      {"a 20 s activation (18 s less its margin)", 10000, 60000, 20000, 9000, 10800},
      {"a 3 s activation", 10000, 60000, 3000, 1350, 1620},
      {"no activation deadline: the job's time", 10000, 60000, 0, 10000, 16000},
      {"no write time: no reserve", 0, 60000, 300000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.Deadline = c.activation_ms ? now + c.activation_ms : 0;
    job.ReceivedAtMs = c.activation_ms ? now : 0;
    FlowOptions options;
    options.write_time = std::chrono::milliseconds(c.write_ms);
    options.job_time = std::chrono::milliseconds(c.job_ms);
    EXPECT_EQ(platform::flow::JobWriteReserve(job, options).count(), c.write_reserve_ms);
    EXPECT_EQ(platform::flow::JobStartReserve(job, options).count(), c.start_reserve_ms);
  }
}

// A job that has less time left than a write needs is not started: its write would be cut off by
// the job's deadline after it reached the platform, the job failed and the write applied again
// on its retry. It is left to the engine (no failure, no retry used), counted and reported.
TEST_F(FlowTest, AJobWithoutTheTimeToWriteIsLeftToTheEngine) {
  int handled = 0;
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    ++handled;
    return json::Value{{"n", 1}};
  };
  FlowOptions options;
  options.write_time = 10s;
  LeftSummary left;
  options.left_jobs = &left.summary;
  struct Case {
    const char* name;
    std::chrono::milliseconds job_context;
    bool started;
  } cases[] = {
      {"time for its write and its reading", 20s, true},
      {"less than the write's time and the reading's", 15s, false},
      {"less than a second", 900ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 3));
    job.Deadline = 0;  // the job's own time (60 s) decides
    handled = 0;
    log_->Clear();
    const double expired = Metrics().finished(Outcome::kExpired).Value();
    Flow(Context::Background().WithTimeout(c.job_context), *client_, job, nullptr, PassThrough,
         handler, options);
    EXPECT_EQ(handled, c.started ? 1 : 0);
    EXPECT_TRUE(gateway_.Records("fail").empty());
    if (c.started) {
      EXPECT_EQ(OneRecord("complete", job.Key).value("variables", ""), R"({"node1":{"n":1}})");
      continue;
    }
    EXPECT_EQ(Metrics().finished(Outcome::kExpired).Value(), expired + 1);
    EXPECT_EQ(gateway_.Job(job.Key)->state, devgateway::JobState::kActivated);
    EXPECT_EQ(log_->Matching("任务 " + std::to_string(job.Key) + " 剩余").size(), 1u);
  }
}

// A write refused for want of time (the job's templates took it) leaves the job to the engine as
// well, instead of failing it after a write that may be applied again on the retry. Every job's
// context carries its write reserve.
TEST_F(FlowTest, AWriteWithoutItsTimeIsNotSentAndTheJobLeftToTheEngine) {
  FlowOptions options;
  options.write_time = 10s;
  options.job_time = 2s;  // the job's own time: its reserve is 1 s, its start 1.2 s
  LeftSummary left;
  options.left_jobs = &left.summary;
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 3));
  job.Deadline = 0;
  const Context ctx = platform::flow::JobContext(job, options);
  ASSERT_EQ(platform::WriteReserve(ctx), std::chrono::milliseconds(1000));
  int writes = 0;
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    // The first write has its time; the second comes after the job spent most of it.
    for (auto spend : {0ms, 1200ms}) {
      std::this_thread::sleep_for(spend);
      if (platform::Status s = platform::CheckWriteTime(ctx); !s.ok()) return s.error();
      ++writes;
    }
    return json::Value{{"n", 1}};
  };
  const double expired = Metrics().finished(Outcome::kExpired).Value();
  Flow(ctx, *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(Metrics().finished(Outcome::kExpired).Value(), expired + 1);
  EXPECT_TRUE(gateway_.Records("fail").empty());
  EXPECT_TRUE(gateway_.Records("complete").empty());
  EXPECT_EQ(gateway_.Job(job.Key)->state, devgateway::JobState::kActivated);
  EXPECT_THAT(log_->Matching("任务 " + std::to_string(job.Key) + " 处理结果错误,剩余时间"),
              ::testing::ElementsAre(HasSubstr("毫秒,不足写入所需的1000毫秒,未发送")));
}

// A completion that reached the engine but whose answer the job's deadline cut off, sent again
// late and answered NOT_FOUND, was taken: the job counts as completed, its record is forgotten,
// and no error is logged.
TEST_F(FlowTest, ALateCompletionAnsweredNotFoundAfterALostAnswerIsACompletion) {
  MemoryRecord record;
  FlowOptions options;
  options.applied = &record;
  devgateway::Fault late;
  late.late_answers = 1;
  late.delay = 1500ms;
  gateway_.SetFault("CompleteJob", late);
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})"));
  const double completed = Metrics().finished(Outcome::kCompleted).Value();
  const double abandoned = Metrics().finished(Outcome::kAbandoned).Value();
  Flow(
      Context::Background().WithTimeout(300ms), *client_, job, nullptr, PassThrough,
      [](const std::string&, const json::Value&) -> Result<json::Value> {
        return json::Value{{"n", 1}};
      },
      options);
  EXPECT_EQ(Metrics().finished(Outcome::kCompleted).Value(), completed + 1);
  EXPECT_EQ(Metrics().finished(Outcome::kAbandoned).Value(), abandoned);
  EXPECT_EQ(gateway_.Job(job.Key)->state, devgateway::JobState::kCompleted);
  EXPECT_TRUE(gateway_.Records("fail").empty());
  EXPECT_EQ(log_->Matching("的完成命令重发后引擎已无此任务").size(), 1u);
  EXPECT_TRUE(log_->Matching("流程 [proc-1] 发请求错误").empty());
  EXPECT_EQ(record.forgotten, std::vector<int64_t>{job.Key});
}

// A result the gateway cannot take is found before anything is written.
TEST(CheckCompletionSize, NamesTheSizeAndTheLimit) {
  Job job;
  job.ElementId = "node1";
  FlowOptions options;
  options.max_message_bytes = 1000;
  EXPECT_TRUE(platform::flow::CheckCompletionSize(job, json::Value::object(), options).ok());
  EXPECT_TRUE(
      platform::flow::CheckCompletionSize(job, json::Value{{"v", std::string(800, 'x')}}, options)
          .ok());
  platform::Status big =
      platform::flow::CheckCompletionSize(job, json::Value{{"v", std::string(1000, 'x')}}, options);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "任务结果过大,完成命令1082字节,超过流程引擎的消息上限1000字节");
  EXPECT_FALSE(platform::IsTransient(big.error()));
  // The default is the gateway's own limit.
  EXPECT_EQ(FlowOptions{}.max_message_bytes, std::size_t{4} << 20);
}

TEST_F(FlowTest, AppliedOnceRecordFaults) {
  MemoryRecord record;
  FlowOptions options;
  options.applied = &record;
  options.transient_backoff = 5s;
  int handled = 0;
  auto handler = [&](const std::string&, const json::Value&) -> Result<json::Value> {
    ++handled;
    return json::Value{{"n", 1}};
  };
  // A lookup that fails fails the job before anything is written, as a passing fault.
  record.fail_lookup = true;
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 3));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_EQ(handled, 0);
  json::Value fail = OneRecord("fail", job.Key);
  EXPECT_EQ(fail.value("errorMessage", ""),
            "查询任务执行记录错误,redis: 127.0.0.1:1: connection refused");
  EXPECT_EQ(fail.value("retryBackOff", -1), 5000);

  // A store that fails after the write is logged; the job still completes.
  record.fail_lookup = false;
  record.fail_store = true;
  job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 3));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler, options);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(OneRecord("complete", job.Key).value("status", ""), "OK");
  EXPECT_EQ(log_->Matching("流程 [proc-1] 保存任务执行记录错误,redis: connection refused").size(),
            1u);
}

// Failures caused by a dependency out of reach or out of time ask the engine to wait; failures
// caused by the job's own content do not.
TEST_F(FlowTest, PassingFaultsAskForARetryBackoff) {
  FlowOptions options;
  options.transient_backoff = 5s;
  struct Case {
    const char* name;
    platform::Error error;
    int64_t backoff;
  } cases[] = {
      {"unreachable", platform::UnavailableError("redis: dial: connection refused"), 5000},
      {"timed out", platform::DeadlineExceededError("i/o timeout"), 5000},
      {"refused answer", platform::InvalidArgumentError("库存不能为负"), 0},
      {"internal", platform::Error("boom"), 0},
      {"not found", platform::NotFoundError("redis: nil"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 3));
    Flow(
        JobContext(), *client_, job, nullptr, PassThrough,
        [&](const std::string&, const json::Value&) -> Result<json::Value> { return c.error; },
        options);
    json::Value fail = OneRecord("fail", job.Key);
    EXPECT_EQ(fail.value("retryBackOff", -1), c.backoff);
    EXPECT_EQ(fail.value("retries", -1), 2);
  }
}

// However large the error, the failure fits the gateway's message limit and keeps its start.
TEST_F(FlowTest, FailureMessagesAreBounded) {
  const std::string huge = std::string(5 << 20, 'x');
  Job job = AddAndActivate(Draft(R"({"config":"{}"})", R"({"#project":"p"})", 3));
  Flow(JobContext(), *client_, job, nullptr, PassThrough,
       [&](const std::string&, const json::Value&) -> Result<json::Value> {
         return platform::Error(huge);
       });
  json::Value fail = OneRecord("fail", job.Key);
  ASSERT_EQ(fail.value("status", ""), "OK");
  const std::string message = fail.value("errorMessage", "");
  EXPECT_LE(message.size(), platform::flow::kMaxFailureMessage + 64);
  EXPECT_EQ(message.rfind("处理结果错误,xxxx", 0), 0u);
  EXPECT_NE(message.find("bytes left out)"), std::string::npos);
}

}  // namespace
}  // namespace flowtest
