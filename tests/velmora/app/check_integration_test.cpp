// `velmora check` as an operator runs it: the built binary against the real servers and the
// gateway and platform API stand-ins. Everything reachable: every line passes and the status is
// 0. Then one dependency at a time pointed at a loopback port that refuses connections (the
// shared servers keep running): the status is 1, that dependency's line fails and names it, and
// every other line still passes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/fixture.h"
#include "platform/base/text.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/redis_modes.h"

namespace velmora::e2e {
namespace {

using platform::ReplaceAll;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ClosedPort;

struct Outcome {
  int exit_code = -1;
  std::string out, err;
  // Check name → its line.
  std::map<std::string, std::string> lines;
};

class CheckTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() {
    if (!OpenProject("check")) return;
    api_ = std::make_unique<DevApi>();
    gateway_ = std::make_unique<DevGateway>();
    ready_ = api_->Start(MakeScratchDir("check-api"), servers_.mongo, servers_.redis) &&
             gateway_->Start(MakeScratchDir("check-gateway"));
  }
  static void TearDownTestSuite() {
    api_.reset();
    gateway_.reset();
    CloseProject();
  }
  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(ready_) << "the stand-ins did not start";
  }

  // The configuration of the test stack, logging into files of the scratch directory.
  ServiceConfig Config() const {
    ServiceConfig c = MqttConfig(servers_, gateway_->gateway(), api_->address());
    c.log_output = "file";
    c.log_file = dir_.File("logs/velmora.log");
    std::filesystem::create_directories(dir_.File("logs"));
    return c;
  }

  Outcome Check(const ServiceConfig& config, std::vector<std::string> args = {}) {
    const std::string conf = dir_.Write("velmora.yaml", RenderConfig(config));
    args.insert(args.begin(), {VELMORA_BIN, "check", "-c", conf});
    velmora::testing::Child child = velmora::testing::Spawn(dir_, dir_.path(), args);
    Outcome o;
    o.exit_code = velmora::testing::ExitCode(child.Wait());
    o.out = child.Out();
    o.err = child.Err();
    static const std::regex line(R"(^(ok|FAIL) +(\S+) +\d+m?s  .*$)");
    std::istringstream in(o.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) o.lines[m[2]] = l;
    }
    return o;
  }

  static std::unique_ptr<DevApi> api_;
  static std::unique_ptr<DevGateway> gateway_;
  static bool ready_;
  velmora::testing::TempDir dir_{"velmora-check"};
};

std::unique_ptr<DevApi> CheckTest::api_;
std::unique_ptr<DevGateway> CheckTest::gateway_;
bool CheckTest::ready_ = false;

const std::vector<std::string> kChecks = {"config", "mongo", "redis", "gateway",
                                          "mq",     "api",   "token", "log"};

// Every check but `failed` passed; `failed` (when given) failed with a line holding each of
// `reasons`.
void ExpectLines(const Outcome& o, const std::string& failed,
                 const std::vector<std::string>& reasons) {
  for (const std::string& name : kChecks) {
    auto it = o.lines.find(name);
    ASSERT_NE(it, o.lines.end()) << "no line for " << name << " in:\n" << o.out << o.err;
    if (name == failed) {
      EXPECT_THAT(it->second, ::testing::StartsWith("FAIL")) << o.out;
      for (const std::string& r : reasons) EXPECT_THAT(it->second, HasSubstr(r)) << o.out;
    } else {
      EXPECT_THAT(it->second, ::testing::StartsWith("ok")) << o.out << o.err;
    }
  }
}

TEST_F(CheckTest, EveryDependencyReachablePasses) {
  Outcome o = Check(Config(), {"--project", project_});
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  ExpectLines(o, "", {});
  EXPECT_THAT(o.lines["gateway"], HasSubstr("1 partitions"));
  EXPECT_THAT(o.lines["gateway"], HasSubstr("partition 1 leader healthy"));
  EXPECT_THAT(o.lines["token"], HasSubstr("project " + project_));
  EXPECT_THAT(o.out, HasSubstr("all 8 checks passed"));
  // The probe file is gone; nothing else was written into the log directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("logs")));
}

TEST_F(CheckTest, OneDependencyUnreachableFailsItsLine) {
  ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  struct Case {
    std::string failed;  // the check that must fail
    std::function<void(ServiceConfig&)> change;
    std::vector<std::string> reasons;  // parts of its line
  };
  const std::vector<Case> cases = {
      {"mongo",
       [&](ServiceConfig& c) { c.mongo = "mongodb://127.0.0.1:" + port + "/"; },
       {"Mongo客户端Ping错误", port}},
      {"redis", [&](ServiceConfig& c) { c.redis = {closed.address()}; }, {"Redis", port}},
      {"gateway",
       [&](ServiceConfig& c) { c.gateway = closed.address(); },
       {port, "code = Unavailable"}},
      {"mq", [&](ServiceConfig& c) { c.mq_port = closed.port(); }, {"创建MQTT客户端错误"}},
      {"api", [&](ServiceConfig& c) { c.api = closed.address(); }, {port, "refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    ServiceConfig config = Config();
    c.change(config);
    // Without a project the token (read from Redis) is not looked up: the Redis case fails one
    // line only.
    Outcome o = Check(config);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    std::vector<std::string> names = kChecks;
    names.erase(std::find(names.begin(), names.end(), "token"));
    for (const std::string& name : names) {
      ASSERT_TRUE(o.lines.count(name)) << "no line for " << name << " in:\n" << o.out << o.err;
      const bool ok = o.lines[name].starts_with("ok");
      EXPECT_EQ(ok, name != c.failed) << o.lines[name];
    }
    for (const std::string& r : c.reasons) EXPECT_THAT(o.lines[c.failed], HasSubstr(r));
    EXPECT_THAT(o.out, HasSubstr("1 of 7 checks failed: " + c.failed));
  }
}

TEST_F(CheckTest, ClusterAndRabbitModesPass) {
  std::vector<std::string> nodes;
  std::stringstream list(servers_.redis_cluster);
  for (std::string node; std::getline(list, node, ',');) {
    if (!node.empty()) nodes.push_back(node);
  }
  ASSERT_FALSE(nodes.empty());
  struct Case {
    std::string name;
    std::function<void(ServiceConfig&)> change;
    std::string line;  // the check whose line shows the mode
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"cluster",
       [&](ServiceConfig& c) {
         c.redis_type = "cluster";
         c.redis = {nodes.front()};
       },
       "redis", "masters answered PING"},
      {"rabbit",
       [&](ServiceConfig& c) {
         c.mq_type = "rabbit";
         std::tie(c.mq_host, c.mq_port) = SplitAddress(servers_.amqp);
         c.mq_user = servers_.amqp_user;
         c.mq_password = servers_.amqp_password;
         c.mq_vhost = servers_.amqp_vhost;
       },
       "mq", "RabbitMQ amqp://" + servers_.amqp_user + ":******@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = Config();
    c.change(config);
    Outcome o = Check(config);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(o.lines[c.line], HasSubstr(c.seen)) << o.out;
  }
}

// The Redis line says whether TLS is on and which certificate was verified, single and cluster;
// a certificate that cannot be verified fails the line with the cause.
TEST_F(CheckTest, RedisLineShowsTlsAndTheVerifiedCertificate) {
  std::string tls, tls_cluster;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_TLS", tls);
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_TLS_CLUSTER", tls_cluster);
  const std::string verified = "; TLS, verified CN=localhost (issuer CN=velmora test CA)";
  struct Case {
    std::string name;
    std::function<void(ServiceConfig&)> change;
    bool ok;
    std::vector<std::string> seen;  // parts of the redis line
  };
  const std::vector<Case> cases = {
      {"plain", [](ServiceConfig&) {}, true, {"answered PING; TLS off"}},
      {"single over TLS",
       [&](ServiceConfig& c) {
         c.redis = {tls};
         c.redis_tls = velmora::testing::TestTls();
       },
       true,
       {tls + " answered PING" + verified}},
      {"cluster over TLS",
       [&](ServiceConfig& c) {
         c.redis_type = "cluster";
         c.redis = velmora::testing::SplitAddresses(tls_cluster);
         c.redis_tls = velmora::testing::TestTls();
       },
       true,
       {"cluster: 3 masters answered PING", verified}},
      {"a CA that signed nothing here",
       [&](ServiceConfig& c) {
         c.redis = {tls};
         c.redis_tls = velmora::testing::TestTls();
         c.redis_tls.CaFile = velmora::testing::TlsFile("other-ca.pem");
       },
       false,
       {"Redis客户端Ping错误: redis: " + tls + ": TLS: ", "not signed by a trusted CA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = Config();
    c.change(config);
    Outcome o = Check(config);
    EXPECT_EQ(o.exit_code, c.ok ? 0 : 1) << o.out << o.err;
    ASSERT_TRUE(o.lines.count("redis")) << o.out << o.err;
    EXPECT_THAT(o.lines["redis"], ::testing::StartsWith(c.ok ? "ok" : "FAIL"));
    for (const std::string& part : c.seen) EXPECT_THAT(o.lines["redis"], HasSubstr(part));
  }
}

// MongoDB and the broker over TLS: the lines say TLS is on and which certificate was verified
// with which roots; a broker whose certificate the roots do not vouch for fails its line with the
// cause.
TEST_F(CheckTest, TlsLinesNameTheCertificateVerified) {
  TlsServers tls;
  std::string missing;
  if (!ReadTlsServers(tls, missing)) {
    std::string unused;
    VELMORA_REQUIRE_SERVICE(missing.c_str(), unused);
  }
  const std::string certificate =
      "TLS on, server certificate CN=localhost (DNS:localhost, IP:127.0.0.1), issued by "
      "CN=velmora test CA, valid until ";
  struct Case {
    std::string name;
    std::function<void(ServiceConfig&)> change;
    std::map<std::string, std::vector<std::string>> lines;  // check → parts of its line
    int exit_code;
  };
  auto rabbit = [&](ServiceConfig& c) {
    c.mq_type = "rabbit";
    std::tie(c.mq_host, c.mq_port) = SplitAddress(tls.rabbitmq);
    c.mq_user = servers_.amqp_user;
    c.mq_password = servers_.amqp_password;
    c.mq_vhost = servers_.amqp_vhost;
    c.mq_extra = BrokerTlsLines(tls);
  };
  const std::vector<Case> cases = {
      {"plain",
       [](ServiceConfig&) {},
       {{"mongo", {"answered ping; TLS off"}}, {"mq", {"connected and closed; TLS off"}}},
       0},
      {"MongoDB and MQTT over TLS",
       [&](ServiceConfig& c) {
         c.mongo = MongoTlsAddr(tls);
         std::tie(c.mq_host, c.mq_port) = SplitAddress(tls.mqtt_client);
         c.mq_extra = BrokerTlsLines(tls);
       },
       {{"mongo", {"answered ping; " + certificate, " verified with tlsCAFile " + tls.dir}},
        {"mq",
         {"MQTT ssl://" + tls.mqtt_client + " connected and closed; " + certificate,
          " verified with mqtt.caFile " + tls.dir + "/ca.pem"}}},
       0},
      {"RabbitMQ over TLS",
       rabbit,
       {{"mq",
         {"RabbitMQ amqps://" + servers_.amqp_user + ":******@" + tls.rabbitmq, certificate,
          " verified with rabbitMQ.caFile " + tls.dir + "/ca.pem"}}},
       0},
      {"RabbitMQ with roots that do not vouch for its certificate",
       [&](ServiceConfig& c) {
         rabbit(c);
         c.mq_extra = ReplaceAll(c.mq_extra, "/ca.pem", "/other-ca.pem");
       },
       {{"mq",
         {"FAIL", "创建AMQP客户端错误: dial tls " + tls.rabbitmq,
          "TLS: the server's certificate is not signed by a CA of rabbitMQ.caFile"}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = Config();
    c.change(config);
    Outcome o = Check(config);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
    for (const auto& [check, parts] : c.lines) {
      for (const std::string& part : parts) EXPECT_THAT(o.lines[check], HasSubstr(part)) << o.out;
    }
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(CheckTest, ProjectWithoutTokenFails) {
  Outcome o = Check(Config(), {"--project", "no-such-project"});
  EXPECT_EQ(o.exit_code, 1);
  ExpectLines(o, "token", {"no-such-project", "no access token"});
}

TEST_F(CheckTest, LogDirectoryThatCannotBeWrittenFails) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // makes the directory, returns the log file's path
    bool needs_non_root;                // root writes into any directory whatever its mode
  };
  const std::vector<Case> cases = {
      {"a file where the directory should be",
       [&] { return dir_.Write("plain", "") + "/velmora.log"; }, false},
      {"a directory without write permission",
       [&] {
         std::filesystem::create_directories(dir_.File("readonly"));
         ::chmod(dir_.File("readonly").c_str(), 0500);
         return dir_.File("readonly/velmora.log");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;
    ServiceConfig config = Config();
    config.log_file = c.make();
    Outcome o = Check(config, {"--project", project_});
    EXPECT_EQ(o.exit_code, 1);
    const std::string dir = std::filesystem::path(config.log_file).parent_path();
    ExpectLines(o, "log", {"not writable", dir});
  }
  ::chmod(dir_.File("readonly").c_str(), 0700);
}

// A password written into a host's address (the broker's, here) is masked in every line, and the
// failure it causes still names the host.
TEST_F(CheckTest, CredentialsInAHostAreMasked) {
  ServiceConfig config = Config();
  const std::string password = "h0st-Pa55";
  ClosedPort closed;
  config.mq_host = "someone:" + password + "@127.0.0.1";
  config.mq_port = closed.port();
  Outcome o = Check(config);
  EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
  EXPECT_THAT(o.out + o.err, Not(HasSubstr(password)));
  EXPECT_THAT(o.lines["mq"], HasSubstr("FAIL"));
}

TEST_F(CheckTest, SecretsNeverShown) {
  // A password in the connection string and one for MQTT that the broker refuses: both appear
  // in what the check reports only as the mask.
  ServiceConfig config = Config();
  const std::string password = "s3cret-Pa55";
  ClosedPort closed;
  config.mongo = "mongodb://someone:" + password + "@" + closed.address() + "/?authSource=admin";
  config.mq_password = password + "-mqtt";
  Outcome o = Check(config);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.out + o.err, Not(HasSubstr(password)));
  EXPECT_THAT(o.lines["mongo"], HasSubstr("FAIL"));
}

TEST_F(CheckTest, ConfigurationStartUpRefusesEndsWithStatus2) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string log = dir_.File("logs/velmora.log");
  const std::vector<Case> cases = {
      {"mqtt:\n  port: 70000\n", "'MQTT.Port' must be between 1 and 65535"},
      {"api:\n  hosts:\n    nosuch: h\n", "API.Hosts"},
      {"", "Fatal error config file"},
      {"log:\n  output: file\n  outputFile: " + log + "\n  maxAge: 60\n  rotationCount: 3\n",
       "Log: options MaxAge and RotationCount cannot be both set"},
      {"zeebe:\n  gatewayAddress: 127.0.0.1:1\n  clientSecret: zeebe-secret\n",
       "创建流程引擎客户端错误: OAuth client credentials need both"},
      {"metrics:\n  addr: nowhere\nzeebe:\n  gatewayAddress: 127.0.0.1:1\n",
       "metrics.addr: \"nowhere\" is not host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string conf = dir_.Write("bad.yaml", c.text);
    auto child = velmora::testing::Spawn(dir_, dir_.path(), {VELMORA_BIN, "check", "-c", conf});
    EXPECT_EQ(velmora::testing::ExitCode(child.Wait()), 2);
    EXPECT_THAT(child.Out(), HasSubstr("FAIL  config"));
    EXPECT_THAT(child.Out(), HasSubstr(c.reason));
    EXPECT_THAT(child.Out(), Not(HasSubstr("mongo")));
  }
}

}  // namespace
}  // namespace velmora::e2e
