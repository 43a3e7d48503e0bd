// MQTT only: losing the broker ends the process. Runs a Mosquitto of the test's own, from the
// binary of scripts/services.sh.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "broker_support.h"
#include "platform/mq/mq.h"
#include "support/server_process.h"
#include "support/service_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace platform::mq {
namespace {

// Runs in the death-test child: starts a broker of its own, connects, stops the broker and
// waits for the client to notice. Returning (status 0) or other statuses mean failure.
void ConnectThenLoseBroker(const std::string& mosquitto) {
  velmora::testing::TempDir dir("velmora-mq-lost");
  velmora::testing::ServerProcess broker;
  const bool started = broker.Start([&](int port) {
    const std::string conf = dir.File("mosquitto-" + std::to_string(port) + ".conf");
    const passwd* pw = ::getpwuid(::geteuid());
    std::ofstream(conf) << "user " << (pw ? pw->pw_name : "root") << "\n"
                        << "listener " << port << " 127.0.0.1\n"
                        << "allow_anonymous true\npersistence false\nlog_dest none\n";
    return std::vector<std::string>{mosquitto, "-c", conf};
  });
  if (!started) {
    std::fprintf(stderr, "the broker did not start\n");
    std::_Exit(2);
  }
  // The broker has read its configuration; the process may end without running destructors.
  std::filesystem::remove_all(dir.path());
  config::MQ type;
  type.MQType = "mqtt";
  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.port();
  auto opened = NewMQ(type, cfg, config::RabbitMQ{});
  if (!opened.ok()) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().message().c_str());
    std::_Exit(3);
  }
  broker.Stop(SIGTERM);
  // The keep-alive is 60 s, but a closed socket is noticed at once: the process ends long before
  // this wait does.
  std::this_thread::sleep_for(velmora::testing::kWaitCap);
}

TEST(MqttTest, LosingTheBrokerEndsTheProcess) {
  std::string mosquitto;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MOSQUITTO_BIN", mosquitto);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ConnectThenLoseBroker(mosquitto), ::testing::ExitedWithCode(1), "MQTT Lost错误: ");
}

}  // namespace
}  // namespace platform::mq
