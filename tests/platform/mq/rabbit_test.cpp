// RabbitMQ only: consumers, queues and exchanges as the context names them, and a connection
// kept alive by its heartbeats. Runs against the RabbitMQ of scripts/services.sh.

#include "platform/mq/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "broker_support.h"
#include "platform/mq/mq.h"
#include "support/wait.h"

namespace platform::mq {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::UniqueName;
using velmora::testing::kWaitCap;
using velmora::testing::WaitUntil;
using Parts = std::vector<std::string>;

// A fixture name of its own, so that the instantiation at the end of the file can run these tests
// with the RabbitMQ parameter alone.
class RabbitTest : public testing::BrokerTest {};

// A connection of the test's own, outside the client under test. Closed by the destructor.
class RawConnection {
 public:
  // Logs in as the test user, proposing `heartbeat` seconds.
  RawConnection(const config::RabbitMQ& cfg, int heartbeat) {
    // The connection state owns the socket made from it, so the destructor frees both by
    // destroying conn_ and the socket needs no member of its own.
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    // The login is tried only once the TCP connect has succeeded, and ok_ is true only when both
    // have. A failure does not throw, so callers check ok() before they use the connection.
    ok_ =
        amqp_socket_open(socket, cfg.Host.c_str(), static_cast<int>(cfg.Port)) == AMQP_STATUS_OK &&
        amqp_login(conn_, cfg.VHost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat,
                   AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str())
                .reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~RawConnection() {
    // The closing exchange needs a peer that answers, so it is skipped when the login failed or
    // the broker has already hung up. The state is freed in either case.
    if (ok_ && !dropped_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // Whether the queue exists, asked with a passive declaration.
  bool QueueExists(const std::string& queue) {
    // Channel 1 is opened here and stays open, so one object serves for one call: AMQP treats
    // opening an open channel again as a connection error.
    amqp_channel_open(conn_, 1);
    // A passive declaration creates nothing, so asking cannot change the answer. For a missing
    // queue the broker answers with a channel exception instead of a normal reply.
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), /*passive=*/1, 0, 0, 0,
                       amqp_empty_table);
    // Anything but a normal reply counts as "no such queue", a broken connection included.
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  // Reads nothing through the library (so it sends no heartbeats) and returns once the broker
  // has closed the connection; false if that did not happen within `cap`.
  bool WaitUntilDropped(std::chrono::milliseconds cap) {
    // Working on the descriptor itself goes round the library, which would otherwise get the
    // chance to send heartbeats whenever it is called.
    const int fd = amqp_get_sockfd(conn_);
    const auto until = std::chrono::steady_clock::now() + cap;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Waiting at most 100 ms at a time lets the loop look at the deadline again about ten times
      // a second. A timeout (0) and a poll error (-1) both just go round again.
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the broker's heartbeats, then the end
      // 0 is an orderly close and a negative result an error such as a reset; both count as
      // dropped. The assignment also yields the return value true, and it keeps the destructor
      // from closing a dead connection.
      if (n <= 0) return dropped_ = true;
    }
    return false;
  }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
  bool dropped_ = false;
};

// Asks over a fresh connection, so the channel exception for a missing queue cannot disturb the
// client under test. A failed login is recorded as a test failure as well as returning false;
// otherwise a caller expecting false would pass without having asked.
bool QueueExists(const config::RabbitMQ& cfg, const std::string& queue) {
  RawConnection raw(cfg, 0);
  EXPECT_TRUE(raw.ok()) << "could not ask the broker";
  return raw.ok() && raw.QueueExists(queue);
}

TEST_P(RabbitTest, SameTagTwiceMakesTwoConsumers) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("twice");
  const std::string queue = UniqueName("q-twice");
  Recorder first, second;
  ASSERT_TRUE(mq->Consume(WithQueue(Ctx(), queue), {b, "k"}, -1, first.handler()).ok());
  ASSERT_TRUE(mq->Consume(WithQueue(Ctx(), queue), {b, "k"}, -1, second.handler()).ok());
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(mq->Publish(Ctx(), {b, "k"}, std::to_string(i)).ok());
  }
  // The queue hands its messages to both consumers in turn.
  EXPECT_TRUE(WaitUntil(
      [&] { return first.messages().size() + second.messages().size() >= size_t{kMessages}; }));
  // The wait above ends at ten or more, so the exact count is checked separately: if both
  // consumers got a copy of each message, the sum would head for 20 instead of 10.
  EXPECT_EQ(first.messages().size() + second.messages().size(), size_t{kMessages});
  EXPECT_GT(first.messages().size(), 0u);
  EXPECT_GT(second.messages().size(), 0u);

  // One UnSubscription ends both, and the auto-delete queue goes with its last consumer.
  ASSERT_TRUE(mq->UnSubscription(Ctx(), {b, "k"}).ok());
  // A third consumer acts as a marker. "after" is published before "last", so its absence is
  // judged only once a later message has gone all the way through.
  Recorder other;
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "other"}, -1, other.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "k"}, "after").ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "other"}, "last").ok());
  ASSERT_TRUE(other.WaitForPayload("last"));
  EXPECT_FALSE(first.Has("after"));
  EXPECT_FALSE(second.Has("after"));
  EXPECT_FALSE(QueueExists(rabbit_, queue));
}

// Calls whose context lacks a textual exchange or queue must return the exact error and leave no
// trace at the broker, neither a message nor a queue.
TEST_P(RabbitTest, MissingContextValuesFailAndSendNothing) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("ctx");
  // Listens to everything below b, and the failing publishes use topics below b too, so a message
  // that slipped out through the test's exchange would show up here.
  Recorder rec;
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "#"}, -1, rec.handler()).ok());

  const Context bg = Context::Background();
  const std::string queue = UniqueName("q-never");
  struct Case {
    std::string name;
    bool publish;  // else Consume
    Context ctx;
    std::string want;
  };
  // Consume looks for the queue before the exchange: with neither set, the error names the queue.
  // Publish needs the exchange only, so a queue alone does not help it. A value of the wrong type,
  // here the number 7, is reported as not found.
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
    Status s = c.publish ? mq->Publish(c.ctx, {b, c.name}, "must not arrive")
                         : mq->Consume(c.ctx, {b, "#"}, -1, rec.handler());
    EXPECT_EQ(s.message(), c.want) << c.name;
  }
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "x"}, "last").ok());
  ASSERT_TRUE(rec.WaitForPayload("last"));
  // The whole list is compared: a single "must not arrive" ahead of "last" would make it two
  // entries long.
  EXPECT_EQ(rec.payloads(), Parts{"last"});
  // Two of the failing Consume cases did carry this queue name and lacked only a usable exchange,
  // so this shows that the exchange is checked before the queue is declared.
  EXPECT_FALSE(QueueExists(rabbit_, queue)) << "a failed Consume declared its queue";
}

// In AMQP a publish has no direct reply; a missing exchange is reported afterwards by closing the
// channel. For the error to reach this status, Publish has to wait for the broker's word before it
// returns.
TEST_P(RabbitTest, PublishToAMissingExchangeFails) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  Status s =
      mq->Publish(WithExchange(Context::Background(), UniqueName("no-such-exchange")), {"a"}, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("NOT_FOUND"), std::string::npos) << s.message();
  // The connection is still fine.
  const std::string b = UniqueName("after-404");
  // The broker closes the channel on such an error, so a full round trip shows that later calls
  // are not stuck with the closed one.
  Recorder rec;
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b}, -1, rec.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b}, "ok").ok());
  EXPECT_TRUE(rec.WaitForPayload("ok"));
}

TEST_P(RabbitTest, OneConsumerHandlesItsMessagesInOrderOneAtATime) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("order");
  std::mutex mu;
  std::vector<int> seen;
  // running counts the handlers now inside the function, most keeps the highest count seen. With
  // handling strictly one at a time it never gets above 1.
  std::atomic<int> running{0}, most{0};
  Handler slow = [&](const std::string&, std::vector<std::string>, const std::string& payload) {
    int now = ++running;
    int prev = most.load();
    // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends once the
    // stored value is at least now: with now 2 and prev 1 it stores 2, unless another thread has
    // already stored 2 or more.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // Holding each message for 5 ms gives overlapping calls a chance to be seen; 30 messages in
    // sequence take at least 150 ms.
    std::this_thread::sleep_for(5ms);
    {
      std::lock_guard lock(mu);
      seen.push_back(std::stoi(payload));
    }
    --running;
  };
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b}, -1, slow).ok());
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(mq->Publish(Ctx(), {b}, std::to_string(i)).ok());
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() >= kMessages;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(most.load(), 1);
}

// The handler publishes through the same MQ that is delivering to it. A client that held on to
// something Publish needs while running a handler would hang here.
TEST_P(RabbitTest, HandlerMayUseTheConnection) {
  MQ* mq = Open();
  ASSERT_NE(mq, nullptr);
  const std::string b = UniqueName("relay");
  Recorder out;
  // The "out" consumer is set up before anything is relayed, because an exchange drops a message
  // that no queue is bound to receive.
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "out"}, -1, out.handler()).ok());
  std::atomic<int> relay_errors{0};
  Handler relay = [&](const std::string&, std::vector<std::string>, const std::string& payload) {
    if (!mq->Publish(Ctx(), {b, "out"}, "relayed " + payload).ok()) ++relay_errors;
  };
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b, "in"}, -1, relay).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b, "in"}, "1").ok());
  EXPECT_TRUE(out.WaitForPayload("relayed 1"));
  EXPECT_EQ(relay_errors, 0);
}

// The broker drops a connection that misses its heartbeats. With a 1 s heartbeat, a connection
// that nobody calls must stay usable after a silent one opened later has been dropped: it is
// served while idle.
TEST_P(RabbitTest, IdleConnectionStaysOpen) {
  RabbitOptions options;
  options.heartbeat = 1s;
  // Opened through NewRabbit instead of NewMQ, which takes no options and so cannot be given the
  // short heartbeat.
  auto opened = NewRabbit(rabbit_, options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  opened_ = std::move(opened.value());
  MQ* mq = opened_.mq.get();
  RawConnection silent(rabbit_, 1);
  ASSERT_TRUE(silent.ok());
  // This is also the control: it proves that the broker enforces the 1 s heartbeat. Without it, an
  // idle client that survived would prove nothing.
  ASSERT_TRUE(silent.WaitUntilDropped(kWaitCap)) << "the broker never dropped a silent connection";

  const std::string b = UniqueName("idle");
  Recorder rec;
  ASSERT_TRUE(mq->Consume(ConsumeCtx(), {b}, -1, rec.handler()).ok());
  ASSERT_TRUE(mq->Publish(Ctx(), {b}, "still here").ok());
  EXPECT_TRUE(rec.WaitForPayload("still here"));
}

// The name becomes part of the test's name, so it may hold only what GoogleTest accepts there:
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RabbitMQ, RabbitTest, ::testing::Values(testing::kRabbit),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform::mq
