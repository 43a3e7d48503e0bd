// The built service with Redis over TLS: a job end to end on the single TLS server and on the TLS
// cluster, its project's access token and table definitions only there; and start-ups against a
// TLS Redis that cannot be used, which stop with status 1 and one line naming Redis, the address
// and the cause.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/fixture.h"
#include "support/redis_modes.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::RedisMode;

// Two tests run the built service against a TLS Redis. In the first, a platform connection opened
// on that Redis seeds a project, the gateway hands the service one job, and the outcome, the
// stored order, the cached table and the API's requests are checked. The second breaks one Redis
// setting per case and reads the exit status and standard error. The fixture gives each test a new
// scratch directory and gateway, while the project and servers belong to the suite.
const char* kSetStatus = R"({"table": {"id": "t_orders", "name": "orders"},
  "selectType": "记录选择", "selectRecord": [{"id": "o3"}],
  "updateField": [{"id": "status", "updateValue": {"value": "over tls"}}]})";

class RedisTlsTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() { OpenProject("e2eredistls"); }
  static void TearDownTestSuite() { CloseProject(); }

  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_TLS_DIR", tls_dir_);
    dir_ = MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(gateway_.Start(dir_));
  }

  std::string tls_dir_, dir_;
  DevGateway gateway_;
};

TEST_F(RedisTlsTest, JobCompletesWithItsTokenAndTablesInRedisOverTls) {
  const std::vector<RedisMode> modes = {
      {"tls", "", "VELMORA_TEST_REDIS_TLS", true},
      {"tls_cluster", "cluster", "VELMORA_TEST_REDIS_TLS_CLUSTER", true},
  };
  for (const RedisMode& mode : modes) {
    SCOPED_TRACE(mode.name);
    std::string addrs;
    VELMORA_REQUIRE_SERVICE(mode.env, addrs);
    const platform::config::Redis section = velmora::testing::RedisModeConfig(mode, addrs);
    Platform tls;
    ASSERT_TRUE(tls.Open(servers_.mongo, section));
    // Both modes use the same Mongo, so each gets its own project name; records left by one cannot
    // make the other pass.
    const std::string project = project_ + mode.name;
    tls.StoreToken(project);
    tls.SeedTables(project);
    tls.SeedRecords(project);
    // The token lives only in the TLS Redis: the stand-in leaves tokens unchecked, and a write
    // that reaches it shows that the service read the token there.
    DevApi api;
    ASSERT_TRUE(api.Start(MakeScratchDir("redis-tls-api-" + mode.name), servers_.mongo, ""));
    ServiceConfig c = MqttConfig(servers_, gateway_.gateway(), api.address());
    // The service takes the same section that the seeding connection used, so both reach the same
    // Redis.
    c.redis_type = mode.type;
    c.redis = section.Addrs;
    c.redis_tls = section.Tls;
    Service service;
    ASSERT_TRUE(service.Start(dir_, c, "velmora-" + mode.name));

    const int64_t key = gateway_.Submit(Job(json::Decode(kSetStatus).value(), {}, project));
    auto outcome = gateway_.WaitOutcome(key, kWaitCap);
    EXPECT_EQ(outcome.value("event", ""), "complete") << outcome << "\n" << service.err();
    EXPECT_EQ(tls.Orders(project)["o3"]["status"], "over tls");
    // The hash is named after the project and its field is the table's id; the value is JSON.
    auto cached = tls.redis().HGet(platform::Context::Background(), project + "/table", "t_orders");
    ASSERT_TRUE(cached.ok()) << cached.error().message();
    EXPECT_EQ(json::Decode(*cached).value()["name"], "orders");
    // Other methods are not counted: exactly one PATCH shows that the one selected record, o3, was
    // written once and not repeated.
    size_t writes = 0;
    for (const auto& r : api.Requests()) writes += r.value("method", "") == "PATCH" ? 1 : 0;
    EXPECT_EQ(writes, 1u);

    auto status = service.Stop(kWaitCap);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << service.err();
    tls.Drop(project);
  }
}

TEST_F(RedisTlsTest, StartUpWithAnUnusableTlsRedisStopsWithStatusOne) {
  std::string tls_addr, mutual;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_TLS", tls_addr);
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_TLS_MUTUAL", mutual);
  struct Case {
    std::string name;
    std::string addr;
    // Alters the settings from TestTls() for one case; the last case leaves them alone, as there
    // the server's demand makes the difference.
    std::function<void(platform::config::TLS&)> change;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"wrong CA", tls_addr,
       [&](platform::config::TLS& t) { t.CaFile = tls_dir_ + "/other-ca.pem"; },
       "TLS: the server's certificate is not signed by a trusted CA"},
      {"plain at a TLS port", tls_addr, [](platform::config::TLS& t) { t.Enabled = false; },
       "answers TLS only: is redis.tls to be on?"},
      {"no client certificate", mutual, [](platform::config::TLS&) {},
       "TLS: the server requires a client certificate"},
  };
  DevApi api;
  ASSERT_TRUE(api.Start(dir_, servers_.mongo, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = MqttConfig(servers_, gateway_.gateway(), api.address());
    config.redis = {c.addr};
    config.redis_tls = velmora::testing::TestTls();
    config.redis_password = "pw-never-shown";
    // Must follow the assignment of redis_tls, which would overwrite the change.
    c.change(config.redis_tls);
    Service service;
    // The pointer difference is the case's index, giving "refused-0" to "refused-2"; it needs c to
    // be a reference into the vector, not a copy.
    ASSERT_TRUE(service.Start(dir_, config, "refused-" + std::to_string(&c - cases.data())));
    // Wait, not Stop: the service has to end by itself.
    auto status = service.Wait(kWaitCap);
    ASSERT_TRUE(status.has_value()) << "still running; log:\n" << service.err();
    EXPECT_EQ(*status, 1);
    const std::string err = service.err();
    // One line holds the service, the address and the cause.
    std::istringstream lines(err);
    // Without this flag, a log lacking the cause would skip every line and pass unchecked.
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(c.cause) == std::string::npos) continue;
      found = true;
      EXPECT_THAT(line, HasSubstr("Redis客户端Ping错误: redis: " + c.addr));
    }
    EXPECT_TRUE(found) << err;
    EXPECT_THAT(err, Not(HasSubstr("pw-never-shown")));
    // The text means "service exit"; a refused start-up ends without logging it.
    EXPECT_THAT(err, Not(HasSubstr("服务退出")));
  }
  // The gateway served all the cases, so one look at its records after the loop covers every
  // start-up: none got as far as asking for jobs.
  for (const auto& r : gateway_.Records()) EXPECT_NE(r.value("event", ""), "activate") << r;
}

}  // namespace
}  // namespace velmora::e2e
