// Hostile jobs against one running service: each must fail with a message of the service's own
// kinds or complete correctly, within a bounded time, and the job after it must still complete.
// Run it under the sanitizer build by naming that binary in VELMORA_E2E_BIN.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "harness/stack.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

// Unwraps the result without a check, so it is meant for literals that are known to parse; hostile
// texts go through RawJob or SettingsJob as strings instead.
json::Value Settings(const std::string& text) { return json::Decode(text).value(); }

// A bare member without the enclosing braces: callers put "{" in front and a comma with further
// members after it.
const char* const kTable = R"("table": {"id": "t_orders", "name": "orders"})";

// Settings that set the note of o1 to `value` (a JSON text).
std::string SetNote(const std::string& value) {
  // The text is spliced in without escaping, so a string has to bring its own quotes: R"("x")"
  // gives "value": "x".
  return std::string("{") + kTable +
         R"(, "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
             "updateField": [{"id": "note", "updateValue": {"value": )" +
         value + "}}]}";
}

// A job whose headers and variables are the given raw texts.
json::Value RawJob(const std::string& headers, const std::string& variables) {
  // The two raw texts travel as JSON strings inside a well-formed job, so even text that is not
  // JSON, such as "{oops", can be submitted.
  return {{"bpmnProcessId", "hostile"},
          {"elementId", "update_1"},
          {"retries", 1},
          {"customHeadersRaw", headers},
          {"variablesRaw", variables}};
}

// A job with the given settings (a JSON text kept as it is) and variables.
json::Value SettingsJob(const std::string& settings, json::Value variables,
                        const std::string& project) {
  // Set on the by-value copy, so a "#project" the caller already put there is replaced and the
  // caller's object stays as it was.
  variables["#project"] = project;
  // The settings become a string value, which Dump escapes: "[]" gives {"config":"[]"}. The
  // headers are therefore valid JSON whatever the settings hold, and a bad settings text is met
  // only when the service decodes "config" itself.
  json::Value headers = {{"config", settings}};
  return RawJob(json::Dump(headers), json::Dump(variables));
}

// Nested(2) gives [[1]]; a depth of 100000 gives 200001 characters, valid JSON that a parser
// recursing once per level may not survive.
std::string Nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// kEither leaves the outcome open, but Check still wants an outcome record, a known kind of
// message if the job failed, and a service that goes on working.
enum class Expect { kFails, kCompletes, kEither };

// Filled by position, so the trailing members can be left out. Both message members are looked at
// only when the job failed, which includes a failure under kEither.
struct Case {
  std::string name;
  json::Value job;
  Expect expect;
  std::string prefix = "";    // of the failure message; empty: any of the service's kinds
  std::string contains = "";  // text the failure message holds, if any
};

// Compared with the start of the message, punctuation included; a failure that starts with none of
// these counts as unclear.
const char* const kKinds[] = {"获取header错误,", "获取变量错误,",     "未找到配置字段",
                              "未找到项目ID",    "转换配置信息错误,", "变量替换错误,",
                              "处理结果错误,",   "创建请求错误,",     "发请求错误,"};

class BadInputTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() {
    if (!OpenProject("bad")) return;
    platform_->SeedRecords(project_);
    dir_ = MakeScratchDir("badinput");
    api_ = std::make_unique<DevApi>();
    gateway_ = std::make_unique<DevGateway>();
    worker_ = std::make_unique<Service>();
    if (!api_->Start(dir_, servers_.mongo, servers_.redis)) return;
    if (!gateway_->Start(dir_)) return;
    // True means only that the process was launched. One that ends straight away is caught by the
    // running() check in SetUp.
    started_ = worker_->Start(dir_, ConfigFor(servers_, gateway_->gateway(), api_->address(),
                                              servers_.redis, /*api_timeout=*/5));
  }
  static void TearDownTestSuite() {
    // worker_ is null when OpenProject failed. Otherwise the service gets SIGTERM and time to end
    // by itself before the destructor resorts to SIGKILL.
    if (worker_) {
      worker_->process().Signal(SIGTERM);
      worker_->process().Wait(kWaitCap);
    }
    worker_.reset();
    gateway_.reset();
    api_.reset();
    CloseProject();
  }
  // The checks run from cause to effect: a missing server, then a stack that did not start, then a
  // service that ended during an earlier test.
  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(started_) << "the stack did not start in " << dir_;
    ASSERT_TRUE(worker_->process().running()) << "the service has ended:\n" << worker_->err();
  }

  // Runs the job and returns its outcome record, failing the test when none came.
  json::Value Run(const json::Value& job, milliseconds timeout = milliseconds(90000)) {
    // SubmitAll gives no keys when the gateway refuses the job. The default timeout of 90 seconds
    // leaves room for the job that is only stopped at its one-minute deadline.
    auto keys = gateway_->SubmitAll(json::Value::array({job}));
    EXPECT_EQ(keys.size(), 1u);
    if (keys.empty()) return {};
    json::Value outcome = gateway_->WaitOutcome(keys[0], timeout);
    std::string err = worker_->err();
    // Only the last 3000 bytes are shown: a log of 5000 bytes starts at 2000. The comparison comes
    // before the subtraction because the size is unsigned and would wrap for a shorter log.
    EXPECT_FALSE(outcome.is_null()) << "no outcome for job " << keys[0] << "; service log tail:\n"
                                    << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    return outcome;
  }

  // The ASSERT lines leave only this function, so the loops in the tests go on with the next case.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    json::Value outcome = Run(c.job);
    // Tested before the outcome, so that a crash is reported as a crash with the log and not just
    // as a missing outcome.
    ASSERT_TRUE(worker_->process().running()) << "the service died:\n" << worker_->err();
    // Run has already reported the missing outcome; there is nothing to compare.
    if (outcome.is_null()) return;
    std::string event = outcome.value("event", "");
    std::string message = outcome.value("errorMessage", "");
    // The cut is at 160 bytes, not characters, so a Chinese message may end in the middle of one.
    std::printf("%-34s %s %s\n", c.name.c_str(), event.c_str(), message.substr(0, 160).c_str());
    if (c.expect == Expect::kCompletes) {
      EXPECT_EQ(event, "complete") << message;
    }
    if (c.expect == Expect::kFails) {
      EXPECT_EQ(event, "fail");
    }
    if (event == "fail") {
      bool known = false;
      // rfind with position 0 can match only at the very start, which makes it a prefix test.
      for (const char* k : kKinds) known = known || message.rfind(k, 0) == 0;
      EXPECT_TRUE(known) << "unclear message: " << message;
      if (!c.contains.empty()) {
        EXPECT_NE(message.find(c.contains), std::string::npos) << message;
      }
      // Narrows the check from any known kind to the one the case names; an empty prefix asks for
      // no more than the check above.
      if (!c.prefix.empty()) {
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
      }
    }
    // The next ordinary job is still served.
    json::Value next = Run(SettingsJob(SetNote(R"("after")"), json::Value::object(), project_));
    EXPECT_EQ(next.value("event", ""), "complete") << next;
  }

  // Static because the suite-level functions are, and because gtest makes a new fixture object for
  // each test while the stack must outlive them.
  static std::string dir_;
  static std::unique_ptr<DevApi> api_;
  static std::unique_ptr<DevGateway> gateway_;
  static std::unique_ptr<Service> worker_;
  static bool started_;
};

std::string BadInputTest::dir_;
std::unique_ptr<DevApi> BadInputTest::api_;
std::unique_ptr<DevGateway> BadInputTest::gateway_;
std::unique_ptr<Service> BadInputTest::worker_;
bool BadInputTest::started_ = false;

// Breaks one layer at a time: the headers text, the config text inside it, then the variables.
TEST_F(BadInputTest, HeadersAndVariablesThatAreNotWhatTheyShouldBe) {
  const std::string p = project_;
  // Valid variables for the cases with broken headers, so that the headers alone can be the reason
  // for the failure.
  const std::string vars = json::Dump(json::Value{{"#project", p}});
  const Case cases[] = {
      {"headers not JSON", RawJob("{config: ", vars), Expect::kFails, "获取header错误,"},
      {"headers an array", RawJob("[1, 2]", vars), Expect::kFails, "获取header错误,"},
      {"config header a number", RawJob(R"({"config": 5})", vars), Expect::kFails,
       "获取header错误,"},
      {"headers 100000 deep", RawJob(R"({"config": )" + Nested(100000) + "}", vars), Expect::kFails,
       "获取header错误,"},
      {"config not JSON", RawJob(R"({"config": "{\"table\": [}"})", vars), Expect::kFails,
       "转换配置信息错误,"},
      {"config 100000 deep", SettingsJob(Nested(100000), json::Value::object(), p), Expect::kFails,
       ""},
      {"config an array", SettingsJob("[]", json::Value::object(), p), Expect::kFails, ""},
      {"variables not JSON", RawJob(R"({"config": "{}"})", "{oops"), Expect::kFails,
       "获取变量错误,"},
      {"variables a text", RawJob(R"({"config": "{}"})", R"("text")"), Expect::kFails,
       "获取变量错误,"},
      {"variables 100000 deep",
       RawJob(json::Dump(json::Value{{"config", SetNote(R"("x")")}}),
              R"({"#project": ")" + p + R"(", "deep": )" + Nested(100000) + "}"),
       Expect::kEither, ""},
      {"variables with a lone surrogate",
       RawJob(json::Dump(json::Value{{"config", SetNote(R"("${x}")")}}),
              R"({"#project": ")" + p + R"(", "x": "a\ud800b"})"),
       Expect::kEither, ""},
      {"project a number",
       RawJob(json::Dump(json::Value{{"config", SetNote(R"("n")")}}), R"({"#project": 12})"),
       Expect::kEither, ""},
  };
  for (const auto& c : cases) Check(c);
}

// Each case gives one member a wrong type or an unknown id and takes the others from the valid
// fragments below, so a failure points to that member.
TEST_F(BadInputTest, SettingsWithWrongTypesEverywhere) {
  const std::string p = project_;
  // Like kTable, these fragments have no braces and are joined with commas.
  const std::string rest = R"("selectType": "记录选择", "selectRecord": [{"id": "o1"}])";
  const std::string field = R"("updateField": [{"id": "note", "updateValue": {"value": "x"}}])";
  const Case cases[] = {
      {"table a number", SettingsJob(R"({"table": 7, )" + rest + ", " + field + "}", {}, p),
       Expect::kFails, ""},
      {"table id an object",
       SettingsJob(R"({"table": {"id": {"a": 1}}, )" + rest + ", " + field + "}", {}, p),
       Expect::kFails, ""},
      {"selectType a number",
       SettingsJob(std::string("{") + kTable +
                       R"(, "selectType": 3, "selectRecord": [{"id": "o1"}], )" + field + "}",
                   {}, p),
       Expect::kFails, ""},
      {"selectRecord a text",
       SettingsJob(std::string("{") + kTable +
                       R"(, "selectType": "记录选择", "selectRecord": "o1", )" + field + "}",
                   {}, p),
       Expect::kFails, ""},
      {"selectRecord ids numbers",
       SettingsJob(std::string("{") + kTable +
                       R"(, "selectType": "记录选择", "selectRecord": [{"id": 1}, 2, null], )" +
                       field + "}",
                   {}, p),
       Expect::kEither, ""},
      {"updateField an object",
       SettingsJob(std::string("{") + kTable + ", " + rest + R"(, "updateField": {"id": "note"}})",
                   {}, p),
       Expect::kFails, ""},
      {"updateValue a list",
       SettingsJob(std::string("{") + kTable + ", " + rest +
                       R"(, "updateField": [{"id": "note", "updateValue": [1]}]})",
                   {}, p),
       Expect::kEither, ""},
      {"change a number",
       SettingsJob(
           std::string("{") + kTable + ", " + rest +
               R"(, "updateField": [{"id": "qty", "updateValue": {"value": 1}, "change": 9}]})",
           {}, p),
       Expect::kEither, ""},
      {"query a text in a range",
       SettingsJob(std::string("{") + kTable + R"(, "selectType": "范围定义", "query": "all", )" +
                       field + "}",
                   {}, p),
       Expect::kEither, ""},
      {"unknown table",
       SettingsJob(R"({"table": {"id": "t_none"}, )" + rest + ", " + field + "}", {}, p),
       Expect::kFails, ""},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(BadInputTest, HugeInputs) {
  const std::string p = project_;
  // The ids run from r0 to r99999, while the seeded records are o1 to o5, so the selection matches
  // no record: the case is about size, not about updates.
  json::Value ids = json::Value::array();
  for (int i = 0; i < 100000; ++i) ids.push_back(json::Value{{"id", "r" + std::to_string(i)}});
  json::Value many = {
      {"table", {{"id", "t_orders"}, {"name", "orders"}}},
      {"selectType", "记录选择"},
      {"selectRecord", ids},
      {"updateField", Settings(R"([{"id": "note", "updateValue": {"value": "m"}}])")}};
  // The big text sits in the variables and the settings hold only ${big}, so it reaches the
  // record's value through substitution.
  const Case cases[] = {
      {"4 MB variable written to a record",
       SettingsJob(SetNote(R"("${big}")"), {{"big", std::string(4'000'000, 'x')}}, p),
       Expect::kEither, ""},
      {"100000 ids in a selection", SettingsJob(json::Dump(many), {}, p), Expect::kEither, ""},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(BadInputTest, PlaceholdersWithOddPathsAndHostileScripts) {
  const std::string p = project_;
  // a.b has two elements, at index 0 and 1, which puts a.b.9 past the end; "__proto__" is an
  // ordinary key here for the prototype path to meet.
  json::Value vars = Settings(R"({"a": {"b": [10, 20]}, "x": "v", "__proto__": {"y": 1}})");
  // A null value marks the one text that is built in the loop instead of written in the table.
  struct Odd {
    const char* name;
    const char* value;
    Expect expect;
    const char* contains = "";
  };
  // The expected texts tell two stages apart: the script that does not parse gives 脚本执行错误, while
  // those that fail or are stopped while running give 脚本函数执行错误.
  const Odd odd[] = {
      {"empty placeholder", R"("${}")", Expect::kEither},
      {"dot only", R"("${.}")", Expect::kEither},
      {"double dot", R"("${a..b}")", Expect::kEither},
      {"index past the end", R"("${a.b.9}")", Expect::kEither},
      {"negative index", R"("${a.b.-1}")", Expect::kEither},
      {"unclosed", R"("${a.b")", Expect::kEither},
      {"prototype path", R"("${__proto__.y}")", Expect::kEither},
      {"constructor", R"("${constructor}")", Expect::kEither},
      {"very long path", nullptr, Expect::kEither},
      // Scripts run only when they hold a variable; these all do.
      {"script throws", R"("{#(function () { throw new Error('boom ' + ${x}); })()#}")",
       Expect::kFails, "脚本函数执行错误,"},
      {"script syntax error", R"("{#${x} ) (#}")", Expect::kFails, "脚本执行错误,"},
      {"script recurses without end", R"("{#(function f(n) { return f(n + 1) + ${x}; })(0)#}")",
       Expect::kFails, "脚本函数执行错误,"},
      {"script calls what does not exist", R"("{#nothing(${x})#}")", Expect::kFails,
       "脚本函数执行错误,"},
      {"script without a variable is text", R"("{#while (true) {}#}")", Expect::kCompletes, ""},
      // Stopped at the job's deadline, a minute after it was taken up.
      {"script never ends", R"("{#(function () { while (true) {} return ${x}; })()#}")",
       Expect::kFails, "脚本函数执行错误,"},
      {"script returns undefined", R"("{#${x} ? undefined : 1#}")", Expect::kEither},
  };
  for (const auto& o : odd) {
    std::string value = o.value ? o.value : "\"${" + std::string(10000, 'a') + "}\"";
    // A failing script is reported as a substitution error, with the script's own text further
    // inside the message; for kEither any known kind will do.
    const char* prefix = o.expect == Expect::kFails ? "变量替换错误," : "";
    Check({o.name, SettingsJob(SetNote(value), vars, p), o.expect, prefix, o.contains});
  }
}

}  // namespace
}  // namespace velmora::e2e
