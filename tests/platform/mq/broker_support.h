#pragma once
// Helpers shared by the broker tests: the suite's fixture over both brokers, addresses, unique
// names, a thread-safe message recorder.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/mq/mq.h"
#include "platform/mq/topic.h"
#include "support/service_env.h"
#include "support/wait.h"

namespace platform::mq::testing {

using namespace std::chrono_literals;

// "host:port" from the services' environment.
inline std::pair<std::string, int> SplitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  return {address.substr(0, colon), std::stoi(address.substr(colon + 1))};
}

// A name no other test or run uses.
inline std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Threads of this process right now.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits until the process has at most `want` threads; returns the last count seen.
inline int WaitForThreadCount(int want) {
  int n = ThreadCount();
  velmora::testing::WaitUntil([&] { return (n = ThreadCount()) <= want; });
  return n;
}

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Records what a handler receives; Wait... block until enough arrived.
class Recorder {
 public:
  Handler handler() {
    return [this](const std::string& topic, std::vector<std::string> parts,
                  const std::string& payload) {
      // Notified under the lock: a waiter that sees the message may destroy the recorder.
      std::lock_guard lock(mu_);
      messages_.push_back({topic, std::move(parts), payload});
      cv_.notify_all();
    };
  }

  // True when at least n messages arrived within the timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = velmora::testing::kWaitCap) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

  // True when a message with this payload arrived within the timeout.
  bool WaitForPayload(const std::string& payload,
                      std::chrono::milliseconds timeout = velmora::testing::kWaitCap) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return HasLocked(payload); });
  }

  bool Has(const std::string& payload) {
    std::lock_guard lock(mu_);
    return HasLocked(payload);
  }

  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) out.push_back(m.payload);
    return out;
  }

 private:
  bool HasLocked(const std::string& payload) const {
    for (const auto& m : messages_) {
      if (m.payload == payload) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// One of the two brokers the suite runs against, with its topic syntax.
struct Broker {
  std::string name;  // "mqtt" or "rabbit", also the MQType
  std::string sep;   // between the parts of a topic
  std::string one;   // the wildcard for exactly one part
  bool rabbit() const { return name == "rabbit"; }
};
inline void PrintTo(const Broker& b, std::ostream* os) { *os << b.name; }
inline const Broker kMqtt{"mqtt", "/", "+"};
inline const Broker kRabbit{"rabbit", ".", "*"};

// Connects to the broker of the parameter, as scripts/services.sh started it. The contexts carry
// an exchange and a queue of the test's own: RabbitMQ needs them and MQTT ignores them.
class BrokerTest : public ::testing::TestWithParam<Broker> {
 protected:
  void SetUp() override {
    std::string address;
    if (GetParam().rabbit()) {
      VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP", address);
      VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP_USER", rabbit_.Username);
      VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP_PASSWORD", rabbit_.Password);
      VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP_VHOST", rabbit_.VHost);
      std::tie(rabbit_.Host, rabbit_.Port) = SplitAddress(address);
    } else {
      VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT", address);
      std::tie(mqtt_.Host, mqtt_.Port) = SplitAddress(address);
    }
    exchange_ = UniqueName("velmora-ex");
  }

  void TearDown() override {
    if (opened_.cleanup) opened_.cleanup();
  }

  config::MQ Type() const {
    config::MQ mq;
    mq.MQType = GetParam().name;
    return mq;
  }

  // Connects (MQTT anonymously, RabbitMQ as the test user); the connection is closed after the
  // test. nullptr on failure.
  MQ* Open() {
    auto opened = NewMQ(Type(), mqtt_, rabbit_);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return nullptr;
    opened_ = std::move(opened.value());
    return opened_.mq.get();
  }

  // For Publish and UnSubscription.
  Context Ctx() const { return WithExchange(Context::Background(), exchange_); }
  // For Consume: a queue of its own each time.
  Context ConsumeCtx() const { return WithQueue(Ctx(), UniqueName("q")); }
  // The topic's text on the wire.
  std::string Text(const std::vector<std::string>& parts) const {
    return JoinTopic(parts, GetParam().sep);
  }

  config::MQTT mqtt_;
  config::RabbitMQ rabbit_;
  std::string exchange_;
  Opened opened_;
};

}  // namespace platform::mq::testing
