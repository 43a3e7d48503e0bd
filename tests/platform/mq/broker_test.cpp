// What MQ promises whichever broker stands behind it, against the Mosquitto and the RabbitMQ of
// scripts/services.sh. Every test uses topics, exchanges and queues of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "broker_support.h"
#include "platform/mq/mq.h"
#include "platform/mq/topic.h"
#include "support/ports.h"
#include "support/service_env.h"
#include "support/wait.h"

namespace platform::mq {
namespace {

using namespace std::chrono_literals;
using testing::BrokerTest;
using testing::Recorder;
using testing::UniqueName;
using velmora::testing::kWaitCap;
using velmora::testing::Notification;
using Parts = std::vector<std::string>;

// Runs each case through one subscription: the topics that must not match go out first, then the
// matching ones, then a "last" marker on a topic that matches. Because the marker is sent after
// everything else, its arrival also bounds the wait for wrong deliveries, so their absence can be
// checked without sleeping.
TEST_P(BrokerTest, RoundTripWithWildcards) {
  struct Case {
    Parts pattern;  // "ONE" stands for the broker's one-part wildcard
    std::vector<Parts> delivered;
    std::vector<Parts> skipped;
    bool rabbit_only = false;  // "#" before the end is an AMQP binding pattern only
  };
  const std::string b = UniqueName("rt");
  // "#" also stands for zero parts: the pattern b, "2", "#" takes the bare b, "2" as well as b,
  // "2", "x", "y", "z". It works on whole parts, so "2x" is not covered by "2" followed by "#".
  const Case cases[] = {
      {{b, "1", "ONE", "temp"},
       {{b, "1", "a", "temp"}, {b, "1", "b", "temp"}},
       {{b, "1", "a", "b", "temp"}, {b, "1", "temp"}, {b, "1", "a", "hum"}}},
      {{b, "2", "#"}, {{b, "2"}, {b, "2", "x"}, {b, "2", "x", "y", "z"}}, {{b, "2x"}, {b, "3"}}},
      {{b, "3", "#", "end"},
       {{b, "3", "end"}, {b, "3", "a", "b", "end"}},
       {{b, "3", "a", "end", "x"}},
       true},
      {{b, "4", "exact"}, {{b, "4", "exact"}}, {{b, "4", "exact", "more"}, {b, "4"}}},
  };
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  for (const auto& c : cases) {
    if (c.rabbit_only && !GetParam().rabbit()) continue;
    Parts pattern = c.pattern;
    for (auto& p : pattern) {
      // After this the pattern holds "+" for MQTT and "*" for RabbitMQ, while "#" is written the
      // same for both.
      if (p == "ONE") p = GetParam().one;
    }
    SCOPED_TRACE(Text(pattern));
    Recorder rec;
    ASSERT_TRUE(mq->Consume(ConsumeCtx(), pattern, -1, rec.handler()).ok());
    for (const auto& t : c.skipped) ASSERT_TRUE(mq->Publish(Ctx(), t, "skip " + Text(t)).ok());
    for (const auto& t : c.delivered) {
      ASSERT_TRUE(mq->Publish(Ctx(), t, "deliver " + Text(t)).ok());
    }
    // Both brokers keep the order of one client's messages to one subscriber: once the last one
    // is here, every earlier match has arrived.
    ASSERT_TRUE(mq->Publish(Ctx(), c.delivered.front(), "last").ok());
    // Must come before the checks below: Has looks only at what has been recorded so far and does
    // not wait.
    ASSERT_TRUE(rec.WaitForPayload("last"));
    for (const auto& t : c.delivered) EXPECT_TRUE(rec.Has("deliver " + Text(t))) << Text(t);
    for (const auto& t : c.skipped) EXPECT_FALSE(rec.Has("skip " + Text(t))) << Text(t);
    for (const auto& m : rec.messages()) {
      // The subscription was made with limit -1, so the handler's parts must equal a full split of
      // the topic it was given.
      EXPECT_EQ(m.parts, SplitTopic(m.topic, GetParam().sep, -1));
      if (m.payload != "last") {
        EXPECT_EQ(m.payload, "deliver " + m.topic);
      }
    }
    // The handler holds a pointer to rec, which dies at the end of this iteration, so the
    // subscription has to end first. It is identified by the same pattern that Consume got.
    EXPECT_TRUE(mq->UnSubscription(Ctx(), pattern).ok());
  }
}

TEST_P(BrokerTest, SplitLimitShapesTheParts) {
  // "X" stands for the unique first part of each case's topic X|y|z|w, "|" for the separator.
  struct Case {
    int limit;
    Parts want;
  };
  // The limit caps the number of parts and the last one keeps the unsplit rest: 2 gives X and
  // "y|z|w", 1 gives the whole topic as one part. 0 gives no parts at all, and -1 means no cap.
  const Case cases[] = {
      {2, {"X", "y|z|w"}},    {0, {}}, {-1, {"X", "y", "z", "w"}}, {1, {"X|y|z|w"}},
      {3, {"X", "y", "z|w"}},
  };
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  // The explicit length of 8 keeps the bytes after the NUL; without it the string would end at
  // "bin". The 0xff byte is not valid UTF-8, so the payload must pass through as raw bytes.
  const std::string payload("bin\0ary\xff", 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string x = UniqueName("split");
    Recorder rec;
    ASSERT_TRUE(mq->Consume(ConsumeCtx(), {x, "#"}, c.limit, rec.handler()).ok());
    ASSERT_TRUE(mq->Publish(Ctx(), {x, "y", "z", "w"}, payload).ok());
    ASSERT_TRUE(rec.WaitFor(1));
    testing::Message m = rec.messages().front();
    EXPECT_EQ(m.topic, Text({x, "y", "z", "w"}));
    EXPECT_EQ(m.payload, payload);
    Parts want = c.want;
    for (auto& part : want) {
      // Turns "y|z|w" into "y/z/w" for MQTT and "y.z.w" for RabbitMQ. Searching from the start
      // each time ends only because neither separator contains "|".
      for (auto at = part.find('|'); at != std::string::npos; at = part.find('|')) {
        part.replace(at, 1, GetParam().sep);
      }
    }
    // Swaps just the one-character "X" for the unique name, so "X|y|z|w" keeps its tail. With
    // limit 0 the list is empty and has no first element to touch.
    if (!want.empty()) want[0].replace(0, 1, x);
    EXPECT_EQ(m.parts, want);
    EXPECT_TRUE(mq->UnSubscription(Ctx(), {x, "#"}).ok());
  }
}

TEST_P(BrokerTest, UnSubscriptionStopsDelivery) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("unsub");
  Recorder gone, kept;
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "gone"}, -1, gone.handler()).ok());
  // This second subscription stays active to receive the marker that shows when "after" has had
  // its chance to arrive.
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "kept"}, -1, kept.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "gone"}, "before").ok());
  ASSERT_TRUE(gone.WaitForPayload("before"));

  ASSERT_TRUE(mq->UnSubscription(Ctx(), {b, "gone"}).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "gone"}, "after").ok());
  // Published after "after" by the same client: once it is here, "after" would have been too.
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "kept"}, "last").ok());
  ASSERT_TRUE(kept.WaitForPayload("last"));
  // Compares the whole list, so a duplicate of "before" fails the test just as a late "after"
  // does.
  EXPECT_EQ(gone.payloads(), Parts{"before"});

  // RabbitMQ: nothing is registered under that consumer tag any more.
  if (GetParam().rabbit()) {
    EXPECT_FALSE(mq->UnSubscription(Ctx(), {b, "gone"}).ok());
  }
}

TEST_P(BrokerTest, ConcurrentPublishersShareOneConnection) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("conc");
  Recorder rec;
  // The one-part wildcard lets a single subscription receive the topics of all publishers, which
  // differ in their last part, the thread's number.
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, GetParam().one}, -1, rec.handler()).ok());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are counted and checked after the join, since an ASSERT in here would leave
        // only this lambda and not the test.
        if (!mq->Publish(Ctx(), {b, std::to_string(t)}, std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 4 threads times 25 messages: waits for at least 100. The exact size check per topic below
  // catches duplicates already recorded.
  ASSERT_TRUE(rec.WaitFor(kThreads * kEach));
  // Each publisher's messages arrive in its own order.
  std::map<std::string, std::vector<int>> by_topic;
  for (const auto& m : rec.messages()) by_topic[m.topic].push_back(std::stoi(m.payload));
  ASSERT_EQ(by_topic.size(), static_cast<size_t>(kThreads));
  for (const auto& [topic, seq] : by_topic) {
    // Has to be fatal, because the loop below indexes seq up to kEach - 1.
    ASSERT_EQ(seq.size(), static_cast<size_t>(kEach)) << topic;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seq[i], i) << topic;
  }
}

TEST_P(BrokerTest, UnSubscriptionWaitsForARunningHandler) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("wait");
  Notification entered;
  std::atomic<bool> running{false};
  // The handler works for a while; UnSubscription, called meanwhile, returns only after it.
  Handler slow = [&](const std::string&, std::vector<std::string>, const std::string&) {
    // Set before the notification, so once the test thread wakes, running is true until the 300 ms
    // sleep is over. An UnSubscription that returned early would then find it still true.
    running = true;
    entered.Notify();
    std::this_thread::sleep_for(300ms);
    running = false;
  };
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "slow"}, -1, slow).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "slow"}, "x").ok());
  ASSERT_TRUE(entered.WaitForNotification());
  ASSERT_TRUE(mq->UnSubscription(Ctx(), {b, "slow"}).ok());
  EXPECT_FALSE(running);

  // A handler may end its own subscription without waiting for itself.
  std::promise<Status> self_result;
  Handler once = [&](const std::string&, std::vector<std::string>, const std::string&) {
    // Runs inside the handler for the very subscription it ends. The promise can be set only once,
    // which fits the single message published to this topic.
    self_result.set_value(mq->UnSubscription(Ctx(), {b, "once"}));
  };
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "once"}, -1, once).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "once"}, "x").ok());
  auto result = self_result.get_future();
  // The bounded wait turns a handler stuck waiting for itself into a failed assertion here.
  ASSERT_EQ(result.wait_for(kWaitCap), std::future_status::ready);
  EXPECT_TRUE(result.get().ok());
}

TEST_P(BrokerTest, StartUpFailsOnBadCredentialsOrNoBroker) {
  const bool rabbit = GetParam().rabbit();
  const std::string start_error = rabbit ? "创建AMQP客户端错误: " : "创建MQTT客户端错误: ";
  // MQTT: the user of the broker's password file; RabbitMQ: the test user, whose password holds
  // "@", ":" and "/" on purpose.
  std::string user, password, vhost;
  if (rabbit) {
    user = rabbit_.Username;
    password = rabbit_.Password;
    vhost = rabbit_.VHost;
    // These characters are delimiters in a URI, so the "test user" case also shows that a password
    // containing them still logs in.
    ASSERT_NE(password.find_first_of("@:/"), std::string::npos);
  } else {
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT_USER", user);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT_PASSWORD", password);
  }
  velmora::testing::ClosedPort closed;
  struct Case {
    std::string name;
    std::string user, password, vhost;
    bool closed_port;
    bool want_ok;
    bool rabbit_only = false;
  };
  // Each failing case changes one thing from the working first row, so the failure can be put down
  // to that one setting.
  const Case cases[] = {
      {"test user", user, password, vhost, false, true},
      {"wrong password", user, password + "x", vhost, false, false},
      {"unknown user", "nobody-" + user, password, vhost, false, false},
      {"unknown vhost", user, password, UniqueName("no-vhost"), false, false, true},
      {"nothing listening", user, password, vhost, true, false},
  };
  for (const auto& c : cases) {
    if (c.rabbit_only && !rabbit) continue;
    SCOPED_TRACE(c.name);
    // Works on copies, so one case's user or port does not carry over into the next. Both
    // configurations are filled in, and Type() decides which one is used.
    config::MQTT mqtt = mqtt_;
    config::RabbitMQ rabbit_cfg = rabbit_;
    mqtt.Username = rabbit_cfg.Username = c.user;
    mqtt.Password = rabbit_cfg.Password = c.password;
    rabbit_cfg.VHost = c.vhost;
    if (c.closed_port) mqtt.Port = rabbit_cfg.Port = closed.port();
    auto opened = NewMQ(Type(), mqtt, rabbit_cfg);
    ASSERT_EQ(opened.ok(), c.want_ok) << (opened.ok() ? "" : opened.error().message());
    if (opened.ok()) {
      Recorder rec;
      const std::string t = UniqueName("auth");
      EXPECT_TRUE(opened->mq->Consume(ConsumeCtx(), {t}, -1, rec.handler()).ok());
      EXPECT_TRUE(opened->mq->Publish(Ctx(), {t}, "hello").ok());
      EXPECT_TRUE(rec.WaitForPayload("hello"));
      // This connection is not stored in opened_, so TearDown would not close it. Closing it here
      // also comes before rec, which the handler points to, goes out of scope.
      opened->cleanup();
      continue;
    }
    const std::string& msg = opened.error().message();
    // rfind with position 0 can match only at the start, so this checks for the prefix; the next
    // check requires some text after it.
    EXPECT_EQ(msg.rfind(start_error, 0), 0u) << msg;
    EXPECT_GT(msg.size(), start_error.size()) << "the cause is missing";
    EXPECT_EQ(msg.find(c.password), std::string::npos) << msg;
  }
}

TEST_P(BrokerTest, CleanUpStopsEveryThread) {
  // Taken before Open, so it is the baseline without the threads that the connection and its
  // consumers add.
  const int before = testing::ThreadCount();
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("clean");
  Recorder first, second;
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "1"}, -1, first.handler()).ok());
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "2"}, -1, second.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "1"}, "x").ok());
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_GT(testing::ThreadCount(), before);

  opened_.cleanup();
  opened_.cleanup();  // a second call does nothing
  // Polls until the count is back at the baseline or the wait runs out, and returns the last count
  // for the comparison.
  EXPECT_LE(testing::WaitForThreadCount(before), before);
  // The instance outlives its clean-up, but its calls fail instead of reaching the broker.
  EXPECT_FALSE(mq->Publish(Ctx(), {b, "1"}, "y").ok());
  EXPECT_FALSE(mq->Consume(ConsumeCtx(), {b, "1"}, -1, first.handler()).ok());
  EXPECT_FALSE(mq->UnSubscription(Ctx(), {b, "1"}).ok());
}

// Runs every test above once per broker. The broker's name becomes the test's suffix, as in
// CleanUpStopsEveryThread/mqtt, so it may contain only letters, digits and underscores and must be
// unique.
INSTANTIATE_TEST_SUITE_P(Brokers, BrokerTest, ::testing::Values(testing::kMqtt, testing::kRabbit),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform::mq
