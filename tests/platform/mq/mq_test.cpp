#include "platform/mq/mq.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/mq/rabbit.h"
#include "support/ports.h"
#include "support/wait.h"

namespace platform::mq {
namespace {

using namespace std::chrono_literals;

// The first steps of an AMQP 0-9-1 server, enough to read what a client answers to Connection.Tune:
// it accepts one connection, offers PLAIN and a 60 s heartbeat, and closes after the Tune-Ok.
class TuneRecorder {
 public:
  TuneRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = velmora::testing::Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TuneRecorder() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait for a connection that never came
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The heartbeat of the client's Tune-Ok, once the conversation is over; -1 when there was none.
  int heartbeat() {
    if (thread_.joinable()) thread_.join();
    return heartbeat_;
  }

 private:
  static bool ReadAll(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(velmora::testing::kWaitCap.count())) != 1) return false;
      ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // One frame's payload.
  static bool ReadFrame(int fd, std::string& payload) {
    std::string header;
    if (!ReadAll(fd, header, 7)) return false;
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
    uint32_t size = b(3) << 24 | b(4) << 16 | b(5) << 8 | b(6);
    if (!ReadAll(fd, payload, size + 1)) return false;
    payload.pop_back();  // frame end
    return true;
  }
  static void SendMethod(int fd, const std::string& payload) {
    std::string frame = {1, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
      frame += static_cast<char>(payload.size() >> shift);
    frame += payload;
    frame += '\xCE';
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  void Serve() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string header, payload;
    using namespace std::string_literals;
    if (ReadAll(conn, header, 8)) {
      // Connection.Start: version 0-9, no server properties, mechanism PLAIN, locale en_US.
      SendMethod(conn,
                 "\0\x0a\0\x0a\0\x09\0\0\0\0"s + "\0\0\0\x05PLAIN"s + "\0\0\0\x05"s + "en_US"s);
      if (ReadFrame(conn, payload)) {  // Start-Ok
        // Connection.Tune: no channel limit, 128 KiB frames, 60 s heartbeat.
        SendMethod(conn, "\0\x0a\0\x1e\0\0\0\x02\0\0\0\x3c"s);
        // Tune-Ok: class, method, channel-max (2), frame-max (4), heartbeat (2).
        if (ReadFrame(conn, payload) && payload.size() >= 12 && payload[3] == 0x1f) {
          heartbeat_ = static_cast<unsigned char>(payload[10]) << 8 |
                       static_cast<unsigned char>(payload[11]);
        }
      }
    }
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  int heartbeat_ = -1;
  std::thread thread_;
};

// The heartbeat the client proposes reaches the broker: 10 s unless set otherwise.
TEST(NewRabbitTest, ProposesItsHeartbeat) {
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> heartbeat;
    int want;
  };
  const Case cases[] = {{"default", std::nullopt, 10}, {"one second", 1s, 1}, {"none", 0s, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuneRecorder broker;
    config::RabbitMQ cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker.port();
    RabbitOptions options;
    if (c.heartbeat) options.heartbeat = *c.heartbeat;
    auto opened = c.heartbeat ? NewRabbit(cfg, options) : NewRabbit(cfg);
    // The stand-in closes after the Tune-Ok, so the connection itself fails.
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(broker.heartbeat(), c.want);
  }
}

TEST(NewMQTest, TypeSelectsTheBroker) {
  const std::string amqp = "创建AMQP客户端错误: ";
  const std::string mqtt = "创建MQTT客户端错误: ";
  struct Case {
    std::string type;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"rabbit", amqp}, {"RABBIT", amqp},   {"RaBbIt", amqp},  {"", mqtt},      {"mqtt", mqtt},
      {"MQTT", mqtt},   {"rabbitmq", mqtt}, {" rabbit", mqtt}, {"kafka", mqtt},
  };
  // Both brokers point at a closed port, so the error shows which one was tried.
  velmora::testing::ClosedPort closed;
  const int port = closed.port();
  config::MQTT mqtt_cfg;
  mqtt_cfg.Host = "127.0.0.1";
  mqtt_cfg.Port = port;
  mqtt_cfg.Password = "secret-pw";
  config::RabbitMQ rabbit_cfg;
  rabbit_cfg.Host = "127.0.0.1";
  rabbit_cfg.Port = port;
  rabbit_cfg.Username = "u";
  rabbit_cfg.Password = "secret-pw";
  for (const auto& c : cases) {
    config::MQ mq_cfg;
    mq_cfg.MQType = c.type;
    auto opened = NewMQ(mq_cfg, mqtt_cfg, rabbit_cfg);
    ASSERT_FALSE(opened.ok()) << c.type;
    EXPECT_EQ(opened.error().message().rfind(c.want_prefix, 0), 0u)
        << "type \"" << c.type << "\": " << opened.error().message();
    EXPECT_EQ(opened.error().message().find("secret-pw"), std::string::npos);
  }
}

TEST(ContextValuesTest, ExchangeAndQueueAreText) {
  Context bg = Context::Background();
  EXPECT_FALSE(ExchangeFromContext(bg).has_value());
  EXPECT_FALSE(QueueFromContext(bg).has_value());

  Context ctx = WithQueue(WithExchange(bg, "ex1"), "q1");
  EXPECT_EQ(ExchangeFromContext(ctx), "ex1");
  EXPECT_EQ(QueueFromContext(ctx), "q1");
  // The nearest entry wins.
  EXPECT_EQ(ExchangeFromContext(WithExchange(ctx, "ex2")), "ex2");

  struct Case {
    std::string name;
    Context ctx;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"std::string", bg.WithValue("exchange", std::string("e")), "e"},
      {"literal", bg.WithValue("exchange", "lit"), "lit"},
      {"string_view", bg.WithValue("exchange", std::string_view("sv")), "sv"},
      {"empty text", bg.WithValue("exchange", std::string()), ""},
      {"integer", bg.WithValue("exchange", 42), std::nullopt},
      {"null pointer", bg.WithValue("exchange", static_cast<const char*>(nullptr)), std::nullopt},
      {"other key", bg.WithValue("Exchange", std::string("e")), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExchangeFromContext(c.ctx), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::mq
