// Jobs through the whole service: one stack (platform API stand-in with token check, gateway
// stand-in, the service in MQTT mode on a single Redis) shared by every case of this file; each
// case reseeds the work-table records and checks what the gateway received and which records
// changed in the database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "harness/fixture.h"
#include "platform/api/token_store.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
constexpr milliseconds kJobTimeout = kWaitCap;

class JobsTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() {
    if (!OpenProject("e2e")) return;
    std::string dir = MakeScratchDir("jobs");
    api_ = std::make_unique<DevApi>();
    gateway_ = std::make_unique<DevGateway>();
    service_ = std::make_unique<Service>();
    if (!api_->Start(dir, servers_.mongo, servers_.redis)) return;
    if (!gateway_->Start(dir)) return;
    started_ = service_->Start(dir, MqttConfig(servers_, gateway_->gateway(), api_->address()));
  }

  static void TearDownTestSuite() {
    if (service_ && service_->running()) service_->Stop();
    service_.reset();
    gateway_.reset();
    api_.reset();
    CloseProject();
  }

  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(started_) << "the stack did not start";
    ASSERT_TRUE(service_->running()) << service_->err();
    platform_->SeedRecords(project_);
    api_->ClearRequests();
    before_ = platform_->Orders(project_);
  }

  // Submits a job and waits for its completion or failure.
  json::Value Run(const json::Value& job) {
    int64_t key = gateway_->Submit(job);
    json::Value outcome = gateway_->WaitOutcome(key, kJobTimeout);
    EXPECT_FALSE(outcome.is_null()) << "no outcome for job " << key << "; service log:\n"
                                    << service_->err();
    return outcome;
  }

  json::Value RunSettings(const json::Value& settings,
                          json::Value variables = json::Value::object()) {
    return Run(Job(settings, std::move(variables), project_));
  }

  // The many-record updates the platform received since the case began.
  std::vector<json::Value> Writes() const {
    std::vector<json::Value> out;
    for (auto& r : api_->Requests()) {
      if (r.value("method", "") == "PATCH") out.push_back(r);
    }
    return out;
  }

  static std::unique_ptr<DevApi> api_;
  static std::unique_ptr<DevGateway> gateway_;
  static std::unique_ptr<Service> service_;
  static bool started_;
  std::map<std::string, json::Value> before_;
};

std::unique_ptr<DevApi> JobsTest::api_;
std::unique_ptr<DevGateway> JobsTest::gateway_;
std::unique_ptr<Service> JobsTest::service_;
bool JobsTest::started_ = false;

json::Value Settings(const char* text) { return json::Decode(text).value(); }

TEST_F(JobsTest, SetByIdsWritesFormattedValuesIntoTheChosenRecordsOnly) {
  auto outcome = RunSettings(Settings(R"({
    "table": {"id": "t_orders", "name": "orders"},
    "selectType": "记录选择", "selectRecord": [{"id": "o1"}, {"id": "o2"}],
    "updateField": [
      {"id": "status", "updateValue": {"value": "done"}},
      {"id": "shipDate", "updateValue": {"value": "2021-03-04 05:06:07"}},
      {"id": "stamp", "updateValue": {"value": "2021-03-04 05:06:07"}},
      {"id": "due", "updateValue": {"value": "2021-03-04"}}]})"));
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
  json::Value expected = {{"status", "done"},
                          {"shipDate", "2021-03-04"},
                          {"stamp", "2021/03/04 05:06"},
                          {"due", "2021-03-04 00:00:00"}};
  EXPECT_EQ(ResultVariable(outcome), expected);

  auto after = platform_->Orders(project_);
  ExpectChangedExactly(before_, after, {"o1", "o2"});
  for (const char* id : {"o1", "o2"}) {
    for (const auto& [k, v] : expected.items()) EXPECT_EQ(after[id][k], v) << id << "." << k;
  }

  auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["path"], "/ext/ext/many/orders");
  EXPECT_EQ(writes[0]["project"], project_);
  EXPECT_EQ(writes[0]["auth"], "ok");
  EXPECT_EQ(json::Decode(writes[0]["query"].value("query", "")).value(),
            Settings(R"({"_id": {"$in": ["o1", "o2"]}})"));
}

TEST_F(JobsTest, RangeOnAFormattedColumnSelectsByPeriod) {
  struct Case {
    std::string query;
    std::set<std::string> ids;
  };
  // Plain dates inside an operator object become date-time texts; a "filter" member is the
  // whole query.
  std::string from = LocalDay(-3, "%Y-%m-%d"), to = LocalDay(0, "%Y-%m-%d");
  const Case cases[] = {
      {R"({"due": "今天"})", {"o1"}},
      {R"({"due": "前3天"})", {"o2", "o3"}},
      {R"({"@#$or": [{"due": "昨天"}, {"due": "明天"}]})", {"o2", "o5"}},
      {R"({"filter": {"due": "今天"}, "ignored": 1})", {"o1"}},
      {R"({"due": {"$gte": ")" + from + R"(", "$lt": ")" + to + R"("}})", {"o2", "o3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    platform_->SeedRecords(project_);
    auto before = platform_->Orders(project_);
    json::Value settings = {
        {"table", {{"id", "t_orders"}, {"name", "orders"}}},
        {"selectType", "范围定义"},
        {"query", Settings(c.query.c_str())},
        {"updateField",
         json::Value::array({Settings(R"({"id": "status", "updateValue": {"value": "hit"}})")})}};
    auto outcome = RunSettings(settings);
    ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
    EXPECT_EQ(ResultVariable(outcome), Settings(R"({"status": "hit"})"));
    auto after = platform_->Orders(project_);
    ExpectChangedExactly(before, after, c.ids);
    for (const auto& id : c.ids) EXPECT_EQ(after[id]["status"], "hit") << id;
  }
}

TEST_F(JobsTest, IncrementsChangeNumbersAndPublishNoResult) {
  // No table name in the settings: it is loaded from the definition before the write.
  auto outcome = RunSettings(Settings(R"({
    "table": {"id": "t_orders"},
    "selectType": "记录选择", "selectRecord": [{"id": "o3"}, {"id": "o4"}],
    "updateField": [
      {"id": "qty", "updateValue": {"value": 5}, "change": "增加"},
      {"id": "stock", "updateValue": {"value": 2}, "change": "减少"}]})"));
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
  EXPECT_TRUE(ResultVariable(outcome).is_null()) << outcome;

  auto after = platform_->Orders(project_);
  ExpectChangedExactly(before_, after, {"o3", "o4"});
  for (const char* id : {"o3", "o4"}) {
    EXPECT_EQ(after[id]["qty"].get<double>(), before_[id]["qty"].get<double>() + 5) << id;
    EXPECT_EQ(after[id]["stock"].get<double>(), 98) << id;
  }
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["path"], "/ext/ext/many/orders");
  EXPECT_EQ(writes[0]["body"], Settings(R"({"$inc": {"qty": 5, "stock": -2}})"));
}

TEST_F(JobsTest, RelationsStoreTheRecordsAndPublishTheirNamesAndIds) {
  auto outcome = RunSettings(Settings(R"({
    "table": {"id": "t_orders", "name": "orders"},
    "selectType": "记录选择", "selectRecord": [{"id": "o5"}],
    "updateField": [
      {"id": "owner", "updateValue": {"value": {"id": "u1", "name": "Ann"}}},
      {"id": "parts", "updateValue": {"value": [
        {"id": "p1", "code": "P-1", "title": "Bearing"}, "stray text",
        {"id": "p9", "code": "P-9"}, {"id": "p2", "code": "P-2", "title": "Gear"}]}}]})"));
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
  EXPECT_EQ(ResultVariable(outcome), Settings(R"({
    "owner": "Ann", "ownerId": "u1", "parts": ["Bearing", "Gear"], "partsId": ["p1", "p2"]})"));

  auto after = platform_->Orders(project_);
  ExpectChangedExactly(before_, after, {"o5"});
  EXPECT_EQ(after["o5"]["owner"], Settings(R"({"id": "u1", "name": "Ann"})"));
  EXPECT_EQ(after["o5"]["parts"], Settings(R"([{"id": "p1", "code": "P-1", "title": "Bearing"},
                                               {"id": "p2", "code": "P-2", "title": "Gear"}])"));
}

TEST_F(JobsTest, VariablesAndScriptsAreResolvedBeforeTheUpdate) {
  auto outcome = RunSettings(
      Settings(R"({
        "table": {"id": "t_orders", "name": "orders"},
        "selectType": "记录选择", "selectRecord": [{"id": "${target}"}],
        "updateField": [
          {"id": "note", "updateValue": {"value": "checked by ${who}"}},
          {"id": "qty", "updateValue": {"value": "${count}"}},
          {"id": "shipDate", "updateValue":
            {"value": "{#moment(${base}).add(${days}, 'days').format('YYYY-MM-DD')#}"}}]})"),
      Settings(R"({"target": "o4", "who": "Lee", "count": 7, "base": "2021-06-01", "days": 3})"));
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
  EXPECT_EQ(ResultVariable(outcome),
            Settings(R"({"note": "checked by Lee", "qty": 7, "shipDate": "2021-06-04"})"));
  // The completion carries the result only: the engine keeps the job's other variables as they
  // are (a parallel branch's change to one of them is not overwritten).
  auto vars = json::Decode(outcome.value("variables", "{}")).value();
  EXPECT_EQ(vars.size(), 1u) << vars;
  EXPECT_FALSE(vars.contains("who"));
  EXPECT_FALSE(vars.contains("#project"));

  auto after = platform_->Orders(project_);
  ExpectChangedExactly(before_, after, {"o4"});
  EXPECT_EQ(after["o4"]["note"], "checked by Lee");
  EXPECT_EQ(after["o4"]["qty"].get<double>(), 7);
  EXPECT_EQ(after["o4"]["shipDate"], "2021-06-04");
}

TEST_F(JobsTest, AnEmptyRecordSelectionCompletesWithoutWriting) {
  auto outcome = RunSettings(Settings(R"({
    "table": {"id": "t_orders", "name": "orders"}, "selectType": "记录选择", "selectRecord": [],
    "updateField": [{"id": "status", "updateValue": {"value": "x"}}]})"));
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
  EXPECT_TRUE(ResultVariable(outcome).is_null());
  EXPECT_TRUE(Writes().empty());
  ExpectChangedExactly(before_, platform_->Orders(project_), {});
}

TEST_F(JobsTest, ErrorsFailTheJobWithTheirMessage) {
  const char* set_o1 = R"({"table": {"id": "t_orders", "name": "orders"},
    "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
    "updateField": [{"id": "status", "updateValue": {"value": "x"}}]})";
  struct Case {
    const char* name;
    json::Value job;
    std::string message;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  json::Value no_config = Job(Settings(set_o1), json::Value::object(), project_);
  no_config["customHeaders"] = json::Value::object();
  json::Value bad_config = Job(Settings(set_o1), json::Value::object(), project_);
  bad_config["customHeaders"]["config"] = "{\"table\": ";
  const Case cases[] = {
      {"no config header", no_config, "未找到配置字段"},
      {"no project", Job(Settings(set_o1), json::Value::object(), ""), "未找到项目ID"},
      {"config not JSON", bad_config, "转换配置信息错误,", true},
      {"unresolvable variable",
       Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
             "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
             "updateField": [{"id": "note", "updateValue": {"value": "${nobody}"}}]})"),
           json::Value::object(), project_),
       "变量替换错误,替换模版[${nobody}]数据错误,变量值[nobody]不存在或格式不正确"},
      {"decrease by text",
       Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
             "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
             "updateField": [{"id": "status", "updateValue": {"value": "y"}},
                             {"id": "stock", "updateValue": {"value": "2"}, "change": "减少"}]})"),
           json::Value::object(), project_),
       "处理结果错误,该字段不是数字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = Run(c.job);
    ASSERT_EQ(outcome.value("event", ""), "fail") << outcome;
    std::string message = outcome.value("errorMessage", "");
    if (c.prefix) {
      EXPECT_THAT(message, StartsWith(c.message));
      EXPECT_GT(message.size(), c.message.size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(outcome.value("retries", -1), 2);
  }
  EXPECT_TRUE(Writes().empty()) << "a failing job wrote to the platform";
  ExpectChangedExactly(before_, platform_->Orders(project_), {});
}

// The minute of the wall clock, to tell whether two readings may have given different times.
std::string WallMinute() { return LocalDay(0, "%Y-%m-%d %H:%M"); }

// What `velmora explain --json` says of the job in `job_file` under the service's configuration
// (null when it printed no JSON), and its exit status.
json::Value Explained(const std::string& config_file, const std::string& job_file,
                      std::optional<int>& status) {
  Process explain;
  const std::string out = job_file + ".explain.out", err = job_file + ".explain.err";
  EXPECT_TRUE(
      explain.Start({VELMORA_BIN, "explain", "-c", config_file, job_file, "--json"}, out, err));
  status = explain.Wait(kWaitCap);
  auto report = json::Decode(ReadFile(out));
  EXPECT_TRUE(report.ok()) << ReadFile(out) << ReadFile(err);
  return report.ok() ? std::move(report).value() : json::Value();
}

// The platform's access token of a job's project as a passing fault: missing from the Redis hash
// "authToken", expired, or unreadable, it fails the job with the retry back-off (the platform's
// login writes the token again) and a message that names the project's token, and nothing is
// sent to the platform; explain predicts each outcome as the service then gives it. Once a good
// token is stored, the next job completes. A project of its own: the service keeps the token of
// the suite's project in memory.
TEST_F(JobsTest, AMissingExpiredOrUnreadableTokenFailsWithTheRetryBackoff) {
  const std::string project = project_ + "token";
  platform_->SeedTables(project);
  platform_->SeedRecords(project);
  const std::string dir = MakeScratchDir("token");
  const std::string config_file = dir + "/velmora.yaml";
  std::ofstream(config_file) << RenderConfig(
      MqttConfig(servers_, gateway_->gateway(), api_->address()));
  auto job = [&](const std::string& note) {
    json::Value j = Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
        "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
        "updateField": [{"id": "note", "updateValue": {"value": "${note}"}}]})"),
                        {{"note", note}}, project);
    j["retries"] = 1;
    return j;
  };
  const platform::Context ctx = platform::Context::Background();
  const std::string token = "项目[" + project + "]的token(Redis哈希authToken)";
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: no field
    std::string message;                // a part of the failure's message
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "redis: nil: " + token + "不存在"},
      {"expired", json::Dump(platform::api::AuthToken{"Bearer", 1'000'000'000, "old"}.ToJSON()),
       "token已过期: " + token + "已于2001-09-09 01:46:40 UTC过期"},
      {"unreadable", "{\"tokenType\": \"Bearer\",", "token解析错误: " + token + ": "},
      {"without an access token", R"({"tokenType": "Bearer", "expiresAt": 4000000000})",
       "token解析错误: " + token + ": 没有accessToken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_TRUE(platform_->redis().HSet(ctx, "authToken", {{project, *c.stored}}).ok());
    } else {
      ASSERT_TRUE(platform_->redis().HDel(ctx, "authToken", {project}).ok());
    }
    api_->ClearRequests();
    const std::string job_file = dir + "/" + std::to_string(&c - cases.data()) + ".json";
    std::ofstream(job_file) << json::Dump(job(c.name));
    std::optional<int> explained;
    const json::Value predicted =
        Explained(config_file, job_file, explained).value("outcome", json::Value());
    auto outcome = Run(job(c.name));
    ASSERT_EQ(outcome.value("event", ""), "fail") << outcome;
    EXPECT_THAT(outcome.value("errorMessage", ""), HasSubstr(c.message));
    EXPECT_EQ(outcome.value("retryBackOff", int64_t{-1}), 5000);  // zeebe.retryBackoff's default
    EXPECT_EQ(outcome.value("retries", -1), 0);
    EXPECT_TRUE(api_->Requests().empty()) << "a request reached the platform";
    EXPECT_EQ(platform_->Orders(project)["o1"].value("note", ""), "");

    EXPECT_EQ(explained, 1);
    EXPECT_EQ(predicted.value("outcome", ""), "fail") << predicted;
    EXPECT_EQ(predicted.value("message", ""), outcome.value("errorMessage", ""));
    EXPECT_EQ(predicted.value("retries", -1), 0);
    EXPECT_EQ(predicted.value("retryBackoffMs", int64_t{-1}), 5000);
  }

  // The hash is read again: once the login has written a good token, the job completes.
  platform_->StoreToken(project);
  auto outcome = Run(job("after"));
  EXPECT_EQ(outcome.value("event", ""), "complete") << outcome;
  EXPECT_EQ(platform_->Orders(project)["o1"].value("note", ""), "after");
  platform_->Drop(project);
}

// An increase by a text that is no number is refused before anything is written, and explain,
// which runs the service's own road, says so before the service does: the same message, no write.
TEST_F(JobsTest, AnIncreaseThatIsNoNumberIsExplainedAsTheServiceRefusesIt) {
  const std::string dir = MakeScratchDir("increase");
  const std::string config_file = dir + "/velmora.yaml";
  std::ofstream(config_file) << RenderConfig(
      MqttConfig(servers_, gateway_->gateway(), api_->address()));
  json::Value job = Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
      "updateField": [{"id": "note", "updateValue": {"value": "set"}},
                      {"id": "qty", "updateValue": {"value": "${by}"}, "change": "增加"}]})"),
                        {{"by", "abc"}}, project_);
  job["retries"] = 1;
  const std::string job_file = dir + "/job.json";
  std::ofstream(job_file) << json::Dump(job);
  const auto before = platform_->Orders(project_);
  std::optional<int> explained;
  const json::Value report = Explained(config_file, job_file, explained);
  api_->ClearRequests();
  auto outcome = Run(job);
  ASSERT_EQ(outcome.value("event", ""), "fail") << outcome;
  EXPECT_THAT(outcome.value("errorMessage", ""), HasSubstr("更新字段[qty]的增加值[abc]不是数字"));
  for (const json::Value& r : api_->Requests()) EXPECT_NE(r.value("method", ""), "PATCH") << r;
  ExpectChangedExactly(before, platform_->Orders(project_), {});

  EXPECT_EQ(explained, 1);
  EXPECT_EQ(report["outcome"].value("message", ""), outcome.value("errorMessage", ""));
  for (const json::Value& r : report.value("requests", json::Value::array())) {
    EXPECT_NE(r.value("method", ""), "PATCH") << r;
  }
}

TEST_F(JobsTest, ARefusedWriteFailsWithTheTrimmedAnswer) {
  // One retry only: the engine would hand a job with retries left out again, and the next
  // attempt would find the platform accepting.
  ASSERT_TRUE(api_->AddFault({{"count", 1},
                              {"status", 500},
                              {"body", "  refused: quota exceeded \n"},
                              {"path", "/ext/ext/many/"},
                              {"method", "PATCH"}}));
  json::Value job = Job(Settings(R"({
    "table": {"id": "t_orders", "name": "orders"},
    "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
    "updateField": [{"id": "status", "updateValue": {"value": "never"}}]})"),
                        json::Value::object(), project_);
  job["retries"] = 1;
  auto outcome = Run(job);
  ASSERT_EQ(outcome.value("event", ""), "fail") << outcome;
  EXPECT_EQ(outcome.value("retries", -1), 0);
  EXPECT_EQ(outcome.value("errorMessage", ""), "处理结果错误,refused: quota exceeded");
  EXPECT_EQ(Writes().size(), 1u);
  ExpectChangedExactly(before_, platform_->Orders(project_), {});
}

TEST_F(JobsTest, ACacheMissFillsRedisFromMongoDB) {
  // A project of its own, so that nothing has read its definitions yet.
  std::string project = project_ + "cache";
  platform_->StoreToken(project);
  platform_->SeedTables(project);
  platform_->SeedRecords(project);
  auto& redis = platform_->redis();
  auto ctx = platform::Context::Background();
  EXPECT_FALSE(redis.HGet(ctx, project + "/table", "t_orders").ok());

  auto outcome = Run(Job(Settings(R"({
    "table": {"id": "t_orders"}, "selectType": "记录选择", "selectRecord": [{"id": "o2"}],
    "updateField": [{"id": "status", "updateValue": {"value": "cached"}}]})"),
                         json::Value::object(), project));
  ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;

  auto stored = redis.HGet(ctx, project + "/table", "t_orders");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  auto definition = json::Decode(*stored).value();
  EXPECT_EQ(definition["id"], "t_orders");
  EXPECT_EQ(definition["name"], "orders");
  EXPECT_EQ(definition["schema"], OrdersTable()["schema"]);
  // The related table of the "parts" column was read through the cache as well.
  auto related = redis.HGet(ctx, project + "/table", "t_parts");
  ASSERT_TRUE(related.ok()) << related.error().message();
  EXPECT_EQ(json::Decode(*related).value()["name"], "parts");
  auto lock = redis.HGet(ctx, project + "/table/lock", "t_orders");
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(*lock, "0");
  EXPECT_EQ(platform_->Orders(project)["o2"]["status"], "cached");
  platform_->Drop(project);
}

// A request as the platform sees it, from explain's record of it or the stand-in's: method, path,
// project, query (JSON values decoded) and body. Time texts are replaced by a mark when `times`
// is false (the two readings of the clock fell into different minutes).
json::Value Comparable(const std::string& method, std::string path, const json::Value& query,
                       const json::Value& body, const std::string& project, bool times) {
  if (auto scheme = path.find("://"); scheme != std::string::npos) {
    path = path.substr(path.find('/', scheme + 3));
  }
  json::Value decoded = json::Value::object();
  for (auto it = query.begin(); it != query.end(); ++it) {
    auto value = it->is_string() ? json::Decode(it->get<std::string>()) : json::Value(*it);
    decoded[it.key()] = value.ok() ? *value : *it;
  }
  json::Value out = {
      {"method", method}, {"path", path}, {"project", project}, {"query", decoded}, {"body", body}};
  if (!times) {
    static const std::regex kTime(R"(\d{4}[-/]\d\d[-/]\d\d( \d\d:\d\d(:\d\d)?)?)");
    out = json::Decode(std::regex_replace(json::Dump(out), kTime, "<time>")).value();
  }
  return out;
}

// The example jobs of the repository against its demo data, loaded under a project of this run.
// Before the service runs each job, `velmora explain` is run on the same job file with the
// service's configuration: its requests and its outcome must be what the service then sends and
// does. Explain writes nothing, so the service meets the state explain saw.
TEST_F(JobsTest, TheExampleJobsRunAgainstTheDemoData) {
  namespace fs = std::filesystem;
  std::string project = project_ + "demo";
  std::string dir = MakeScratchDir("examples");
  Process load;
  ASSERT_TRUE(load.Start({DEVDATA_BIN, "load", "--mongo", servers_.mongo, "--redis", servers_.redis,
                          "--project", project, VELMORA_SOURCE_DIR "/examples/demo"},
                         dir + "/devdata.out", dir + "/devdata.err"));
  ASSERT_EQ(load.Wait(kWaitCap), 0) << ReadFile(dir + "/devdata.err");
  const std::string config_file = dir + "/velmora.yaml";
  std::ofstream(config_file) << RenderConfig(
      MqttConfig(servers_, gateway_->gateway(), api_->address()));

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(VELMORA_SOURCE_DIR "/examples/jobs")) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, json::Value> results;  // file name → result variable or failure message
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto job = json::Decode(ReadFile(f.string()));
    ASSERT_TRUE(job.ok()) << job.error().message();
    (*job)["variables"]["#project"] = project;
    const std::string job_file = dir + "/" + f.filename().string();
    std::ofstream(job_file) << json::Dump(*job);

    const std::string minute = WallMinute();
    std::optional<int> explained;
    const json::Value predicted = Explained(config_file, job_file, explained);
    ASSERT_TRUE(predicted.is_object());
    // Explain wrote nothing to Redis: no applied-once record under the file's job key (0, which
    // the gateway stand-in never hands out), and the demo's table definitions, loaded into MongoDB
    // only, are still missing from the cache until the service has read them.
    auto record =
        platform_->redis().Get(platform::Context::Background(), "updateExTableRecord/applied/0");
    EXPECT_TRUE(!record.ok() && platform::IsNotFound(record.error()));
    if (f == files.front()) {
      auto cached = platform_->redis().HGet(platform::Context::Background(), project + "/table",
                                            "tbl_orders");
      EXPECT_TRUE(!cached.ok() && platform::IsNotFound(cached.error()));
    }
    api_->ClearRequests();
    auto outcome = Run(*job);
    const bool same_minute = minute == WallMinute();

    std::vector<json::Value> expected_requests, sent_requests;
    for (const json::Value& r : predicted.value("requests", json::Value::array())) {
      expected_requests.push_back(
          Comparable(r["method"], r["path"], r["query"], r.value("body", json::Value()),
                     r["headers"].value("x-request-project", ""), same_minute));
    }
    for (const json::Value& r : api_->Requests()) {
      sent_requests.push_back(
          Comparable(r["method"], r["path"], r["query"], r["body"], r["project"], same_minute));
    }
    EXPECT_EQ(expected_requests, sent_requests);
    const json::Value& will = predicted["outcome"];
    if (outcome.value("event", "") == "fail") {
      EXPECT_EQ(explained, 1);
      EXPECT_EQ(will["outcome"], "fail");
      EXPECT_EQ(will["message"], outcome["errorMessage"]);
      EXPECT_EQ(will["retries"], outcome["retries"]);
    } else {
      EXPECT_EQ(explained, 0);
      EXPECT_EQ(will["outcome"], "complete");
      EXPECT_FALSE(sent_requests.empty());  // every example that completes writes
      // No variables (an empty result) are sent as an empty text.
      const std::string sent = outcome.value("variables", "");
      EXPECT_EQ(Comparable("", "", {}, will["variables"], "", same_minute),
                Comparable("", "", {}, sent.empty() ? json::Value() : json::Decode(sent).value(),
                           "", same_minute));
    }
    std::string name = f.stem().string();
    if (outcome.value("event", "") == "fail") {
      results[name] = outcome.value("errorMessage", "");
    } else {
      ASSERT_EQ(outcome.value("event", ""), "complete") << outcome;
      results[name] = ResultVariable(outcome, job->value("elementId", ""));
    }
  }
  EXPECT_EQ(results["01-select-by-ids"]["status"], "已审核");
  EXPECT_EQ(results["03-increments"], json::Value());
  EXPECT_EQ(results["04-relation"], Settings(R"({"owner": "王芳", "ownerId": "u1",
    "parts": ["轴承", "齿轮"], "partsId": ["p1", "p2"]})"));
  EXPECT_EQ(results["05-variables-script"],
            Settings(R"({"note": "由李雷复核", "shipDate": "2026-12-13"})"));
  EXPECT_EQ(results["07-missing-variable"],
            "变量替换错误,替换模版[${approver}]数据错误,变量值[approver]不存在或格式不正确");

  auto orders = platform_->Orders(project);
  EXPECT_EQ(orders["o1"]["status"], "今日交付");
  EXPECT_EQ(orders["o1"]["shipDate"], LocalDay(0, "%Y-%m-%d"));
  EXPECT_EQ(orders["o1"]["stamp"], results["01-select-by-ids"]["stamp"]);
  EXPECT_EQ(orders["o2"]["status"], "已审核");
  EXPECT_EQ(orders["o3"]["qty"].get<double>(), 35);
  EXPECT_EQ(orders["o4"]["stock"].get<double>(), 58);
  for (const char* id : {"o2", "o3"}) EXPECT_EQ(orders[id]["note"], "逾期") << id;
  EXPECT_EQ(orders["o4"]["note"], "");
  EXPECT_EQ(orders["o5"]["owner"]["name"], "王芳");
  platform_->Drop(project);
}

}  // namespace
}  // namespace velmora::e2e
