// Start-up modes, shutdown and logging of the service process: each case starts its own gateway
// stand-in and service against a platform API stand-in shared by the file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "harness/fixture.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
constexpr milliseconds kJobTimeout = kWaitCap;
constexpr milliseconds kExitTimeout = kWaitCap;

const char* kSetStatus = R"({"table": {"id": "t_orders", "name": "orders"},
  "selectType": "记录选择", "selectRecord": [{"id": "o3"}],
  "updateField": [{"id": "status", "updateValue": {"value": "moded"}}]})";

class ModesTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() {
    if (!OpenProject("e2emodes")) return;
    api_ = std::make_unique<DevApi>();
    ready_ = api_->Start(MakeScratchDir("modes-api"), servers_.mongo, servers_.redis);
  }

  static void TearDownTestSuite() {
    api_.reset();
    CloseProject();
  }

  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(ready_) << "the platform API stand-in did not start";
    dir_ = MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(gateway_.Start(dir_));
    platform_->SeedRecords(project_);
  }

  ServiceConfig Config() const { return MqttConfig(servers_, gateway_.gateway(), api_->address()); }

  ServiceConfig RabbitConfig() const {
    ServiceConfig c = Config();
    c.mq_type = "rabbit";
    std::tie(c.mq_host, c.mq_port) = SplitAddress(servers_.amqp);
    c.mq_user = servers_.amqp_user;
    c.mq_password = servers_.amqp_password;
    c.mq_vhost = servers_.amqp_vhost;
    return c;
  }

  // Runs one job through `service` and checks that it changed record o3 of `project`.
  void ExpectJobCompletes(const std::string& project, Platform& platform) {
    int64_t key = gateway_.Submit(Job(json::Decode(kSetStatus).value(), {}, project));
    auto outcome = gateway_.WaitOutcome(key, kJobTimeout);
    ASSERT_EQ(outcome.value("event", ""), "complete") << outcome << "\n" << service_.err();
    EXPECT_EQ(platform.Orders(project)["o3"]["status"], "moded");
  }

  void ExpectStops() {
    auto status = service_.Stop(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << service_.err();
  }

  // A start-up that fails: the process ends on its own with status 1 (so that a supervisor sees
  // the failure), after logging `text`, and never asks the gateway for jobs.
  void ExpectStartupFails(const ServiceConfig& config, const std::string& text) {
    ASSERT_TRUE(service_.Start(dir_, config));
    auto status = service_.Wait(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "still running; log:\n" << service_.err();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(service_.err(), HasSubstr(text));
    EXPECT_THAT(service_.err(), Not(HasSubstr("服务退出")));
    for (const auto& r : gateway_.Records()) EXPECT_NE(r.value("event", ""), "activate") << r;
  }

  static std::unique_ptr<DevApi> api_;
  static bool ready_;
  std::string dir_;
  DevGateway gateway_;
  Service service_;
};

std::unique_ptr<DevApi> ModesTest::api_;
bool ModesTest::ready_ = false;

TEST_F(ModesTest, HangUpIsIgnoredAndTerminateStopsWithStatusZero) {
  ASSERT_TRUE(service_.Start(dir_, Config()));
  ASSERT_TRUE(service_.WaitErr("服务启动", kJobTimeout)) << service_.err();
  service_.Signal(SIGHUP);
  ASSERT_TRUE(service_.WaitErr("接收到信号[", kJobTimeout)) << service_.err();
  // Still serving after the hang-up.
  ExpectJobCompletes(project_, *platform_);
  EXPECT_TRUE(service_.running());

  auto started = std::chrono::steady_clock::now();
  ExpectStops();
  // The exit line comes last, and the process pauses a second after it.
  std::string log = service_.err();
  auto exit_line = log.rfind("服务退出");
  ASSERT_NE(exit_line, std::string::npos) << log;
  EXPECT_GT(exit_line, log.rfind("接收到信号["));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1000));
}

// Signals sent back to back, with the process paused around them so that they arrive together:
// every burst that holds a stop signal stops the service, whatever hangups came before or after.
TEST_F(ModesTest, AStopSignalAmongHangupsAlwaysStopsWithStatusZero) {
  const std::vector<std::pair<std::string, std::vector<int>>> bursts = {
      {"hangup then terminate", {SIGHUP, SIGTERM}},
      {"terminate then hangup", {SIGTERM, SIGHUP}},
      {"hangups around a terminate", {SIGHUP, SIGHUP, SIGHUP, SIGTERM, SIGHUP, SIGHUP}},
  };
  int run = 0;
  for (const auto& [name, signals] : bursts) {
    for (bool paused : {false, true}) {
      SCOPED_TRACE(name + (paused ? ", paused" : ""));
      // A log of its own for each run: the files are appended to.
      ASSERT_TRUE(service_.Start(dir_, Config(), "burst" + std::to_string(++run)));
      ExpectJobCompletes(project_, *platform_);
      if (paused) service_.Signal(SIGSTOP);
      for (int sig : signals) service_.Signal(sig);
      if (paused) service_.Signal(SIGCONT);
      auto status = service_.Wait(kExitTimeout);
      ASSERT_TRUE(status.has_value()) << "still running; log:\n" << service_.err();
      EXPECT_EQ(*status, 0) << service_.err();
      EXPECT_THAT(service_.err(), HasSubstr("接收到信号[terminated]"));
    }
  }
}

TEST_F(ModesTest, MqttLoginIsMadeAtStartUp) {
  ServiceConfig refused = Config();
  refused.mq_password = "wrong-password";
  ExpectStartupFails(refused, "创建MQTT客户端错误: ");
}

TEST_F(ModesTest, RabbitMqModeServesJobs) {
  ASSERT_TRUE(service_.Start(dir_, RabbitConfig()));
  ExpectJobCompletes(project_, *platform_);
  ExpectStops();
}

TEST_F(ModesTest, RabbitMqLoginIsMadeAtStartUp) {
  ServiceConfig refused = RabbitConfig();
  refused.mq_password = "wrong-password";
  ExpectStartupFails(refused, "创建AMQP客户端错误: ");
}

TEST_F(ModesTest, RedisClusterModeReadsTokenAndCachesDefinitionsInTheCluster) {
  std::vector<std::string> nodes;
  std::string list = servers_.redis_cluster;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) nodes.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  Platform cluster;
  ASSERT_TRUE(cluster.Open(servers_.mongo, nodes, "cluster"));
  std::string project = project_ + "cluster";
  cluster.StoreToken(project);
  cluster.SeedTables(project);
  cluster.SeedRecords(project);
  // The shared stand-in checks tokens on the single server; this one leaves them unchecked,
  // since the token lives in the cluster.
  DevApi api;
  ASSERT_TRUE(api.Start(dir_, servers_.mongo, ""));
  ServiceConfig c = Config();
  c.api = api.address();
  c.redis_type = "cluster";
  c.redis = nodes;
  ASSERT_TRUE(service_.Start(dir_, c));
  ExpectJobCompletes(project, cluster);
  auto cached =
      cluster.redis().HGet(platform::Context::Background(), project + "/table", "t_orders");
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  EXPECT_EQ(json::Decode(*cached).value()["name"], "orders");
  // The write went out, so the API client found the token that only the cluster holds.
  size_t writes = 0;
  for (const auto& r : api.Requests()) writes += r.value("method", "") == "PATCH" ? 1 : 0;
  EXPECT_EQ(writes, 1u);
  ExpectStops();
  cluster.Drop(project);
}

TEST_F(ModesTest, LogGoesToARotatingFileBehindALink) {
  ServiceConfig c = Config();
  c.log_output = "file";
  c.log_file = dir_ + "/logs/velmora.log";
  ASSERT_TRUE(service_.Start(dir_, c));
  ExpectJobCompletes(project_, *platform_);
  ExpectStops();

  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::is_symlink(c.log_file)) << c.log_file;
  fs::path target = fs::read_symlink(c.log_file);
  if (target.is_relative()) target = fs::path(c.log_file).parent_path() / target;
  // Named after the start of the hour: <file>.YYYYMMDDHH00.
  std::string name = target.filename().string();
  ASSERT_EQ(name.size(), std::string("velmora.log.").size() + 12) << name;
  EXPECT_EQ(name.substr(name.size() - 2), "00") << name;
  std::string file_log = ReadFile(target.string());
  EXPECT_THAT(file_log, HasSubstr("执行任务 [e2e-flow] 成功"));
  EXPECT_THAT(file_log, HasSubstr("服务退出"));
  // The start-up line is written before the configuration takes effect.
  EXPECT_THAT(service_.err(), HasSubstr("服务启动"));
  EXPECT_THAT(service_.err(), Not(HasSubstr("执行任务 [")));
}

}  // namespace
}  // namespace velmora::e2e
