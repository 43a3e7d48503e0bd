// The RabbitMQ side against the RabbitMQ of scripts/services.sh. Every test uses exchanges and
// queues of its own.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Runs the "rabbit" side of NewMQ against a live broker. Exchange and queue names travel in the
// Context: Ctx() carries the test's exchange, which is enough to publish or unsubscribe, and
// Ctx(queue) adds the queue that Consume needs. Consume has to come before Publish, because an
// exchange must exist to be published to and drops messages that no queue is bound for. As with
// MQTT, tests end on a marker message to prove that others did not arrive, and QueueExists looks
// at the broker over a connection of its own.
constexpr std::string_view kStartError = "创建AMQP客户端错误: ";

config::MQ RabbitType() {
  config::MQ mq;
  mq.MQType = "rabbit";
  return mq;
}

// Holds the login, one connection and one exchange name per test. The name is new for each test,
// so bindings left by one cannot pick up another's messages.
class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string address;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP", address);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP_USER", cfg_.Username);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP_PASSWORD", cfg_.Password);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_AMQP_VHOST", cfg_.VHost);
    auto [host, port] = testing::SplitAddress(address);
    cfg_.Host = host;
    cfg_.Port = port;
    exchange_ = UniqueName("velmora-ex");
  }

  void TearDown() override {
    if (opened_.cleanup) opened_.cleanup();
  }

  // Connects as the test user; the connection is closed after the test. nullptr on failure.
  MQ* Open() {
    auto opened = NewMQ(RabbitType(), config::MQTT{}, cfg_);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return nullptr;
    opened_ = std::move(opened.value());
    return opened_.mq.get();
  }

  // Built anew on each call from exchange_, so handlers can call it too while the fixture is
  // alive.
  Context Ctx() const { return WithExchange(Context::Background(), exchange_); }
  Context Ctx(const std::string& queue) const { return WithQueue(Ctx(), queue); }

  // Asks the broker directly (a passive declaration) whether the queue exists.
  bool QueueExists(const std::string& queue) {
    // Uses a separate connection, because the broker answers a passive declaration of a missing
    // queue by closing the channel. The connection under test is left undisturbed.
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    // The login is tried only if the socket opened. The two zeros ask for no channel limit and no
    // heartbeat, which a connection this short does not need.
    bool logged_in =
        amqp_socket_open(socket, cfg_.Host.c_str(), static_cast<int>(cfg_.Port)) ==
            AMQP_STATUS_OK &&
        amqp_login(conn, cfg_.VHost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                   cfg_.Username.c_str(), cfg_.Password.c_str())
                .reply_type == AMQP_RESPONSE_NORMAL;
    // Only recorded, not asserted, so the connection is still destroyed. The function then returns
    // false, which does not mean that the queue is absent.
    EXPECT_TRUE(logged_in) << "could not ask the broker";
    bool exists = false;
    if (logged_in) {
      // Channel 0 is reserved for the connection itself, so the first usable one is 1.
      amqp_channel_open(conn, 1);
      // With the passive flag the broker creates nothing and only answers whether a queue of this
      // name is there.
      amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), /*passive=*/1, 0, 0, 0,
                         amqp_empty_table);
      // For a missing queue the reply is a server exception instead of a normal one, and that
      // gives false.
      exists = amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    // Also frees the socket, which belongs to the connection state, whether or not the login
    // worked.
    amqp_destroy_connection(conn);
    return exists;
  }

  config::RabbitMQ cfg_;
  std::string exchange_;
  Opened opened_;
};

TEST_F(RabbitTest, RoundTripWithWildcards) {
  struct Case {
    Parts pattern;
    std::vector<Parts> delivered;
    std::vector<Parts> skipped;
  };
  const std::string b = UniqueName("rt");
  // "*" stands for exactly one word and "#" for none or more, also in the middle: "3.#.end"
  // matches both "3.end" and "3.a.b.end", but not "3.a.end.x", whose last word is another.
  const Case cases[] = {
      {{b, "1", "*", "temp"},
       {{b, "1", "a", "temp"}, {b, "1", "b", "temp"}},
       {{b, "1", "a", "b", "temp"}, {b, "1", "temp"}, {b, "1", "a", "hum"}}},
      {{b, "2", "#"}, {{b, "2"}, {b, "2", "x"}, {b, "2", "x", "y", "z"}}, {{b, "2x"}, {b, "3"}}},
      {{b, "3", "#", "end"},
       {{b, "3", "end"}, {b, "3", "a", "b", "end"}},
       {{b, "3", "a", "end", "x"}}},
      {{b, "4", "exact"}, {{b, "4", "exact"}}, {{b, "4", "exact", "more"}, {b, "4"}}},
  };
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  for (const auto& c : cases) {
    std::string pattern = JoinTopic(c.pattern, ".");
    SCOPED_TRACE(pattern);
    Recorder rec;
    // Each case has a queue of its own, so the recorder cannot see leftovers of an earlier case.
    ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-rt")), c.pattern, -1, rec.handler()).ok());
    for (const auto& t : c.skipped) {
      ASSERT_TRUE(mq->Publish(Ctx(), t, "skip " + JoinTopic(t, ".")).ok());
    }
    for (const auto& t : c.delivered) {
      ASSERT_TRUE(mq->Publish(Ctx(), t, "deliver " + JoinTopic(t, ".")).ok());
    }
    // Each Publish has finished at the broker before the next starts, and one queue keeps
    // their order: once the last one is here, every earlier match has arrived.
    ASSERT_TRUE(mq->Publish(Ctx(), c.delivered.front(), "last").ok());
    ASSERT_TRUE(rec.WaitForPayload("last"));
    for (const auto& t : c.delivered) {
      EXPECT_TRUE(rec.Has("deliver " + JoinTopic(t, "."))) << JoinTopic(t, ".");
    }
    for (const auto& t : c.skipped) {
      EXPECT_FALSE(rec.Has("skip " + JoinTopic(t, "."))) << JoinTopic(t, ".");
    }
    for (const auto& m : rec.messages()) {
      EXPECT_EQ(m.parts, SplitTopic(m.topic, ".", -1));
      if (m.payload != "last") {
        // The payload repeats the routing key, so this ties each delivery to the key it was
        // published with.
        EXPECT_EQ(m.payload, "deliver " + m.topic);
      }
    }
    // No queue is in the context: the consumer is found by its pattern. It must be gone before
    // `rec` is destroyed.
    EXPECT_TRUE(mq->UnSubscription(Ctx(), c.pattern).ok());
  }
}

TEST_F(RabbitTest, SplitLimitShapesTheParts) {
  // "X" stands for the unique first word of each case's routing key X.y.z.w.
  struct Case {
    int limit;
    Parts want;
  };
  // Limit 3 allows two cuts, so "X.y.z.w" gives "X", "y" and an unsplit "z.w". Limit 0 gives no
  // parts, though the topic itself still arrives whole.
  const Case cases[] = {
      {2, {"X", "y.z.w"}},
      {0, {}},
      {-1, {"X", "y", "z", "w"}},
      {3, {"X", "y", "z.w"}},
  };
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  // Eight bytes counted out by hand, because the zero byte in the middle would otherwise end the
  // string.
  const std::string payload("bin\0ary\xff", 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string x = UniqueName("split");
    Recorder rec;
    ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-split")), {x, "#"}, c.limit, rec.handler()).ok());
    ASSERT_TRUE(mq->Publish(Ctx(), {x, "y", "z", "w"}, payload).ok());
    ASSERT_TRUE(rec.WaitFor(1));
    testing::Message m = rec.messages().front();
    EXPECT_EQ(m.topic, x + ".y.z.w");
    EXPECT_EQ(m.payload, payload);
    Parts want = c.want;
    // With limit 0 the expected list is empty and has no first element, hence the check.
    if (!want.empty()) want[0].replace(0, 1, x);
    EXPECT_EQ(m.parts, want);
    EXPECT_TRUE(mq->UnSubscription(Ctx(), {x, "#"}).ok());
  }
}

TEST_F(RabbitTest, UnSubscriptionStopsDelivery) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("unsub");
  Recorder gone, kept;
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-gone")), {b, "gone"}, -1, gone.handler()).ok());
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-kept")), {b, "kept"}, -1, kept.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "gone"}, "before").ok());
  ASSERT_TRUE(gone.WaitForPayload("before"));

  ASSERT_TRUE(mq->UnSubscription(Ctx(), {b, "gone"}).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "gone"}, "after").ok());
  // Marks the end: "after" was dealt with by the broker before this message was sent, so its
  // absence can be judged once this one is received.
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "kept"}, "last").ok());
  ASSERT_TRUE(kept.WaitForPayload("last"));
  // Compares the whole list, so a second copy of "before" would fail the test as well.
  EXPECT_EQ(gone.payloads(), Parts{"before"});

  // Nothing is registered under that tag any more.
  EXPECT_FALSE(mq->UnSubscription(Ctx(), {b, "gone"}).ok());
}

TEST_F(RabbitTest, SameTagTwiceMakesTwoConsumers) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("twice");
  const std::string queue = UniqueName("q-twice");
  Recorder first, second;
  ASSERT_TRUE(mq->Consume(Ctx(queue), {b, "k"}, -1, first.handler()).ok());
  // The same queue and the same pattern again. It must add a consumer next to the first one,
  // neither replacing it nor being turned down.
  ASSERT_TRUE(mq->Consume(Ctx(queue), {b, "k"}, -1, second.handler()).ok());
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(mq->Publish(Ctx(), {b, "k"}, std::to_string(i)).ok());
  }
  // The queue hands its messages to both consumers in turn.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // How the ten messages are shared out is not known beforehand, so no single recorder can be
  // waited on; the sum is polled until it reaches 10 or the deadline passes.
  while (first.messages().size() + second.messages().size() < kMessages &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(first.messages().size() + second.messages().size(), size_t{kMessages});
  // Both counts must be above zero. The sum alone would also be right if one consumer had received
  // everything.
  EXPECT_GT(first.messages().size(), 0u);
  EXPECT_GT(second.messages().size(), 0u);

  // One UnSubscription ends both, and the auto-delete queue goes with its last consumer.
  ASSERT_TRUE(mq->UnSubscription(Ctx(), {b, "k"}).ok());
  // With both consumers gone, a new one on another key is needed to tell when "after" has been
  // processed.
  Recorder other;
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-other")), {b, "other"}, -1, other.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "k"}, "after").ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "other"}, "last").ok());
  ASSERT_TRUE(other.WaitForPayload("last"));
  EXPECT_FALSE(first.Has("after"));
  EXPECT_FALSE(second.Has("after"));
  // Checks the broker's own view: the queue may only be gone if both consumers were really
  // cancelled there, not just forgotten on this side.
  EXPECT_FALSE(QueueExists(queue));
}

TEST_F(RabbitTest, MissingContextValuesFailAndSendNothing) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("ctx");
  Recorder rec;
  // Listens to everything below the test's prefix, so a message from a call that should have
  // failed would show up here.
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-ctx")), {b, "#"}, -1, rec.handler()).ok());

  const Context bg = Context::Background();
  // One name shared by all the failing Consume cases, so a single look at the end shows whether
  // any of them created it.
  const std::string queue = UniqueName("q-never");
  struct Case {
    std::string name;
    bool publish;  // else Consume
    Context ctx;
    std::string want;
  };
  // A value of the wrong type, here the number 7, counts as missing. With neither value present
  // Consume reports the queue, so the queue is looked up before the exchange.
  const Case cases[] = {
      {"publish without exchange", true, bg, "context exchange not found"},
      {"publish with a queue only", true, WithQueue(bg, queue), "context exchange not found"},
      {"publish with a number", true, bg.WithValue("exchange", 7), "context exchange not found"},
      {"consume without anything", false, bg, "context queue not found"},
      {"consume without queue", false, Ctx(), "context queue not found"},
      {"consume without exchange", false, WithQueue(bg, queue), "context exchange not found"},
      {"consume with a number", false, WithQueue(bg, queue).WithValue("exchange", 7),
       "context exchange not found"},
  };
  for (const auto& c : cases) {
    // The case name serves as the second word of the routing key, so a publish that got through
    // would match the "#" subscription.
    Status s = c.publish ? mq->Publish(c.ctx, {b, c.name}, "must not arrive")
                         : mq->Consume(c.ctx, {b, "#"}, -1, rec.handler());
    EXPECT_EQ(s.message(), c.want) << c.name;
  }
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "x"}, "last").ok());
  ASSERT_TRUE(rec.WaitForPayload("last"));
  // Exact equality: the marker is the only message that may have arrived.
  EXPECT_EQ(rec.payloads(), Parts{"last"});
  EXPECT_FALSE(QueueExists(queue)) << "a failed Consume declared its queue";
}

TEST_F(RabbitTest, PublishToAMissingExchangeFails) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  // Nothing has consumed from this exchange, so it was never declared. Publish must wait for the
  // broker's verdict to report this; a send without an answer would look successful.
  Status s =
      mq->Publish(WithExchange(Context::Background(), UniqueName("no-such-exchange")), {"a"}, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("NOT_FOUND"), std::string::npos) << s.message();
  // The connection is still fine.
  const std::string b = UniqueName("after-404");
  Recorder rec;
  // In AMQP such an error closes the channel it happened on, so a full round trip afterwards shows
  // that later calls are not stuck with a dead channel.
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-404")), {b}, -1, rec.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b}, "ok").ok());
  EXPECT_TRUE(rec.WaitForPayload("ok"));
}

TEST_F(RabbitTest, OneConsumerHandlesItsMessagesInOrderOneAtATime) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("order");
  std::mutex mu;
  std::vector<int> seen;
  // `running` counts the handlers active at this moment and `most` keeps the highest value it ever
  // had.
  std::atomic<int> running{0}, most{0};
  Handler slow = [&](const std::string&, std::vector<std::string>, const std::string& payload) {
    int now = ++running;
    int prev = most.load();
    // Raises `most` to `now` unless it is already as high. If another thread gets in first, the
    // exchange reloads `prev`: with `now` 2 and `prev` reloaded as 3, the loop ends and the 3
    // stays.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // Makes each call last long enough for a second one to overlap with it, if deliveries were
    // handled in parallel.
    std::this_thread::sleep_for(5ms);
    {
      std::lock_guard lock(mu);
      seen.push_back(std::stoi(payload));
    }
    --running;
  };
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-order")), {b}, -1, slow).ok());
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(mq->Publish(Ctx(), {b}, std::to_string(i)).ok());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Checked under the lock, which is released before the sleep; holding it while sleeping
      // would keep the handler from adding its number.
      if (seen.size() >= kMessages || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), size_t{kMessages});
  // The payloads are the loop counters, so position i must hold i. The size was asserted first,
  // which also covers the case where the deadline ran out.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen[i], i);
  // A value of 1 means that no two calls overlapped over the whole run.
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RabbitTest, HandlerMayUseTheConnection) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("relay");
  Recorder out;
  // Set up before the relay, so the relayed message already has a queue to go to.
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-out")), {b, "out"}, -1, out.handler()).ok());
  std::atomic<int> relay_errors{0};
  Handler relay = [&](const std::string&, std::vector<std::string>, const std::string& payload) {
    // Publish waits for the broker while the handler is still running. If the handler blocked the
    // thread that reads the connection, the answer could never be read and this would not return.
    // Errors are counted, as an ASSERT here would leave only the handler.
    if (!mq->Publish(Ctx(), {b, "out"}, "relayed " + payload).ok()) ++relay_errors;
  };
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-in")), {b, "in"}, -1, relay).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "in"}, "1").ok());
  EXPECT_TRUE(out.WaitForPayload("relayed 1"));
  EXPECT_EQ(relay_errors, 0);
}

TEST_F(RabbitTest, UnSubscriptionWaitsForARunningHandler) {
  MQ* mqp = Open();
  ASSERT_NE(mqp, nullptr);
  MQ& mq = *mqp;
  const std::string b = UniqueName("wait");
  std::atomic<bool> running{false}, entered{false};
  Handler slow = [&](const std::string&, std::vector<std::string>, const std::string&) {
    running = true;
    entered = true;
    std::this_thread::sleep_for(300ms);
    running = false;
  };
  ASSERT_TRUE(mq.Consume(Ctx(UniqueName("q-wait")), {b, "slow"}, -1, slow).ok());
  ASSERT_TRUE(mq.Publish(Ctx(), {b, "slow"}, "x").ok());
  // Polls for up to 5 seconds until the handler is inside its 300 ms sleep, so that the next call
  // meets it while it is running.
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  ASSERT_TRUE(mq.UnSubscription(Ctx(), {b, "slow"}).ok());
  // Still true here would mean that UnSubscription returned in the middle of the handler, when a
  // caller might already be destroying what the handler uses.
  EXPECT_FALSE(running);

  // A handler may end its own subscription without waiting for itself.
  std::promise<Status> self_result;
  Handler once = [&](const std::string&, std::vector<std::string>, const std::string&) {
    // Called from the very handler it has to end, so waiting for running handlers must leave this
    // one out. The promise carries the result back to the test's thread.
    self_result.set_value(mq.UnSubscription(Ctx(), {b, "once"}));
  };
  ASSERT_TRUE(mq.Consume(Ctx(UniqueName("q-wait")), {b, "once"}, -1, once).ok());
  ASSERT_TRUE(mq.Publish(Ctx(), {b, "once"}, "x").ok());
  auto result = self_result.get_future();
  // Without a time limit, a handler waiting for itself would hang the whole test run.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get().ok());
}

TEST_F(RabbitTest, StartUpFailsOnBadCredentialsOrNoBroker) {
  // The test user's password holds "@", ":" and "/" on purpose.
  ASSERT_NE(cfg_.Password.find_first_of("@:/"), std::string::npos);
  struct Case {
    std::string name;
    std::string user, password, vhost;
    bool closed_port;
    bool want_ok;
  };
  // Each failing case changes one value of the working set, so the first case shows that the
  // others fail because of that value. The unknown vhost is a unique name, so it cannot happen to
  // exist.
  const Case cases[] = {
      {"test user", cfg_.Username, cfg_.Password, cfg_.VHost, false, true},
      {"wrong password", cfg_.Username, cfg_.Password + "x", cfg_.VHost, false, false},
      {"unknown user", "nobody-" + cfg_.Username, cfg_.Password, cfg_.VHost, false, false},
      {"unknown vhost", cfg_.Username, cfg_.Password, UniqueName("no-vhost"), false, false},
      {"nothing listening", cfg_.Username, cfg_.Password, cfg_.VHost, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RabbitMQ cfg = cfg_;
    cfg.Username = c.user;
    cfg.Password = c.password;
    cfg.VHost = c.vhost;
    if (c.closed_port) cfg.Port = 1;
    auto start = std::chrono::steady_clock::now();
    auto opened = NewMQ(RabbitType(), config::MQTT{}, cfg);
    // Bounded by the dial and handshake timeouts, not hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Asserted, because the lines below read either the value or the error, and only one of the
    // two is present.
    ASSERT_EQ(opened.ok(), c.want_ok) << (opened.ok() ? "" : opened.error().message());
    if (opened.ok()) {
      // Closed by hand: this connection never goes into opened_, so TearDown does not know about
      // it.
      opened->cleanup();
      continue;
    }
    const std::string& msg = opened.error().message();
    EXPECT_EQ(msg.rfind(kStartError, 0), 0u) << msg;
    EXPECT_GT(msg.size(), kStartError.size()) << "the cause is missing";
    // Needs no check for an empty password, since the assertion at the top proved that it holds at
    // least one character.
    EXPECT_EQ(msg.find(c.password), std::string::npos) << msg;
  }
}

TEST_F(RabbitTest, CleanUpStopsEveryThread) {
  // Counted before Open, so threads of the connection and of its consumers all come on top of it.
  const int before = testing::ThreadCount();
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("clean");
  Recorder first, second;
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-clean")), {b, "1"}, -1, first.handler()).ok());
  // A second consumer, so that clean-up has more than one to stop.
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-clean")), {b, "2"}, -1, second.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "1"}, "x").ok());
  ASSERT_TRUE(first.WaitFor(1));
  // Proves that there are extra threads to get rid of; otherwise the check after the clean-up
  // would say nothing.
  EXPECT_GT(testing::ThreadCount(), before);

  opened_.cleanup();
  opened_.cleanup();  // a second call does nothing
  // Allows 2 seconds instead of the helper's usual 15, so a clean-up that leaves its threads to
  // run out slowly fails.
  EXPECT_LE(testing::WaitForThreadCount(before, 2s), before);
  // The instance outlives its clean-up, but its calls fail instead of reaching the broker.
  EXPECT_FALSE(mq->Publish(Ctx(), {b, "1"}, "y").ok());
  // The plain name "q" is harmless here, because the call must fail before a queue is declared.
  EXPECT_FALSE(mq->Consume(Ctx("q"), {b, "1"}, -1, first.handler()).ok());
  EXPECT_FALSE(mq->UnSubscription(Ctx(), {b, "1"}).ok());
}

// The broker drops a connection that misses its heartbeats (10 s each; here it noticed after
// about 30 s): one left alone for longer must still work, which it does only if the connection is
// served while nobody calls it.
TEST_F(RabbitTest, IdleConnectionStaysOpen) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  // Longer than the roughly 30 seconds after which the broker gave up on a silent client. No
  // consumer exists yet, so nothing but the bare connection could be keeping itself alive.
  std::this_thread::sleep_for(35s);
  const std::string b = UniqueName("idle");
  Recorder rec;
  // Consuming, publishing and receiving all have to work, so a connection that was dropped during
  // the pause would show at one of these steps.
  ASSERT_TRUE(mq->Consume(Ctx(UniqueName("q-idle")), {b}, -1, rec.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b}, "still here").ok());
  EXPECT_TRUE(rec.WaitForPayload("still here"));
}

}  // namespace
}  // namespace platform::mq
