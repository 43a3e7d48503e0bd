// The parts of `velmora check` that need no server: the connection string's selection time-out,
// secrets kept out of the report, and the runner's deadline, clean-ups and exit statuses with
// stand-in constructors.

#include "velmora/app/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/api/token_store.h"
#include "support/fake_redis.h"
#include "support/ports.h"
#include "support/relay.h"
#include "support/temp_dir.h"
#include "tools/devgateway/gateway.h"

namespace velmora::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

TEST(CheckTest, ServerSelectionTimeoutAddedOnlyWhereMissing) {
  struct Case {
    std::string addr, want;
  };
  const std::vector<Case> cases = {
      {"mongodb://h:27017", "mongodb://h:27017/?serverSelectionTimeoutMS=4000"},
      {"mongodb://h:27017/", "mongodb://h:27017/?serverSelectionTimeoutMS=4000"},
      {"mongodb://h:27017/db", "mongodb://h:27017/db?serverSelectionTimeoutMS=4000"},
      {"mongodb://u:p@h1,h2/db?replicaSet=rs",
       "mongodb://u:p@h1,h2/db?replicaSet=rs&serverSelectionTimeoutMS=4000"},
      {"mongodb://h/?", "mongodb://h/?serverSelectionTimeoutMS=4000"},
      {"mongodb://h/?a=1&", "mongodb://h/?a=1&serverSelectionTimeoutMS=4000"},
      // The operator's own choice stays, in any letter case.
      {"mongodb://h/?serverSelectionTimeoutMS=200", "mongodb://h/?serverSelectionTimeoutMS=200"},
      {"mongodb://h/?SERVERSELECTIONTIMEOUTMS=9", "mongodb://h/?SERVERSELECTIONTIMEOUTMS=9"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithServerSelectionTimeout(c.addr, 4000), c.want) << c.addr;
}

TEST(CheckTest, SecretsOfEverySecretFieldAreMasked) {
  config::Config c;
  c.Mongo.Addr = "mongodb://user:mongo-pw@h:27017/db";
  c.Redis.Password = "redis-pw";
  c.MQTT.Password = "mqtt-pw";
  c.RabbitMQ.Password = "rabbit-pw";
  c.JWTAuth.SigningKey = "jwt-key";
  c.Influx.Password = "";    // empty: nothing to hide
  c.MQTT.Username = "user";  // not a secret
  const std::vector<std::string> secrets = SecretValues(c);
  EXPECT_THAT(secrets,
              UnorderedElementsAre("mongo-pw", "redis-pw", "mqtt-pw", "rabbit-pw", "jwt-key"));

  // Credentials written into the address of any host, lists and maps of them included.
  config::Config hosts;
  hosts.MQTT.Host = "someone:mqtt-host-pw@broker";
  hosts.RabbitMQ.Host = "amqp://u:rabbit-host-pw@rabbit";
  hosts.Redis.Addrs = {"r1:6379", "redis://:redis-addr-pw@r2:6379"};
  hosts.API.Host = "u:api-host-pw@api:9000";
  hosts.API.Hosts = {{"ext", "u:ext-pw@ext.svc"}, {"core", "core.svc"}};
  hosts.Zeebe.GatewayAddress = "u:gateway-pw@gw:26500";
  hosts.Metrics.Addr = "u:metrics-pw@127.0.0.1:9464";
  EXPECT_THAT(SecretValues(hosts),
              UnorderedElementsAre("mqtt-host-pw", "rabbit-host-pw", "redis-addr-pw", "api-host-pw",
                                   "ext-pw", "gateway-pw", "metrics-pw"));

  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"auth failed for redis-pw", "auth failed for ******"},
      {"redis-pwredis-pw and mqtt-pw", "************ and ******"},
      {"mongodb://user:mongo-pw@h:27017/db", "mongodb://user:******@h:27017/db"},
      {"user connected", "user connected"},
  };
  for (const Case& k : cases) EXPECT_EQ(MaskSecrets(k.text, secrets), k.want) << k.text;
}

// Control characters from ids, projects and error texts are shown escaped: a line of the report
// stays one line, and nothing reaches the terminal as a command.
TEST(CheckTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"plain 项目-1", "plain 项目-1"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 \\u009b31m \\u0085"},
      {"not C1: \xc2\xa0\xc3\x9b", "not C1: \xc2\xa0\xc3\x9b"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.want) << c.text;
  EXPECT_EQ(FormatCheckLine({"token", false, std::chrono::milliseconds(1), "project a\nok  b"}),
            "FAIL  token       1ms  project a\\nok  b");
}

TEST(CheckTest, SummaryNamesTheFailedChecks) {
  std::vector<CheckResult> all = {{"config", true, {}, ""}, {"mongo", true, {}, ""}};
  EXPECT_EQ(FormatCheckSummary(all), "all 2 checks passed");
  all.push_back({"redis", false, {}, "down"});
  all.push_back({"log", false, {}, "read-only"});
  EXPECT_EQ(FormatCheckSummary(all), "2 of 4 checks failed: redis, log");
  EXPECT_EQ(FormatCheckLine({"redis", false, std::chrono::milliseconds(12), "down"}),
            "FAIL  redis      12ms  down");
  EXPECT_EQ(FormatCheckLine({"mq", true, std::chrono::milliseconds(12345), "up"}),
            "ok    mq          12s  up");
}

// Lets the stand-in constructors that hang go once the test is over.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class RunChecksTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& log_section) {
    const std::string text =
        "redis:\n  addrs: [\"127.0.0.1:1\"]\n  password: redis-secret\n"
        "api:\n  host: " +
        closed_.address() + "\n" + "zeebe:\n  gatewayAddress: 127.0.0.1:1\n" + log_section;
    return dir_.Write("velmora.yaml", text);
  }
  std::map<std::string, CheckResult> ByName(const CheckReport& r) {
    std::map<std::string, CheckResult> out;
    for (const CheckResult& c : r.results) out[c.name] = c;
    return out;
  }

  velmora::testing::TempDir dir_;
  velmora::testing::ClosedPort closed_;
};

TEST_F(RunChecksTest, EachCheckReportsClosesWhatItOpenedAndIsBoundedByTheDeadline) {
  auto gate = std::make_shared<Gate>();
  auto mongo_closed = std::make_shared<std::atomic<int>>(0);
  auto mq_closed = std::make_shared<std::atomic<int>>(0);
  Constructors make;
  // Fails naming the password, as a driver's text might.
  make.mongo = [mongo_closed](const platform::config::Mongo&) {
    return platform::mongo::NewResult{nullptr, [mongo_closed] { ++*mongo_closed; },
                                      platform::Error("auth as redis-secret refused")};
  };
  // Never answers within the deadline.
  make.redis = [gate](const platform::config::Redis&) {
    gate->Wait();
    return platform::redis::NewResult{nullptr, nullptr, platform::Error("late")};
  };
  // The workflow client of the settings is made (it connects only when called); its gateway
  // does not answer.
  make.mq = [mq_closed](const platform::config::MQ&, const platform::config::MQTT&,
                        const platform::config::RabbitMQ&, platform::mq::LostHandler) {
    return platform::Result<platform::mq::Opened>(
        platform::mq::Opened{nullptr, [mq_closed] { ++*mq_closed; }});
  };

  CheckOptions options;
  options.config_path =
      WriteConfig("log:\n  output: file\n  outputFile: " + dir_.File("logs/velmora.log") + "\n");
  std::filesystem::create_directories(dir_.File("logs"));
  options.deadline = std::chrono::milliseconds(500);
  const auto started = std::chrono::steady_clock::now();
  CheckReport report = RunChecks(options, make);
  const auto took = std::chrono::steady_clock::now() - started;
  gate->Open();

  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(report.exit_code, kCheckFailed);
  EXPECT_TRUE(report.abandoned);
  auto r = ByName(report);
  ASSERT_EQ(r.size(), 7u);  // no project: no token line
  EXPECT_TRUE(r["config"].ok);
  EXPECT_FALSE(r["mongo"].ok);
  EXPECT_EQ(r["mongo"].detail, "auth as ****** refused");
  EXPECT_EQ(*mongo_closed, 1);
  EXPECT_FALSE(r["redis"].ok);
  EXPECT_EQ(r["redis"].detail, "no answer within 500ms");
  EXPECT_FALSE(r["gateway"].ok);
  EXPECT_THAT(r["gateway"].detail, HasSubstr("127.0.0.1:1: "));
  EXPECT_TRUE(r["mq"].ok) << r["mq"].detail;
  EXPECT_EQ(*mq_closed, 1);
  EXPECT_FALSE(r["api"].ok);
  EXPECT_THAT(r["api"].detail, HasSubstr(closed_.address()));
  EXPECT_TRUE(r["log"].ok) << r["log"].detail;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("logs")));
}

// The gateway is given as long as the service gives a connection to it, not the other checks'
// deadline: one 150 ms away each way (more than the whole deadline for one round trip) passes.
TEST_F(RunChecksTest, AFarGatewayIsWaitedForAsTheServiceWaits) {
  devgateway::DevGateway gateway;
  ASSERT_TRUE(gateway.Serve("127.0.0.1:0").ok());
  velmora::testing::DelayRelay relay(
      "127.0.0.1:" + std::to_string(gateway.port()),
      {std::chrono::milliseconds(150), std::chrono::milliseconds(150)});
  ASSERT_NE(relay.port(), 0);
  CheckOptions options;
  options.config_path =
      dir_.Write("velmora.yaml", "zeebe:\n  gatewayAddress: " + relay.address() +
                                     "\n  usePlaintextConnection: true\nlog:\n  output: console\n");
  options.deadline = std::chrono::milliseconds(100);
  Constructors make;
  make.mongo = [](const platform::config::Mongo&) {
    return platform::mongo::NewResult{nullptr, nullptr, platform::Error("not here")};
  };
  make.redis = [](const platform::config::Redis&) {
    return platform::redis::NewResult{nullptr, nullptr, platform::Error("not here")};
  };
  make.mq = [](const platform::config::MQ&, const platform::config::MQTT&,
               const platform::config::RabbitMQ&, platform::mq::LostHandler) {
    return platform::Result<platform::mq::Opened>(platform::mq::Opened{nullptr, [] {}});
  };
  CheckReport report = RunChecks(options, make);
  gateway.Stop();
  auto r = ByName(report);
  ASSERT_TRUE(r.count("gateway"));
  EXPECT_TRUE(r["gateway"].ok) << r["gateway"].detail;
  EXPECT_GE(r["gateway"].took, std::chrono::milliseconds(300));
}

TEST_F(RunChecksTest, LogDirectory) {
  struct Case {
    std::string section;
    bool ok;
    std::string detail;
  };
  const std::string missing = dir_.File("new/sub");
  const std::vector<Case> cases = {
      {"log:\n  output: stderr\n", true, "the log goes to standard error"},
      {"log:\n  output: stdout\n", true, "the log goes to standard output"},
      {"log:\n  output: file\n  outputFile: " + dir_.File("v.log") + "\n", true,
       "log directory " + dir_.path() + " is writable"},
      {"log:\n  output: file\n  outputFile: " + missing + "/v.log\n", true,
       "log directory " + missing + " does not exist yet; start-up makes it in " + dir_.path()},
  };
  Constructors make;
  make.mongo = [](const platform::config::Mongo&) {
    return platform::mongo::NewResult{nullptr, nullptr, platform::Error("not here")};
  };
  make.redis = [](const platform::config::Redis&) {
    return platform::redis::NewResult{nullptr, nullptr, platform::Error("not here")};
  };
  make.mq = [](const platform::config::MQ&, const platform::config::MQTT&,
               const platform::config::RabbitMQ&,
               platform::mq::LostHandler) -> platform::Result<platform::mq::Opened> {
    return platform::Error("not here");
  };
  for (const Case& c : cases) {
    CheckOptions options;
    options.config_path = WriteConfig(c.section);
    CheckReport report = RunChecks(options, make);
    auto r = ByName(report);
    EXPECT_EQ(r["log"].ok, c.ok) << c.section << r["log"].detail;
    EXPECT_EQ(r["log"].detail, c.detail) << c.section;
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the check made the log directory";
}

// Settings that start-up refuses, whether in the file's values or when it makes its objects from
// them (before any connection), end with status 2 and a config line that says why, secrets
// masked; no dependency is tried.
TEST_F(RunChecksTest, SettingsThatStartUpRefusesStopBeforeAnyDependency) {
  const std::string log = dir_.File("v.log");
  struct Case {
    std::string yaml;
    std::string detail;  // a part of the config line
  };
  const std::vector<Case> cases = {
      {"mqtt:\n  port: 70000\n", "'MQTT.Port' must be between 1 and 65535"},
      {"api:\n  hosts:\n    nosuch: h\n", "API.Hosts"},
      {"log:\n  output: file\n  outputFile: " + log + "\n  maxAge: 5\n  rotationCount: 3\n",
       "Log: options MaxAge and RotationCount cannot be both set"},
      {"zeebe:\n  gatewayAddress: 127.0.0.1:1\n  clientId: velmora\n",
       "创建流程引擎客户端错误: OAuth client credentials need both"},
      {"zeebe:\n  gatewayAddress: \"\"\n", "创建流程引擎客户端错误: gateway address is empty"},
      {"zeebe:\n  gatewayAddress: 127.0.0.1:1\n  concurrency: 0\n",
       "'Zeebe.Concurrency' must be between 1 and 256, got 0"},
      {"zeebe:\n  gatewayAddress: 127.0.0.1:1\n  concurrency: 16\n  maxJobsActive: 8\n",
       "'Zeebe.MaxJobsActive' must not be below 'Zeebe.Concurrency' (16), got 8"},
      {"zeebe:\n  gatewayAddress: 127.0.0.1:1\n  caCertificatePath: " + dir_.File("none.pem") +
           "\n",
       "创建流程引擎客户端错误: "},
      {"metrics:\n  addr: \"u:metrics-secret@nowhere\"\nzeebe:\n  gatewayAddress: 127.0.0.1:1\n",
       "metrics.addr: the port of \"u:******@nowhere\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    bool tried = false;
    Constructors make;
    make.mongo = [&](const platform::config::Mongo&) {
      tried = true;
      return platform::mongo::NewResult{};
    };
    CheckOptions options;
    options.config_path = dir_.Write("bad.yaml", c.yaml);
    CheckReport report = RunChecks(options, make);
    EXPECT_EQ(report.exit_code, kCheckUnusable);
    ASSERT_EQ(report.results.size(), 1u);
    EXPECT_EQ(report.results[0].name, "config");
    EXPECT_FALSE(report.results[0].ok);
    EXPECT_THAT(report.results[0].detail, HasSubstr(c.detail));
    EXPECT_THAT(report.results[0].detail, Not(HasSubstr("metrics-secret")));
    EXPECT_FALSE(tried);
  }
}

// The token line: a project without a token, and one whose token has expired, fail naming the
// project (escaped); a project with a token passes.
TEST_F(RunChecksTest, TheProjectsAccessToken) {
  auto redis = std::make_shared<velmora::testing::FakeRedis>();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto token = [](int64_t expires) {
    return platform::json::Dump(platform::api::AuthToken{"Bearer", expires, "t"}.ToJSON());
  };
  redis->SetField("authToken", "good", token(now + 3600));
  redis->SetField("authToken", "stale", token(now - 60));
  Constructors make;
  make.mongo = [](const platform::config::Mongo&) {
    return platform::mongo::NewResult{nullptr, nullptr, platform::Error("not here")};
  };
  make.redis = [redis](const platform::config::Redis&) {
    return platform::redis::NewResult{redis, nullptr, platform::Status::Ok()};
  };
  make.mq = [](const platform::config::MQ&, const platform::config::MQTT&,
               const platform::config::RabbitMQ&,
               platform::mq::LostHandler) -> platform::Result<platform::mq::Opened> {
    return platform::Error("not here");
  };
  struct Case {
    std::string project;
    bool ok;
    std::string line;  // a part of the report's line
  };
  const std::vector<Case> cases = {
      {"good", true, "project good: Bearer access token until "},
      {"none\x1b[31m", false, "project none\\x1b[31m: no access token in the Redis hash authToken"},
      {"stale", false, "project stale: token已过期: 项目[stale]的token(Redis哈希authToken)已于"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    CheckOptions options;
    options.config_path = WriteConfig("");
    options.project = c.project;
    CheckReport report = RunChecks(options, make);
    auto r = ByName(report);
    ASSERT_TRUE(r.count("token"));
    EXPECT_EQ(r["token"].ok, c.ok) << r["token"].detail;
    EXPECT_THAT(FormatCheckLine(r["token"]), HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace velmora::app
