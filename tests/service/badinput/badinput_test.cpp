// Hostile jobs and hostile platform answers against one running service: each job must fail with
// a message of the service's own kinds or complete correctly, within a bounded time, and the job
// after it must still complete. The service logs at level 2 (errors), as an operator who wants no
// process data on the console would run it. Run it under the sanitizer build by naming that
// binary in VELMORA_E2E_BIN.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/stack.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

json::Value Settings(const std::string& text) { return json::Decode(text).value(); }

const char* const kTable = R"("table": {"id": "t_orders", "name": "orders"})";

// Settings that set the note of o1 to `value` (a JSON text).
std::string SetNote(const std::string& value) {
  return std::string("{") + kTable +
         R"(, "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
             "updateField": [{"id": "note", "updateValue": {"value": )" +
         value + "}}]}";
}

// A job whose headers and variables are the given raw texts.
json::Value RawJob(const std::string& headers, const std::string& variables) {
  return {{"bpmnProcessId", "hostile"},
          {"elementId", "update_1"},
          {"retries", 1},
          {"customHeadersRaw", headers},
          {"variablesRaw", variables}};
}

// A job with the given settings (a JSON text kept as it is) and variables.
json::Value SettingsJob(const std::string& settings, json::Value variables,
                        const std::string& project) {
  variables["#project"] = project;
  json::Value headers = {{"config", settings}};
  return RawJob(json::Dump(headers), json::Dump(variables));
}

std::string Nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

enum class Expect { kFails, kCompletes, kEither };

struct Case {
  std::string name;
  json::Value job;
  Expect expect;
  std::string prefix = "";    // of the failure message; empty: any of the service's kinds
  std::string contains = "";  // text the failure message holds, if any
  // A fault of the platform API stand-in, in force while the job runs (null: none).
  json::Value fault = nullptr;
  // No write (PATCH) may reach the platform API stand-in while the job runs.
  bool no_write = false;
  // Further checks of the outcome and of the requests the stand-in saw for the job.
  std::function<void(const json::Value& outcome, const std::vector<json::Value>& requests)> verify =
      nullptr;
};

// The longest failure message the service sends: 64 KiB of text and the note of how much was
// left out. The gateway takes messages of up to 4 MB.
constexpr size_t kFailureMessageBound = 64 * 1024 + 64;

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
    config_ = ConfigFor(servers_, gateway_->gateway(), api_->address(), servers_.redis,
                        /*api_timeout=*/5);
    config_.log_level = 2;
    started_ = worker_->Start(dir_, config_);
  }
  // Stops the service: it must end with status 0, which a sanitizer's report at exit (a leak,
  // say) would change.
  static void ExpectCleanStop() {
    std::printf("service %s: peak RSS %.1f MB\n", worker_->dir().c_str(),
                ReadUsage(worker_->process().pid()).peak_rss_kb / 1024.0);
    std::optional<int> status = worker_->Stop();
    std::string err = worker_->err();
    EXPECT_EQ(status, 0) << "service log tail:\n"
                         << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  }
  static void TearDownTestSuite() {
    if (worker_ && worker_->running()) ExpectCleanStop();
    worker_.reset();
    gateway_.reset();
    api_.reset();
    CloseProject();
  }
  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(started_) << "the stack did not start in " << dir_;
    ASSERT_TRUE(worker_->process().running()) << "the service has ended:\n" << worker_->err();
  }

  // Runs the job and returns its outcome record, failing the test when none came.
  json::Value Run(const json::Value& job, milliseconds timeout = milliseconds(90000)) {
    auto keys = gateway_->SubmitAll(json::Value::array({job}));
    EXPECT_EQ(keys.size(), 1u);
    if (keys.empty()) return {};
    json::Value outcome = gateway_->WaitOutcome(keys[0], timeout);
    std::string err = worker_->err();
    EXPECT_FALSE(outcome.is_null()) << "no outcome for job " << keys[0] << "; service log tail:\n"
                                    << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    return outcome;
  }

  // Stops the running service and starts a fresh one, whose files are named after `name`.
  static bool RestartWorker(const std::string& name) {
    if (worker_) ExpectCleanStop();
    worker_ = std::make_unique<Service>();
    started_ = worker_->Start(dir_, config_, name);
    return started_;
  }

  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    if (!c.fault.is_null()) {
      ASSERT_TRUE(api_->AddFault(c.fault)) << c.fault;
    }
    json::Value outcome = Run(c.job);
    ASSERT_TRUE(worker_->process().running()) << "the service died:\n" << worker_->err();
    if (!c.fault.is_null()) {
      ASSERT_TRUE(api_->ClearFaults());
    }
    std::vector<json::Value> requests = api_->Requests();
    if (c.no_write) {
      for (const auto& r : requests) EXPECT_NE(r.value("method", ""), "PATCH") << r;
    }
    if (outcome.is_null()) return;
    std::string event = outcome.value("event", "");
    std::string message = outcome.value("errorMessage", "");
    std::printf("%-34s %s %s\n", c.name.c_str(), event.c_str(), message.substr(0, 160).c_str());
    if (c.verify) c.verify(outcome, requests);
    if (c.expect == Expect::kCompletes) {
      EXPECT_EQ(event, "complete") << message;
    }
    if (c.expect == Expect::kFails) {
      EXPECT_EQ(event, "fail");
    }
    if (event == "fail") {
      bool known = false;
      for (const char* k : kKinds) known = known || message.rfind(k, 0) == 0;
      EXPECT_TRUE(known) << "unclear message: " << message;
      if (!c.contains.empty()) {
        EXPECT_NE(message.find(c.contains), std::string::npos) << message;
      }
      if (!c.prefix.empty()) {
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
      }
      EXPECT_LE(message.size(), kFailureMessageBound) << message.substr(0, 300);
    }
    // The next ordinary job is still served.
    json::Value next = Run(SettingsJob(SetNote(R"("after")"), json::Value::object(), project_));
    EXPECT_EQ(next.value("event", ""), "complete") << next;
  }

  static std::string dir_;
  static std::unique_ptr<DevApi> api_;
  static std::unique_ptr<DevGateway> gateway_;
  static std::unique_ptr<Service> worker_;
  static ServiceConfig config_;
  static bool started_;
};

std::string BadInputTest::dir_;
std::unique_ptr<DevApi> BadInputTest::api_;
std::unique_ptr<DevGateway> BadInputTest::gateway_;
std::unique_ptr<Service> BadInputTest::worker_;
ServiceConfig BadInputTest::config_;
bool BadInputTest::started_ = false;

TEST_F(BadInputTest, HeadersAndVariablesThatAreNotWhatTheyShouldBe) {
  const std::string p = project_;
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

TEST_F(BadInputTest, SettingsWithWrongTypesEverywhere) {
  const std::string p = project_;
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
      // Refused before any request: with an empty name the write would address every table.
      {"unknown table",
       SettingsJob(R"({"table": {"id": "t_none"}, )" + rest + ", " + field + "}", {}, p),
       Expect::kFails, "处理结果错误,", "工作表[t_none]不存在或没有名称", nullptr,
       /*no_write=*/true},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(BadInputTest, HugeInputs) {
  const std::string p = project_;
  json::Value ids = json::Value::array();
  for (int i = 0; i < 150000; ++i) ids.push_back(json::Value{{"id", "r" + std::to_string(i)}});
  json::Value many = {
      {"table", {{"id", "t_orders"}, {"name", "orders"}}},
      {"selectType", "记录选择"},
      {"selectRecord", ids},
      {"updateField", Settings(R"([{"id": "note", "updateValue": {"value": "m"}}])")}};
  const Case cases[] = {
      {"4 MB variable written to a record",
       SettingsJob(SetNote(R"("${big}")"), {{"big", std::string(4'000'000, 'x')}}, p),
       Expect::kEither, ""},
      // A result that the gateway would refuse: found before the write, so that no change is
      // applied for a job that can never complete.
      {"5 MB result made by a script",
       SettingsJob(SetNote(R"("{#_.repeat('x', ${n})#}")"), {{"n", 5'000'000}}, p), Expect::kFails,
       "处理结果错误,任务结果过大,完成命令", "超过流程引擎的消息上限4194304字节", nullptr, true},
      // Carried along, not written: the completion holds the result only.
      {"3 MB variable beside the job",
       SettingsJob(SetNote(R"("small")"), {{"big", std::string(3'000'000, 'y')}}, p),
       Expect::kCompletes, "", "", nullptr, false,
       [](const json::Value& outcome, const std::vector<json::Value>&) {
         EXPECT_EQ(ResultVariable(outcome), Settings(R"({"note": "small"})"));
         EXPECT_LT(outcome.value("variables", "").size(), 1000u);
       }},
      // A URL of about 2.7 MB, which the platform refuses: the failure quotes a bounded part of
      // it (checked for every case) and the gateway takes it.
      {"150000 ids in a selection", SettingsJob(json::Dump(many), {}, p), Expect::kFails,
       "处理结果错误,"},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(BadInputTest, PlaceholdersWithOddPathsAndHostileScripts) {
  const std::string p = project_;
  json::Value vars = Settings(R"({"a": {"b": [10, 20]}, "x": "v", "__proto__": {"y": 1}})");
  struct Odd {
    const char* name;
    const char* value;
    Expect expect;
    const char* contains = "";
  };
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
    const char* prefix = o.expect == Expect::kFails ? "变量替换错误," : "";
    Check({o.name, SettingsJob(SetNote(value), vars, p), o.expect, prefix, o.contains});
  }
}

// The platform API answers what it never should while a job writes. Each fault holds for every
// write of the job. Each case has a service of its own, whose peak resident set (VmHWM) is
// printed before it stops: reported, not asserted, a figure to compare between runs and builds.
TEST_F(BadInputTest, HostilePlatformAnswers) {
  const json::Value job = SettingsJob(SetNote(R"("hostile")"), json::Value::object(), project_);
  const std::string too_large =
      "the answer is larger than the limit of 67108864 bytes (api.maxResponseBytes)";
  struct Hostile {
    const char* name;
    json::Value answer;  // the fault's answer: status and body
    Expect expect;
    std::string contains;
  };
  // A write answered with success took effect, whatever follows the status: the job completes
  // (failing it would apply the write again on its retry), and the body is never held whole.
  const Hostile hostile[] = {
      {"endless chunked body",
       {{"status", 200}, {"endless", true}, {"apply", true}},
       Expect::kCompletes,
       ""},
      {"1 GB body",
       {{"status", 200}, {"bodyBytes", int64_t{1} << 30}, {"apply", true}},
       Expect::kCompletes,
       ""},
      {"endless error body", {{"status", 500}, {"endless", true}}, Expect::kFails, too_large},
      {"5 MB error body",
       {{"status", 500}, {"bodyBytes", 5'000'000}, {"body", "err "}},
       Expect::kFails,
       "bytes left out)"},
      {"empty error body",
       {{"status", 500}, {"body", ""}},
       Expect::kFails,
       "请求状态:500,响应为空"},
  };
  for (const auto& h : hostile) {
    json::Value fault = h.answer;
    fault["count"] = 1000;
    fault["method"] = "PATCH";
    fault["path"] = "/ext/ext/many/";
    ASSERT_TRUE(RestartWorker(std::string("hostile-") + std::to_string(&h - hostile)));
    Check({h.name, job, h.expect, "处理结果错误,", h.contains, fault});
    const int64_t peak_kb = ReadUsage(worker_->process().pid()).peak_rss_kb;
    std::printf("%-34s peak RSS %.1f MB\n", h.name, peak_kb / 1024.0);
  }
  ASSERT_TRUE(RestartWorker("velmora-after-hostile"));
}

// Forty jobs whose variables hold about 300 KB each: together far more than one message of the
// gateway, so they come in several; every one completes.
TEST_F(BadInputTest, ManyJobsWithLargeVariablesAllComplete) {
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 40; ++i) {
    jobs.push_back(SettingsJob(SetNote(R"("batch")"),
                               {{"pad", std::string(300'000, static_cast<char>('a' + i % 26))}},
                               project_));
  }
  std::vector<int64_t> keys = gateway_->SubmitAll(jobs);
  ASSERT_EQ(keys.size(), 40u);
  for (int64_t key : keys) {
    json::Value outcome = gateway_->WaitOutcome(key, milliseconds(120000));
    if (outcome.is_null()) {
      ADD_FAILURE() << "no outcome for job " << key;
      continue;
    }
    EXPECT_EQ(outcome.value("event", ""), "complete") << "job " << key << ": " << outcome;
  }
  ASSERT_TRUE(worker_->process().running()) << "the service died:\n" << worker_->err();
  json::Value next = Run(SettingsJob(SetNote(R"("after")"), json::Value::object(), project_));
  EXPECT_EQ(next.value("event", ""), "complete") << next;
}

// A placeholder standing for a value inside the query never brings operators: an operator
// object from a variable or a script is refused before anything is sent (so it selects nothing),
// while a list for an operator of the settings, and a whole query that one placeholder stands
// for, keep working.
TEST_F(BadInputTest, PlaceholdersNeverBringOperatorsIntoTheQuery) {
  const std::string p = project_;
  auto range = [&](const std::string& query, const json::Value& vars) {
    return SettingsJob(std::string("{") + kTable + R"(, "selectType": "范围定义", "query": )" +
                           query + R"(, "updateField": [{"id": "note", "updateValue": )" +
                           R"({"value": "ranged"}}]})",
                       vars, p);
  };
  // The write carried `query` as its filter and changed the notes of o2 and o3 only.
  auto selected = [this](const char* query) {
    return [this, query](const json::Value&, const std::vector<json::Value>& requests) {
      std::vector<json::Value> writes;
      for (const auto& r : requests) {
        if (r.value("method", "") == "PATCH") writes.push_back(r);
      }
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(json::Decode(writes[0]["query"].value("query", "")).value(), Settings(query));
      auto orders = platform_->Orders(project_);
      for (const auto& [id, record] : orders) {
        EXPECT_EQ(record.value("note", "") == "ranged", id == "o2" || id == "o3") << id;
      }
    };
  };
  const char* by_codes = R"({"code": {"$in": ["SO-o2", "SO-o3"]}})";
  const Case cases[] = {
      {"operator object from a variable",
       range(R"({"code": "${x}"})", Settings(R"({"x": {"$ne": null}})")), Expect::kFails,
       "变量替换错误,", "变量[x]的值含有操作符[$ne],不能替换", nullptr, /*no_write=*/true},
      {"operator deep inside a variable",
       range(R"({"code": "${x}"})", Settings(R"({"x": [{"a": {"$gt": ""}}]})")), Expect::kFails,
       "变量替换错误,", "变量[x]的值含有操作符[$gt],不能替换", nullptr, /*no_write=*/true},
      {"operator object from a script",
       range(R"({"code": "{#${x}#}"})", Settings(R"({"x": {"$ne": null}})")), Expect::kFails,
       "变量替换错误,", "变量[${x}]的值含有操作符[$ne],不能替换", nullptr, /*no_write=*/true},
      {"operator key built by a script",
       range(R"({"code": {"$eq": "{#_.fromPairs([[${k}, null]])#}"}})",
             Settings(R"({"k": "$ne"})")),
       Expect::kFails, "变量替换错误,",
       "变量[_.fromPairs([[${k}, null]])]的值含有操作符[$ne],不能替换", nullptr,
       /*no_write=*/true},
      {"list for $in from a variable",
       range(R"({"code": {"$in": "${codes}"}})", Settings(R"({"codes": ["SO-o2", "SO-o3"]})")),
       Expect::kCompletes, "", "", nullptr, false, selected(by_codes)},
      {"whole query from a variable", range(R"("${q}")", {{"q", Settings(by_codes)}}),
       Expect::kCompletes, "", "", nullptr, false, selected(by_codes)},
  };
  for (const auto& c : cases) {
    platform_->SeedRecords(p);
    Check(c);
  }
}

// A script that yields a number JSON cannot hold (a division by zero), or an increase that is
// no number, fails the job before anything is written: no set document applied while the
// increment cannot be sent. The failure names the setting.
TEST_F(BadInputTest, SettingsThatCannotBeSentWriteNothing) {
  auto settings = [](const std::string& increase) {
    return std::string("{") + kTable +
           R"(, "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
      "updateField": [{"id": "note", "updateValue": {"value": "half"}},
                      {"id": "qty", "updateValue": {"value": )" +
           increase + R"(}, "change": "增加"}]})";
  };
  const std::string script = settings(R"("{#${a}/${b}#}")");
  const Case cases[] = {
      {"increment of +Infinity", SettingsJob(script, Settings(R"({"a": 1, "b": 0})"), project_),
       Expect::kFails,
       "处理结果错误,配置[/updateField/1/updateValue/value]的值不能编码,json: unsupported value: "
       "+Inf",
       "", nullptr, /*no_write=*/true},
      {"increment of NaN", SettingsJob(script, Settings(R"({"a": 0, "b": 0})"), project_),
       Expect::kFails,
       "处理结果错误,配置[/updateField/1/updateValue/value]的值不能编码,json: unsupported value: "
       "NaN",
       "", nullptr, /*no_write=*/true},
      {"increase by a text", SettingsJob(settings(R"("abc")"), json::Value::object(), project_),
       Expect::kFails, "处理结果错误,更新字段[qty]的增加值[abc]不是数字", "", nullptr,
       /*no_write=*/true},
      {"increase by the text NaN from a variable",
       SettingsJob(settings(R"("${n}")"), Settings(R"({"n": "NaN"})"), project_), Expect::kFails,
       "处理结果错误,更新字段[qty]的增加值[NaN]不是数字", "", nullptr, /*no_write=*/true},
  };
  for (const auto& c : cases) {
    platform_->SeedRecords(project_);
    Check(c);
    EXPECT_EQ(platform_->Orders(project_)["o1"].value("note", "?"), "after");
    EXPECT_EQ(platform_->Orders(project_)["o1"]["qty"], 10);
  }
}

// Integers above 2^53 keep every digit from a job's variables to the platform: in the set
// document (alone or inside a text), in the increment, in the selection filter, in what the
// platform stored and in the job's result.
TEST_F(BadInputTest, BigIntegersKeepEveryDigit) {
  const std::string p = project_;
  platform_->SeedRecords(p);
  const json::Value vars = Settings(R"({"big": 9007199254740993, "neg": -9007199254740993})");
  auto patches = [](const std::vector<json::Value>& requests) {
    std::vector<json::Value> out;
    for (const auto& r : requests) {
      if (r.value("method", "") == "PATCH") out.push_back(r);
    }
    return out;
  };
  const std::string set = std::string("{") + kTable +
                          R"(, "selectType": "记录选择", "selectRecord": [{"id": "o2"}],
      "updateField": [{"id": "serial", "updateValue": {"value": "${big}"}},
                      {"id": "below", "updateValue": {"value": "${neg}"}},
                      {"id": "label", "updateValue": {"value": "no. ${big}"}},
                      {"id": "qty", "updateValue": {"value": "${big}"}, "change": "增加"}]})";
  Check({"set and increase", SettingsJob(set, vars, p), Expect::kCompletes, "", "", nullptr, false,
         [&](const json::Value& outcome, const std::vector<json::Value>& requests) {
           auto writes = patches(requests);
           ASSERT_EQ(writes.size(), 2u);
           EXPECT_EQ(json::Dump(writes[0]["body"]),
                     R"({"below":-9007199254740993,"label":"no. 9007199254740993",)"
                     R"("serial":9007199254740993})");
           EXPECT_EQ(json::Dump(writes[1]["body"]), R"({"$inc":{"qty":9007199254740993}})");
           EXPECT_EQ(json::Dump(ResultVariable(outcome)),
                     R"({"below":-9007199254740993,"label":"no. 9007199254740993",)"
                     R"("serial":9007199254740993})");
           json::Value o2 = platform_->Orders(p)["o2"];
           EXPECT_EQ(json::Dump(o2["serial"]), "9007199254740993");
           EXPECT_EQ(json::Dump(o2["below"]), "-9007199254740993");
           EXPECT_EQ(json::Dump(o2["qty"]), "9007199254741013");  // 20 + 2^53 + 1
         }});
  // A filter rounded to 2^53 would match no record.
  const std::string range = std::string("{") + kTable +
                            R"(, "selectType": "范围定义", "query": {"serial": "${big}"},
      "updateField": [{"id": "note", "updateValue": {"value": "matched"}}]})";
  Check({"query value", SettingsJob(range, vars, p), Expect::kCompletes, "", "", nullptr, false,
         [&](const json::Value&, const std::vector<json::Value>& requests) {
           auto writes = patches(requests);
           ASSERT_EQ(writes.size(), 1u);
           EXPECT_EQ(writes[0]["query"].value("query", ""), R"({"serial":9007199254740993})");
           for (const auto& [id, record] : platform_->Orders(p)) {
             EXPECT_EQ(record.value("note", "") == "matched", id == "o2") << id;
           }
         }});
}

// Operators come only from the stored settings: not through a column id, nor inside "$expr",
// and no placeholder stands in code that the database runs ("$where"). Each is refused before
// anything is written.
TEST_F(BadInputTest, NoOperatorsThroughColumnIdsExpressionsOrCode) {
  const std::string p = project_;
  auto range = [&](const std::string& query) {
    return std::string("{") + kTable + R"(, "selectType": "范围定义", "query": )" + query +
           R"(, "updateField": [{"id": "note", "updateValue": {"value": "ranged"}}]})";
  };
  const std::string by_column = std::string("{") + kTable +
                                R"(, "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
      "updateField": [{"id": "${col}", "updateValue": {"value": {"code": ""}}}]})";
  const Case cases[] = {
      {"column id from a variable", SettingsJob(by_column, Settings(R"({"col": "$unset"})"), p),
       Expect::kFails, "处理结果错误,更新字段[$unset]以$开头,不是工作表的字段,不能更新", "",
       nullptr,
       /*no_write=*/true},
      {"column id from a stored escape",
       SettingsJob(by_column, Settings(R"({"col": "@#$unset"})"), p), Expect::kFails,
       "处理结果错误,更新字段[$unset]以$开头,不是工作表的字段,不能更新", "", nullptr,
       /*no_write=*/true},
      {"operator object inside $expr",
       SettingsJob(range(R"({"$expr": {"$eq": ["$code", "${x}"]}})"),
                   Settings(R"({"x": {"$toString": "$code"}})"), p),
       Expect::kFails, "变量替换错误,", "变量[x]的值含有操作符[$toString],不能替换", nullptr,
       /*no_write=*/true},
      {"field path inside $expr",
       SettingsJob(range(R"({"$expr": {"$eq": ["$code", "${x}"]}})"), Settings(R"({"x": "$code"})"),
                   p),
       Expect::kFails, "变量替换错误,", "变量[x]的值含有字段引用[$code],不能替换", nullptr,
       /*no_write=*/true},
      {"placeholder in $where",
       SettingsJob(range(R"({"$where": "this.code == '${x}'"})"), Settings(R"({"x": "SO-o1"})"), p),
       Expect::kFails, "变量替换错误,", "模版[${x}]位于数据库执行的代码中,不能替换", nullptr,
       /*no_write=*/true},
  };
  for (const auto& c : cases) {
    platform_->SeedRecords(p);
    Check(c);
    for (const auto& [id, record] : platform_->Orders(p)) {
      EXPECT_EQ(record.value("code", ""), "SO-" + id);
      EXPECT_NE(record.value("note", ""), "ranged") << id;
    }
  }
}

// At log level 2 the per-job diagnostics (the job with its variables, script arguments, period
// traces) are written nowhere: nothing reaches standard output, and standard error holds no
// trace and no value of the job.
TEST_F(BadInputTest, NoProcessDataOnTheConsoleBelowDebug) {
  const std::string marker = "marker-" + std::to_string(getpid());
  json::Value settings = {
      {"table", {{"id", "t_orders"}, {"name", "orders"}}},
      {"selectType", "范围定义"},
      {"query", Settings(R"({"due": "前3天"})")},
      {"updateField",
       Settings(R"([{"id": "note", "updateValue": {"value": "{#'seen ' + ${secret}#}"}}])")}};
  Check({"diagnostics at level 2",
         SettingsJob(json::Dump(settings), {{"secret", marker}}, project_), Expect::kCompletes});
  EXPECT_EQ(worker_->out(), "");
  const std::string err = worker_->err();
  for (const std::string& trace :
       {marker, std::string("变量数据"), std::string("头数据"), std::string("处理后的数据"),
        std::string("脚本处理的值"), std::string("intervalNumber:"), std::string("originTime")}) {
    EXPECT_EQ(err.find(trace), std::string::npos) << trace;
  }
}

// A script reads modules from the module directory only (by default the bundled libraries'
// node_modules): a file outside, a secret or the project's own package.json, is refused with one
// message, and nothing is written; the libraries inside load.
TEST_F(BadInputTest, ScriptsReadOnlyTheModuleDirectory) {
  const std::string secret = "module-secret-" + std::to_string(getpid());
  const std::string secret_file = dir_ + "/secret.json";
  { std::ofstream(secret_file) << R"({"password": ")" << secret << R"("})"; }
  auto refused = [](const std::string& id) {
    return ",脚本函数执行错误,Error: Cannot load module '" + id + "': outside the module directory";
  };
  auto no_secret = [secret](const json::Value& outcome, const std::vector<json::Value>&) {
    EXPECT_EQ(json::Dump(outcome).find(secret), std::string::npos) << outcome;
  };
  Check({"require of a file outside",
         SettingsJob(SetNote(R"("{#require(${file}).password#}")"), {{"file", secret_file}},
                     project_),
         Expect::kFails, "变量替换错误,", refused(secret_file), nullptr, /*no_write=*/true,
         no_secret});
  Check({"require of a file outside that does not exist",
         SettingsJob(SetNote(R"("{#require(${file}).password#}")"),
                     {{"file", dir_ + "/missing.json"}}, project_),
         Expect::kFails, "变量替换错误,", refused(dir_ + "/missing.json"), nullptr,
         /*no_write=*/true});
  Check({"require out of the module directory",
         SettingsJob(SetNote(R"("{#require('../package.json').name + ${x}#}")"), {{"x", 1}},
                     project_),
         Expect::kFails, "变量替换错误,", refused("../package.json"), nullptr, /*no_write=*/true});
  Check({"require of a bundled library",
         SettingsJob(SetNote(R"("{#require('lodash').VERSION + ${x}#}")"), {{"x", "!"}}, project_),
         Expect::kCompletes, "", "", nullptr, false,
         [](const json::Value&, const std::vector<json::Value>& requests) {
           bool written = false;
           for (const auto& r : requests) {
             written = written || (r.value("method", "") == "PATCH" &&
                                   json::Dump(r).find("4.17.15!") != std::string::npos);
           }
           EXPECT_TRUE(written) << json::Dump(json::Value(requests));
         }});
}

}  // namespace
}  // namespace velmora::e2e
