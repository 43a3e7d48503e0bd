// The built service with MongoDB and the message broker over TLS: FerretDB's, Mosquitto's and
// RabbitMQ's TLS listeners of scripts/services.sh, each with the test CA and a client
// certificate. Jobs complete; a start-up whose TLS fails ends with status 1 and one line that
// names the service, the address and the cause.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "harness/fixture.h"
#include "platform/base/text.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using platform::ReplaceAll;
using ::testing::HasSubstr;
using ::testing::Not;

// The job picks record o3 of table t_orders and sets its status to "over tls". The test on
// completed jobs looks for this same text in the stored record, so the two must change together.
const char* kSetStatus = R"({"table": {"id": "t_orders", "name": "orders"},
  "selectType": "记录选择", "selectRecord": [{"id": "o3"}],
  "updateField": [{"id": "status", "updateValue": {"value": "over tls"}}]})";

class BrokerTlsTest : public ProjectSuite {
 protected:
  // Each early return leaves ready_ false and api_ null. SetUp asserts ready_ before a test body
  // runs, which keeps TlsConfig from dereferencing a null api_.
  static void SetUpTestSuite() {
    if (!OpenProject("e2etls")) return;
    if (!ReadTlsServers(tls_, missing_)) return;
    api_ = std::make_unique<DevApi>();
    ready_ = api_->Start(MakeScratchDir("tls-api"), servers_.mongo, servers_.redis);
  }

  static void TearDownTestSuite() {
    api_.reset();
    CloseProject();
  }

  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(ready_) << "the platform API stand-in did not start";
    // The scratch directory is named after the running test, so the tests of this suite do not
    // share files.
    dir_ = MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(gateway_.Start(dir_));
  }

  // MongoDB over TLS, and MQTT over TLS to the listener that requires a client certificate or
  // RabbitMQ over TLS.
  ServiceConfig TlsConfig(bool rabbit) const {
    ServiceConfig c = MqttConfig(servers_, gateway_.gateway(), api_->address());
    c.mongo = MongoTlsAddr(tls_);
    // These lines go in for both brokers; the failure cases replace them to break the broker's TLS
    // alone.
    c.mq_extra = BrokerTlsLines(tls_);
    if (rabbit) {
      c.mq_type = "rabbit";
      std::tie(c.mq_host, c.mq_port) = SplitAddress(tls_.rabbitmq);
      c.mq_user = servers_.amqp_user;
      c.mq_password = servers_.amqp_password;
      c.mq_vhost = servers_.amqp_vhost;
    } else {
      std::tie(c.mq_host, c.mq_port) = SplitAddress(tls_.mqtt_client);
    }
    return c;
  }

  // GoogleTest builds a new fixture object for each test, so what the suite sets up once has to be
  // static. dir_ and gateway_ are per test, and so the gateway's records hold only the current
  // test's events.
  static TlsServers tls_;
  static std::unique_ptr<DevApi> api_;
  static bool ready_;
  std::string dir_;
  DevGateway gateway_;
};

TlsServers BrokerTlsTest::tls_;
std::unique_ptr<DevApi> BrokerTlsTest::api_;
bool BrokerTlsTest::ready_ = false;

TEST_F(BrokerTlsTest, JobsCompleteWithMongoAndTheBrokerOverTls) {
  for (bool rabbit : {false, true}) {
    SCOPED_TRACE(rabbit ? "RabbitMQ" : "MQTT");
    // An empty definitions cache: the job reads the table's definition from MongoDB, over TLS.
    platform_->SeedTables(project_);
    // Seeding is repeated for each broker: the first pass leaves o3 at "over tls", and on that
    // leftover the second pass could succeed without any write.
    platform_->SeedRecords(project_);
    Service service;
    ASSERT_TRUE(service.Start(dir_, TlsConfig(rabbit), rabbit ? "rabbit" : "mqtt"));
    int64_t key = gateway_.Submit(Job(json::Decode(kSetStatus).value(), {}, project_));
    auto outcome = gateway_.WaitOutcome(key, kWaitCap);
    ASSERT_EQ(outcome.value("event", ""), "complete") << outcome << "\n" << service.err();
    EXPECT_EQ(platform_->Orders(project_)["o3"]["status"], "over tls");
    // The definition must now be in the project's Redis hash. As the cache began empty, its
    // presence shows that the service loaded it while running the job.
    auto cached =
        platform_->redis().HGet(platform::Context::Background(), project_ + "/table", "t_orders");
    ASSERT_TRUE(cached.ok()) << "the definition did not come from MongoDB: "
                             << cached.error().message();
    // An empty status means the service did not end within kWaitCap, which is a different failure
    // from a non-zero exit.
    auto status = service.Stop(kWaitCap);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << service.err();
  }
}

TEST_F(BrokerTlsTest, AStartUpWhoseTlsFailsEndsWithOneLineNamingWhy) {
  struct Case {
    std::string name;
    bool rabbit;
    // Edits a configuration from TlsConfig, the same one the test above runs jobs with, so a case
    // differs from a working set-up only by its own change.
    std::function<void(ServiceConfig&)> change;
    std::vector<std::string> want;  // parts of one line of the log, in order
  };
  // "127.0.0.1:port" of "mongodb://127.0.0.1:port/".
  std::string mongo_host = tls_.mongo.substr(tls_.mongo.find("://") + 3);
  mongo_host = mongo_host.substr(0, mongo_host.find('/'));
  const std::vector<Case> cases = {
      {"MongoDB's certificate from another CA",
       false,
       [&](ServiceConfig& c) {
         // Only the CA file is swapped; the client certificate setting stays. Joining with "&"
         // relies on the address already having a query part. The 2000 ms limit makes the driver
         // give up after two seconds instead of its much longer default.
         c.mongo =
             ReplaceAll(c.mongo, "/ca.pem", "/other-ca.pem") + "&serverSelectionTimeoutMS=2000";
       },
       {"Mongo客户端Ping错误: mongodb://" + mongo_host + ": ", "; " + mongo_host + ": ",
        "TLS: the server's certificate is not signed by a CA of tlsCAFile"}},
      {"MQTT without the client certificate the broker requires",
       false,
       [&](ServiceConfig& c) { c.mq_extra = "  tls: true\n  caFile: " + tls_.dir + "/ca.pem\n"; },
       {"创建MQTT客户端错误: ssl://" + tls_.mqtt_client + ": ",
        "TLS: the server requires a client certificate (mqtt.certFile is not set)"}},
      {"RabbitMQ without TLS at its TLS port",
       true,
       [&](ServiceConfig& c) { c.mq_extra = ""; },
       {"创建AMQP客户端错误: amqp://" + tls_.rabbitmq + "/",
        "TLS: the port speaks TLS, the client does not (set rabbitMQ.tls: true)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = TlsConfig(c.rabbit);
    c.change(config);
    Service service;
    // The name ends in the case's index, "refused0" to "refused2". The subtraction works only
    // because c is a reference into cases, not a copy.
    ASSERT_TRUE(service.Start(dir_, config, "refused" + std::to_string(&c - cases.data())));
    // Wait, not Stop: the process has to end by itself.
    auto status = service.Wait(kWaitCap);
    ASSERT_TRUE(status.has_value()) << "still running; log:\n" << service.err();
    EXPECT_EQ(*status, 1);
    const std::string err = service.err();
    // One line holds every part.
    std::istringstream lines(err);
    bool found = false;
    // A line counts only if it holds all the parts, so found is set again for each line and
    // cleared at the first missing part. Parts spread over two lines do not match.
    for (std::string line; std::getline(lines, line) && !found;) {
      size_t at = 0;
      found = true;
      for (const std::string& part : c.want) {
        // The search starts at the previous part's position, which enforces the order: with one
        // part found at 20, the next must begin at 20 or later.
        at = line.find(part, at);
        if (at == std::string::npos) {
          found = false;
          break;
        }
      }
    }
    EXPECT_TRUE(found) << err;
    EXPECT_THAT(err, Not(HasSubstr("服务退出")));
    EXPECT_THAT(err, Not(HasSubstr("PRIVATE KEY")));
    // Matters most in the RabbitMQ case, where the configuration holds this password and the error
    // line prints the broker's address.
    EXPECT_THAT(err, Not(HasSubstr(servers_.amqp_password)));
  }
  // Checked once after all the cases, since they share one gateway: no failed start-up may have
  // got as far as sending an "activate" event.
  for (const auto& r : gateway_.Records()) EXPECT_NE(r.value("event", ""), "activate") << r;
}

}  // namespace
}  // namespace velmora::e2e
