// The MQTT side against the Mosquitto of scripts/services.sh (and, for the lost-connection
// test, a Mosquitto of the test's own).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "broker_support.h"
#include "platform/mq/mq.h"
#include "platform/mq/topic.h"
#include "support/service_env.h"

namespace platform::mq {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::UniqueName;
using Parts = std::vector<std::string>;

// Runs the "mqtt" side of NewMQ against a live broker: filters, topic splitting, unsubscribing,
// parallel publishing, failed start-up, clean-up and a lost broker. A typical test calls Open,
// subscribes the handler of a Recorder, publishes, and waits for a final marker message; once that
// has arrived, the absence of an earlier message can be checked without sleeping. Handlers run
// outside the test's thread, so what they share with it is atomic, a promise or a Recorder. The
// broker is shared, so topics start with a UniqueName.
constexpr std::string_view kStartError = "创建MQTT客户端错误: ";

config::MQ MqttType() {
  config::MQ mq;
  mq.MQType = "mqtt";
  return mq;
}

// Holds the broker address and the one connection a test opens through Open. Username and password
// stay at their defaults here; the credentials test fills them in on a copy of cfg_.
class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string address;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT", address);
    auto [host, port] = testing::SplitAddress(address);
    cfg_.Host = host;
    cfg_.Port = port;
  }

  void TearDown() override {
    // `cleanup` is empty when a test never called Open or the connection failed, and calling it
    // then would throw.
    if (opened_.cleanup) opened_.cleanup();
  }

  // Connects anonymously; the connection is closed after the test. nullptr on failure.
  MQ* Open() {
    auto opened = NewMQ(MqttType(), cfg_, config::RabbitMQ{});
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return nullptr;
    // The fixture keeps ownership and the caller gets a borrowed pointer, valid until opened_ is
    // replaced or destroyed. A second Open would overwrite the first connection without cleaning
    // it up, so a test calls it once.
    opened_ = std::move(opened.value());
    return opened_.mq.get();
  }

  Context ctx_ = Context::Background();
  config::MQTT cfg_;
  Opened opened_;
};

TEST_F(MqttTest, RoundTripWithWildcards) {
  struct Case {
    Parts filter;
    std::vector<Parts> delivered;
    std::vector<Parts> skipped;
  };
  const std::string b = UniqueName("mqtt-rt");
  // "+" stands for exactly one level, so neither "1/a/b/temp" nor "1/temp" matches the first
  // filter. "#" also matches the level above it, which is why the bare "2" is delivered, while
  // "2x" is a different level and is not.
  const Case cases[] = {
      {{b, "1", "+", "temp"},
       {{b, "1", "a", "temp"}, {b, "1", "b", "temp"}},
       {{b, "1", "a", "b", "temp"}, {b, "1", "temp"}, {b, "1", "a", "hum"}}},
      {{b, "2", "#"}, {{b, "2"}, {b, "2", "x"}, {b, "2", "x", "y", "z"}}, {{b, "2x"}, {b, "3"}}},
      {{b, "3", "exact"}, {{b, "3", "exact"}}, {{b, "3", "exact", "more"}, {b, "3"}}},
  };
  MQ* mqp = Open();
  ASSERT_NE(mqp, nullptr);
  MQ& mq = *mqp;
  for (const auto& c : cases) {
    SCOPED_TRACE(JoinTopic(c.filter, "/"));
    Recorder rec;
    ASSERT_TRUE(mq.Consume(ctx_, c.filter, -1, rec.handler()).ok());
    // The messages that must not arrive go out first, so the marker sent at the end comes after
    // them as well.
    for (const auto& t : c.skipped) {
      ASSERT_TRUE(mq.Publish(ctx_, t, "skip " + JoinTopic(t, "/")).ok());
    }
    for (const auto& t : c.delivered) {
      ASSERT_TRUE(mq.Publish(ctx_, t, "deliver " + JoinTopic(t, "/")).ok());
    }
    // The broker keeps the order of one client's messages: once the last one is here, every
    // earlier one that was going to arrive has arrived.
    ASSERT_TRUE(mq.Publish(ctx_, c.delivered.front(), "last").ok());
    ASSERT_TRUE(rec.WaitForPayload("last"));
    for (const auto& t : c.delivered) {
      std::string topic = JoinTopic(t, "/");
      EXPECT_TRUE(rec.Has("deliver " + topic)) << topic;
    }
    for (const auto& t : c.skipped) {
      EXPECT_FALSE(rec.Has("skip " + JoinTopic(t, "/"))) << JoinTopic(t, "/");
    }
    for (const auto& m : rec.messages()) {
      // With limit -1 the handler must get the same parts as a full split of the topic it was
      // called with.
      EXPECT_EQ(m.parts, SplitTopic(m.topic, "/", -1));
      if (m.payload != "last") {
        // The payload names the topic it was published to, so this catches a message handed over
        // under the wrong topic.
        EXPECT_EQ(m.payload, "deliver " + m.topic);
      }
    }
    // Has to happen before `rec` goes out of scope, because the handler holds a pointer to it.
    EXPECT_TRUE(mq.UnSubscription(ctx_, c.filter).ok());
  }
}

TEST_F(MqttTest, SplitLimitShapesTheParts) {
  // "X" stands for the unique first level of each case's topic X/y/z/w.
  struct Case {
    int limit;
    Parts want;
  };
  // The limit is the largest number of parts, and the last part keeps what is left unsplit. For
  // X/y/z/w, 2 cuts at the first slash only, 1 cuts nowhere, -1 cuts everywhere and 0 gives no
  // parts at all.
  const Case cases[] = {
      {2, {"X", "y/z/w"}},
      {0, {}},
      {-1, {"X", "y", "z", "w"}},
      {1, {"X/y/z/w"}},
  };
  MQ* mqp = Open();
  ASSERT_NE(mqp, nullptr);
  MQ& mq = *mqp;
  // The length is given because the text holds a zero byte: built from the pointer alone, the
  // string would end after "bin". The zero and the 0xff byte show that payloads pass through as
  // raw bytes.
  const std::string payload("bin\0ary\xff", 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string x = UniqueName("mqtt-split");
    Recorder rec;
    ASSERT_TRUE(mq.Consume(ctx_, {x, "#"}, c.limit, rec.handler()).ok());
    ASSERT_TRUE(mq.Publish(ctx_, {x, "y", "z", "w"}, payload).ok());
    ASSERT_TRUE(rec.WaitFor(1));
    testing::Message m = rec.messages().front();
    EXPECT_EQ(m.topic, x + "/y/z/w");
    EXPECT_EQ(m.payload, payload);
    Parts want = c.want;
    // Replaces just the one letter "X", so with limit 1 the expected "X/y/z/w" becomes the unique
    // name followed by "/y/z/w". With limit 0 there is no first element to touch.
    if (!want.empty()) want[0].replace(0, 1, x);
    EXPECT_EQ(m.parts, want);
    EXPECT_TRUE(mq.UnSubscription(ctx_, {x, "#"}).ok());
  }
}

TEST_F(MqttTest, UnSubscriptionStopsDelivery) {
  MQ* mqp = Open();
  ASSERT_NE(mqp, nullptr);
  MQ& mq = *mqp;
  const std::string b = UniqueName("mqtt-unsub");
  // Two recorders, since silence on `gone` proves nothing by itself; `kept` shows when the later
  // messages have gone through.
  Recorder gone, kept;
  ASSERT_TRUE(mq.Consume(ctx_, {b, "gone"}, -1, gone.handler()).ok());
  ASSERT_TRUE(mq.Consume(ctx_, {b, "kept"}, -1, kept.handler()).ok());
  ASSERT_TRUE(mq.Publish(ctx_, {b, "gone"}, "before").ok());
  ASSERT_TRUE(gone.WaitForPayload("before"));

  ASSERT_TRUE(mq.UnSubscription(ctx_, {b, "gone"}).ok());
  ASSERT_TRUE(mq.Publish(ctx_, {b, "gone"}, "after").ok());
  // Sent after "after" by the same client, so when it reaches `kept`, a wrongly delivered "after"
  // would already be in `gone`.
  ASSERT_TRUE(mq.Publish(ctx_, {b, "kept"}, "last").ok());
  ASSERT_TRUE(kept.WaitForPayload("last"));
  EXPECT_EQ(gone.payloads(), Parts{"before"});
}

TEST_F(MqttTest, ConcurrentPublishersShareOneClient) {
  MQ* mqp = Open();
  ASSERT_NE(mqp, nullptr);
  MQ& mq = *mqp;
  const std::string b = UniqueName("mqtt-conc");
  Recorder rec;
  ASSERT_TRUE(mq.Consume(ctx_, {b, "+"}, -1, rec.handler()).ok());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied, because the loop changes it while the thread is starting. The other variables
    // are taken by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Counted here and checked after the join: a failed ASSERT in a worker would end only the
        // worker's function, not the test.
        if (!mq.Publish(ctx_, {b, std::to_string(t)}, std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(rec.WaitFor(kThreads * kEach));
  // Each publisher's messages arrive in its own order.
  std::map<std::string, std::vector<int>> by_topic;
  // Each publisher has a topic of its own and sends its loop counter, so grouping by topic gives
  // back one sequence per thread.
  for (const auto& m : rec.messages()) by_topic[m.topic].push_back(std::stoi(m.payload));
  ASSERT_EQ(by_topic.size(), static_cast<size_t>(kThreads));
  for (const auto& [topic, seq] : by_topic) {
    ASSERT_EQ(seq.size(), static_cast<size_t>(kEach)) << topic;
    // Seeing exactly 0 to 24 in order rules out lost, repeated and reordered messages together.
    // The size is asserted first so that the index stays in range.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seq[i], i) << topic;
  }
}

TEST_F(MqttTest, UnSubscriptionWaitsForARunningHandler) {
  MQ* mqp = Open();
  ASSERT_NE(mqp, nullptr);
  MQ& mq = *mqp;
  const std::string b = UniqueName("wait");
  // `entered` stays true once set, while `running` drops again at the end of the handler. The
  // first tells that the handler has begun, the second whether it is still busy.
  std::atomic<bool> running{false}, entered{false};
  Handler slow = [&](const std::string&, std::vector<std::string>, const std::string&) {
    running = true;
    entered = true;
    std::this_thread::sleep_for(300ms);
    running = false;
  };
  ASSERT_TRUE(mq.Consume(ctx_, {b, "slow"}, -1, slow).ok());
  ASSERT_TRUE(mq.Publish(ctx_, {b, "slow"}, "x").ok());
  // Waits up to 5 seconds (500 times 10 ms) for the handler to start; unsubscribing earlier could
  // stop the message before it is handled.
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  ASSERT_TRUE(mq.UnSubscription(ctx_, {b, "slow"}).ok());
  // The handler sleeps for 300 ms, so an UnSubscription that returned without waiting would find
  // `running` still true.
  EXPECT_FALSE(running);

  // A handler may end its own subscription without waiting for itself.
  std::promise<Status> self_result;
  Handler once = [&](const std::string&, std::vector<std::string>, const std::string&) {
    // If UnSubscription waited for this handler here, it would wait for itself for ever. A promise
    // can be set only once, so exactly one message is sent to this topic.
    self_result.set_value(mq.UnSubscription(ctx_, {b, "once"}));
  };
  ASSERT_TRUE(mq.Consume(ctx_, {b, "once"}, -1, once).ok());
  ASSERT_TRUE(mq.Publish(ctx_, {b, "once"}, "x").ok());
  auto result = self_result.get_future();
  // The time limit turns such a deadlock into a failed test instead of a hanging one.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get().ok());
}

TEST_F(MqttTest, StartUpFailsOnBadCredentialsOrNoBroker) {
  std::string user, password;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT_USER", user);
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT_PASSWORD", password);
  struct Case {
    std::string name;
    std::string user, password;
    bool closed_port;
    bool want_ok;
  };
  const Case cases[] = {
      {"password-file user", user, password, false, true},
      {"wrong password", user, password + "x", false, false},
      {"unknown user", "nobody-" + user, password, false, false},
      {"nothing listening", "", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::MQTT cfg = cfg_;
    cfg.Username = c.user;
    cfg.Password = c.password;
    // Port 1 stands for a port where nobody listens, so the connection is refused.
    if (c.closed_port) cfg.Port = 1;
    auto start = std::chrono::steady_clock::now();
    auto opened = NewMQ(MqttType(), cfg, config::RabbitMQ{});
    auto took = std::chrono::steady_clock::now() - start;
    // Bounded by the 20 s connect timeout, not hanging.
    EXPECT_LT(took, 25s);
    ASSERT_EQ(opened.ok(), c.want_ok) << (opened.ok() ? "" : opened.error().message());
    if (opened.ok()) {
      // A full round trip shows that the login can also subscribe and publish, not merely connect.
      Recorder rec;
      const std::string t = UniqueName("mqtt-auth");
      EXPECT_TRUE(opened->mq->Consume(ctx_, {t}, -1, rec.handler()).ok());
      EXPECT_TRUE(opened->mq->Publish(ctx_, {t}, "hello").ok());
      EXPECT_TRUE(rec.WaitForPayload("hello"));
      // This connection is not in opened_, so TearDown will not close it. It is closed while `rec`
      // still exists, as the handler points to it.
      opened->cleanup();
      continue;
    }
    const std::string& msg = opened.error().message();
    EXPECT_EQ(msg.rfind(kStartError, 0), 0u) << msg;
    EXPECT_GT(msg.size(), kStartError.size()) << "the cause is missing";
    // Searching for an empty text always finds it at position 0, so the case without a password
    // has to be left out.
    if (!c.password.empty()) {
      EXPECT_EQ(msg.find(c.password), std::string::npos) << msg;
    }
  }
}

TEST_F(MqttTest, CleanUpStopsEveryThread) {
  // Taken before connecting, so that each thread the client starts counts as extra.
  const int before = testing::ThreadCount();
  {
    MQ* mqp = Open();
    ASSERT_NE(mqp, nullptr);
    MQ& mq = *mqp;
    const std::string t = UniqueName("mqtt-clean");
    Recorder rec;
    ASSERT_TRUE(mq.Consume(ctx_, {t}, -1, rec.handler()).ok());
    ASSERT_TRUE(mq.Publish(ctx_, {t}, "x").ok());
    ASSERT_TRUE(rec.WaitFor(1));
    // Without this, the comparison at the end would also pass for a client that never started a
    // thread.
    EXPECT_GT(testing::ThreadCount(), before);
    opened_.cleanup();
    opened_.cleanup();  // a second call does nothing
    // The instance outlives its clean-up, but its calls fail instead of reaching a broker.
    EXPECT_FALSE(mq.Publish(ctx_, {t}, "y").ok());
    EXPECT_FALSE(mq.Consume(ctx_, {t}, -1, rec.handler()).ok());
    EXPECT_FALSE(mq.UnSubscription(ctx_, {t}).ok());
  }
  // An ending thread may stay listed for a moment, so the count is polled until it falls back or
  // the helper's 15 seconds are over.
  EXPECT_LE(testing::WaitForThreadCount(before), before);
  // Destroys the instance here and leaves `cleanup` empty, so TearDown has nothing more to do.
  opened_ = {};
}

// A free loopback port (bound once, then released).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0, which asks the system to choose a free one; getsockname then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tells whether something accepts connections on the loopback port. Each call uses a new socket,
// so it can be repeated while a server is starting.
bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs in the death-test child: starts a broker of its own, connects, stops the broker and
// waits for the client to notice. Returning (status 0) or other statuses mean failure.
void ConnectThenLoseBroker(const std::string& mosquitto) {
  int port = FreePort();
  auto dir = std::filesystem::temp_directory_path() / UniqueName("velmora-mq-lost");
  std::filesystem::create_directories(dir);
  auto conf = dir / "mosquitto.conf";
  {
    // The inner block closes and flushes the file before the fork, so the broker reads a complete
    // configuration.
    std::ofstream out(conf);
    const passwd* pw = ::getpwuid(::geteuid());
    // Mosquitto started as root switches to another user; naming the current one keeps it as it
    // is.
    out << "user " << (pw ? pw->pw_name : "root") << "\n"
        << "listener " << port
        << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n";
  }
  pid_t broker = ::fork();
  if (broker == 0) {
    ::execl(mosquitto.c_str(), mosquitto.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Gives the broker up to 10 seconds (200 times 50 ms) to listen. If it never does, NewMQ fails
  // below and the child ends with status 3.
  for (int i = 0; i < 200 && !PortOpen(port); ++i) std::this_thread::sleep_for(50ms);
  // By now the broker has read its configuration, and persistence is off, so the directory is no
  // longer needed.
  std::filesystem::remove_all(dir);

  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  auto opened = NewMQ(MqttType(), cfg, config::RabbitMQ{});
  if (!opened.ok()) {
    ::kill(broker, SIGKILL);
    std::fprintf(stderr, "connect failed: %s\n", opened.error().message().c_str());
    // A status other than the expected 1, so a failed start cannot pass for a lost connection.
    std::_Exit(3);
  }
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  // The keep-alive is 60 s, but a closed socket is noticed at once.
  std::this_thread::sleep_for(30s);
}

TEST_F(MqttTest, LosingTheBrokerEndsTheProcess) {
  std::string mosquitto;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MOSQUITTO_BIN", mosquitto);
  // Runs the child as a fresh start of the test program instead of a bare fork, which would carry
  // over the state of a process that may have had several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must end itself with status 1 and write the message to stderr. Returning from the
  // function or status 3 fails the test.
  EXPECT_EXIT(ConnectThenLoseBroker(mosquitto), ::testing::ExitedWithCode(1), "MQTT Lost错误: ");
}

}  // namespace
}  // namespace platform::mq
