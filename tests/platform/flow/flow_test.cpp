#include "platform/flow/flow.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "fixture.h"

namespace flowtest {
namespace {

using platform::Context;
using platform::Errorf;
using platform::Result;
using platform::flow::Flow;
using platform::flow::Handler;
using platform::flow::Job;
using platform::flow::Resolver;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hands the settings through unchanged.
Result<json::Value> PassThrough(const Context&, platform::api::Client*, const json::Value& settings,
                                const json::Value&) {
  return settings;
}

devgateway::JobSpec Spec(std::string headers, std::string variables, int retries = 3) {
  // A type of its own per job, so that a failed job handed out again never answers for the next.
  static int serial = 0;
  devgateway::JobSpec spec;
  spec.type = "flow-test-" + std::to_string(++serial);
  spec.bpmnProcessId = "proc-1";
  spec.elementId = "node1";
  spec.customHeaders = std::move(headers);
  spec.variables = std::move(variables);
  spec.retries = retries;
  return spec;
}

Context JobContext() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

using FlowTest = GatewayTest;

// Every way a job fails before or in the handler: the message sent to the engine, with one retry
// fewer, and the error line naming the process.
TEST_F(FlowTest, FailureRowsReachTheEngine) {
  struct Case {
    std::string name;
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
      {"headers not JSON", "{nope", R"({"#project":"p"})", PassThrough, ok_handler,
       "获取header错误,", true},
      {"header not a text", R"({"config":5})", R"({"#project":"p"})", PassThrough, ok_handler,
       "获取header错误,json: cannot unmarshal number into header config of type string"},
      {"headers an array", R"(["config"])", R"({"#project":"p"})", PassThrough, ok_handler,
       "获取header错误,json: cannot unmarshal array into value of type object of strings"},
      {"no config header", R"({"other":"x"})", R"({"#project":"p"})", PassThrough, ok_handler,
       "未找到配置字段"},
      {"variables not an object", R"({"config":"{}"})", "[1,2]", PassThrough, ok_handler,
       "获取变量错误,json: cannot unmarshal array into value of type object"},
      {"variables not JSON", R"({"config":"{}"})", "{\"a\":", PassThrough, ok_handler,
       "获取变量错误,", true},
      {"no project", R"({"config":"{}"})", R"({"a":1})", PassThrough, ok_handler, "未找到项目ID"},
      {"project key differs in case", R"({"config":"{}"})", R"({"#Project":"p"})", PassThrough,
       ok_handler, "未找到项目ID"},
      {"config not JSON", R"({"config":"{bad"})", R"({"#project":"p"})", PassThrough, ok_handler,
       "转换配置信息错误,", true},
      {"template error", R"({"config":"{}"})", R"({"#project":"p"})",
       [](const Context&, platform::api::Client*, const json::Value&,
          const json::Value&) -> Result<json::Value> { return Errorf("no var {}", "%s"); },
       ok_handler, "变量替换错误,no var %s"},
      {"handler error with % and braces", R"({"config":"{}"})", R"({"#project":"p"})", PassThrough,
       [](const std::string&, const json::Value&) -> Result<json::Value> {
         return platform::Error("50% of {} %d done");
       },
       "处理结果错误,50% of {} %d done"},
      {"result cannot be encoded", R"({"config":"{}"})", R"({"#project":"p"})", PassThrough,
       [](const std::string&, const json::Value&) -> Result<json::Value> {
         return json::Value{{"x", std::numeric_limits<double>::quiet_NaN()}};
       },
       "创建请求错误,json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = AddAndActivate(Spec(c.headers, c.variables, 3));
    const std::size_t error_lines = log_->Matching("流程 [proc-1] ").size();
    Flow(JobContext(), *client_, job, nullptr, c.resolve, c.handler);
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
  Job job = AddAndActivate(Spec(R"({"config":"{}"})", R"({"#project":"p"})", 1));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
  EXPECT_EQ(OneRecord("fail", job.Key).value("retries", -1), 0);
  auto view = gateway_.Job(job.Key);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->state, devgateway::JobState::kFailed);
}

// What the handler and the resolver are given, and what the completion carries.
TEST_F(FlowTest, CompletesWithAllVariablesAndTheResult) {
  struct Case {
    std::string name;
    std::string config;  // the "config" header text
    std::string variables;
    json::Value result;      // returned by the handler
    std::string project;     // expected first argument
    json::Value settings;    // expected second argument
    std::string completion;  // expected variables text
  };
  const std::vector<Case> cases = {
      {"result replaces a variable of the element's name", R"({"a":1})",
       R"({"node1":{"old":true,"keep":1},"#project":"p1","x":"<&>"})", json::Value{{"n", 2}}, "p1",
       json::Value{{"a", 1}}, R"({"#project":"p1","node1":{"n":2},"x":"\u003c\u0026\u003e"})"},
      {"empty result adds nothing", "[1]", R"({"#project":"p1","b":2})", json::Value::object(),
       "p1", json::Value::array({1}), R"({"#project":"p1","b":2})"},
      {"null result adds nothing", "null", R"({"#project":"p1"})", json::Value(), "p1",
       json::Value(), R"({"#project":"p1"})"},
      {"null project gives an empty id", "{}", R"({"#project":null})", json::Value(), "",
       json::Value::object(), R"({"#project":null})"},
      {"numeric project gives its text", "{}", R"({"#project":42})", json::Value(), "42",
       json::Value::object(), R"({"#project":42})"},
      {"config holding a JSON string stays a string", R"("just text")", R"({"#project":"p"})",
       json::Value(), "p", json::Value("just text"), R"({"#project":"p"})"},
      {"integers beyond 2^53 come back unchanged", "{}",
       R"({"#project":"p","big":9007199254740993,"neg":-9223372036854775808,"u":18446744073709551615})",
       json::Value{{"r", int64_t{9007199254740995}}}, "p", json::Value::object(),
       R"({"#project":"p","big":9007199254740993,"neg":-9223372036854775808,"node1":{"r":9007199254740995},"u":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value headers{{"config", c.config}};
    Job job = AddAndActivate(Spec(json::Dump(headers), c.variables));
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
    // The variables document is the variables re-encoded with sorted keys.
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
  Job job = AddAndActivate(Spec(R"({"config":"{\"k\":1}"})", R"({"#project":"p"})"));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
  EXPECT_TRUE(log_->Matching("执行任务 [proc-1] 成功").empty());

  platform::log::SetLevel(platform::log::kDebug);
  job = AddAndActivate(Spec(R"({"config":"{\"k\":1}"})", R"({"#project":"p"})"));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
  EXPECT_EQ(log_->Matching("执行任务 [proc-1] 成功").size(), 1u);
  EXPECT_EQ(log_->Matching("流程 [proc-1] 头数据: ").size(), 1u);
  EXPECT_EQ(log_->Matching("流程 [proc-1] 变量数据: ").size(), 1u);
  EXPECT_EQ(log_->Matching("处理后的数据: ").size(), 1u);
}

TEST_F(FlowTest, CompletionRefusedFailsTheJob) {
  gateway_.SetFault("CompleteJob", {1, 0ms});
  auto handler = [](const std::string&, const json::Value&) -> Result<json::Value> {
    return json::Value();
  };
  Job job = AddAndActivate(Spec(R"({"config":"{}"})", R"({"#project":"p"})"));
  Flow(JobContext(), *client_, job, nullptr, PassThrough, handler);
  json::Value fail = OneRecord("fail", job.Key);
  EXPECT_EQ(fail.value("errorMessage", ""),
            "发请求错误,rpc error: code = Unavailable desc = injected unavailability");
  EXPECT_EQ(fail.value("retries", -1), 2);
}

// The job context's deadline bounds the engine calls: once it has passed, neither the completion
// nor the failure is sent, two error lines are logged and the job stays with the engine.
// A job whose own deadline has passed cannot be completed; it is still failed (with a short
// context of its own), so that it comes back with one retry fewer instead of after the job
// timeout with as many retries as before, again and again.
TEST_F(FlowTest, DeadlinePassedFailsTheJobWithAFreshContext) {
  auto handler = [](const std::string&, const json::Value&) -> Result<json::Value> {
    std::this_thread::sleep_for(400ms);
    return json::Value();
  };
  Job job = AddAndActivate(Spec(R"({"config":"{}"})", R"({"#project":"p"})", 3));
  Flow(Context::Background().WithTimeout(200ms), *client_, job, nullptr, PassThrough, handler);
  const std::string expired = "rpc error: code = DeadlineExceeded desc = context deadline exceeded";
  EXPECT_EQ(log_->Matching("流程 [proc-1] 发请求错误," + expired).size(), 1u);
  EXPECT_TRUE(log_->Matching("失败请求错误").empty()) << json::Dump(json::Value(log_->lines()));
  EXPECT_TRUE(gateway_.Records("complete").empty());
  json::Value fail = OneRecord("fail", job.Key);
  EXPECT_EQ(fail.value("errorMessage", ""), "发请求错误," + expired);
  EXPECT_EQ(fail.value("retries", -1), 2);
}

// A command still waiting for the gateway when the deadline passes is abandoned at the deadline.
TEST_F(FlowTest, DeadlineCutsAWaitingCommandShort) {
  gateway_.SetFault("CompleteJob", {0, 3000ms});
  Job job = AddAndActivate(Spec(R"({"config":"{}"})", R"({"#project":"p"})"));
  auto started = std::chrono::steady_clock::now();
  auto s = client_->CompleteJob(Context::Background().WithTimeout(300ms), job.Key, "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  EXPECT_THAT(s.message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
}

TEST_F(FlowTest, FailJobSendsTheMessageAsGiven) {
  Job job = AddAndActivate(Spec(R"({"config":"{}"})", R"({"#project":"p"})", 5));
  auto s = platform::flow::FailJob(JobContext(), *client_, job, "{}", "100% %s {x}");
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

TEST(ProjectIdText, TextForms) {
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value()), "");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value("abc")), "abc");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value(12)), "12");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value(1.5)), "1.5");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value(true)), "true");
  EXPECT_EQ(platform::flow::ProjectIdText(json::Value{{"b", 1}, {"a", "<"}}),
            R"({"a":"\u003c","b":1})");
}

}  // namespace
}  // namespace flowtest
