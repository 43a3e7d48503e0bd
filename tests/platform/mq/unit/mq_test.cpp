/*
 * Checks, without a running broker, which client NewMQ tries for a configured type and how
 * exchange and queue names are read back from a Context. The choice is seen from the outside: both
 * configurations point to a closed port, and the prefix of the resulting error tells which client
 * was tried. The context test needs no network at all.
 */
#include "platform/mq/mq.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace platform::mq {
namespace {

// A loopback port nobody listens on (bound once, then released).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    // If no port could be had, fall back to a low number on which a listener is unlikely.
    return 1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(NewMQTest, TypeSelectsTheBroker) {
  const std::string amqp = "创建AMQP客户端错误: ";
  const std::string mqtt = "创建MQTT客户端错误: ";
  struct Case {
    std::string type;
    std::string want_prefix;
  };
  // Letter case is ignored, but the whole text has to be "rabbit": "rabbitmq" and " rabbit" with
  // its leading space go to MQTT, as does any other type in the table.
  const Case cases[] = {
      {"rabbit", amqp}, {"RABBIT", amqp},   {"RaBbIt", amqp},  {"", mqtt},      {"mqtt", mqtt},
      {"MQTT", mqtt},   {"rabbitmq", mqtt}, {" rabbit", mqtt}, {"kafka", mqtt},
  };
  // Both brokers point at a closed port, so the error shows which one was tried.
  int port = ClosedPort();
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
    // The same password stands in both configurations, so the check holds whichever client was
    // tried.
    EXPECT_EQ(opened.error().message().find("secret-pw"), std::string::npos);
  }
}

TEST(ContextValuesTest, ExchangeAndQueueAreText) {
  Context bg = Context::Background();
  EXPECT_FALSE(ExchangeFromContext(bg).has_value());
  EXPECT_FALSE(QueueFromContext(bg).has_value());

  // Each With call wraps the context it is given, so the outer queue entry leaves the exchange
  // inside it readable.
  Context ctx = WithQueue(WithExchange(bg, "ex1"), "q1");
  EXPECT_EQ(ExchangeFromContext(ctx), "ex1");
  EXPECT_EQ(QueueFromContext(ctx), "q1");
  // The nearest entry wins.
  EXPECT_EQ(ExchangeFromContext(WithExchange(ctx, "ex2")), "ex2");

  struct Case {
    std::string name;
    Context ctx;
    // Tells a missing value from an empty one: empty text is a value and is returned, nullopt
    // means that no text was found.
    std::optional<std::string> want;
  };
  // Three ways to hold text are accepted. A number or a null pointer counts as absent and does not
  // fail, and the key is compared with its letter case.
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
