// The platform's access token of a job's project as a passing fault: missing from the Redis hash
// "authToken", expired, or unreadable, it fails the job with the retry back-off of the settings
// (the platform's login writes the token again) and a message that names the project's token,
// and nothing is sent to the platform. `velmora explain` predicts each outcome as the service
// then gives it. Once a good token is stored again, the next job completes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "harness/fixture.h"
#include "platform/api/token_store.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kBackoffSeconds = 3;

class TokenTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() {
    if (!OpenProject("token")) return;
    dir_ = MakeScratchDir("token");
    api_ = std::make_unique<DevApi>();
    gateway_ = std::make_unique<DevGateway>();
    service_ = std::make_unique<Service>();
    if (!api_->Start(dir_, servers_.mongo, servers_.redis)) return;
    if (!gateway_->Start(dir_)) return;
    config_ = MqttConfig(servers_, gateway_->gateway(), api_->address());
    config_.zeebe_extra = "  retryBackoff: " + std::to_string(kBackoffSeconds) + "\n";
    started_ = service_->Start(dir_, config_);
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
    platform_->SeedRecords(project_);
  }

  // Sets the note of o1, with no retry left after a failure.
  json::Value NoteJob(const std::string& note) const {
    json::Value job = Job(json::Decode(R"({"table": {"id": "t_orders", "name": "orders"},
        "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
        "updateField": [{"id": "note", "updateValue": {"value": ")" +
                                       note + R"("}}]})")
                              .value(),
                          json::Value::object(), project_);
    job["retries"] = 1;
    return job;
  }

  // What `velmora explain` predicts for the job: its "outcome" member.
  json::Value Explain(const json::Value& job, const std::string& name) const {
    const std::string file = dir_ + "/" + name + ".json";
    std::ofstream(file) << json::Dump(job);
    const std::string conf = dir_ + "/explain.yaml";
    std::ofstream(conf) << RenderConfig(config_);
    Process explain;
    const std::string out = file + ".out", err = file + ".err";
    EXPECT_TRUE(explain.Start({VELMORA_BIN, "explain", "-c", conf, file, "--json"}, out, err));
    EXPECT_TRUE(explain.Wait(kWaitCap).has_value());
    auto report = json::Decode(ReadFile(out));
    EXPECT_TRUE(report.ok()) << ReadFile(out) << ReadFile(err);
    return report.ok() ? (*report)["outcome"] : json::Value();
  }

  void SetToken(const std::optional<std::string>& stored) const {
    if (!stored) {
      ASSERT_TRUE(platform_->redis().HDel(platform::Context::Background(), "authToken", {project_})
                      .ok());
      return;
    }
    ASSERT_TRUE(platform_->redis()
                    .HSet(platform::Context::Background(), "authToken", {{project_, *stored}})
                    .ok());
  }

  static std::string dir_;
  static ServiceConfig config_;
  static std::unique_ptr<DevApi> api_;
  static std::unique_ptr<DevGateway> gateway_;
  static std::unique_ptr<Service> service_;
  static bool started_;
};

std::string TokenTest::dir_;
ServiceConfig TokenTest::config_;
std::unique_ptr<DevApi> TokenTest::api_;
std::unique_ptr<DevGateway> TokenTest::gateway_;
std::unique_ptr<Service> TokenTest::service_;
bool TokenTest::started_ = false;

TEST_F(TokenTest, AMissingExpiredOrUnreadableTokenFailsWithTheRetryBackoff) {
  const std::string token = "项目[" + project_ + "]的token(Redis哈希authToken)";
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: no field
    std::string message;                // a part of the failure's message
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "redis: nil: " + token + "不存在"},
      {"expired",
       json::Dump(platform::api::AuthToken{"Bearer", 1'000'000'000, "stale"}.ToJSON()),
       "token已过期: " + token + "已于2001-09-09 01:46:40 UTC过期"},
      {"unreadable", "{\"tokenType\": \"Bearer\",", "token解析错误: " + token + ": "},
      {"without an access token", R"({"tokenType": "Bearer", "expiresAt": 4000000000})",
       "token解析错误: " + token + ": 没有accessToken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetToken(c.stored);
    api_->ClearRequests();
    const json::Value job = NoteJob(c.name);
    const json::Value predicted = Explain(job, "job-" + std::to_string(&c - cases.data()));
    json::Value outcome = gateway_->WaitOutcome(gateway_->Submit(job), kWaitCap);
    ASSERT_EQ(outcome.value("event", ""), "fail") << outcome << "\n" << service_->err();
    EXPECT_THAT(outcome.value("errorMessage", ""), HasSubstr(c.message));
    EXPECT_EQ(outcome.value("retryBackOff", int64_t{-1}), kBackoffSeconds * 1000);
    EXPECT_EQ(outcome.value("retries", -1), 0);
    EXPECT_TRUE(api_->Requests().empty()) << "a request reached the platform";
    EXPECT_EQ(platform_->Orders(project_)["o1"].value("note", ""), "");

    EXPECT_EQ(predicted.value("outcome", ""), "fail") << predicted;
    EXPECT_EQ(predicted.value("message", ""), outcome.value("errorMessage", ""));
    EXPECT_EQ(predicted.value("retries", -1), 0);
    EXPECT_EQ(predicted.value("retryBackoffMs", int64_t{-1}), kBackoffSeconds * 1000);
  }

  // The token is read again: once the login has written a good one, the job completes.
  platform_->StoreToken(project_);
  json::Value outcome = gateway_->WaitOutcome(gateway_->Submit(NoteJob("after")), kWaitCap);
  EXPECT_EQ(outcome.value("event", ""), "complete") << outcome;
  EXPECT_EQ(platform_->Orders(project_)["o1"].value("note", ""), "after");
}

}  // namespace
}  // namespace velmora::e2e
