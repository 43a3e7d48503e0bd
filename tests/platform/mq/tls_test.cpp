// Both brokers over TLS, against the TLS listeners of scripts/services.sh: messages go through,
// and every start-up failure names the service, the address and the cause in one line.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "broker_support.h"
#include "platform/mq/mq.h"
#include "platform/mq/mqtt.h"
#include "platform/mq/rabbit.h"
#include "support/service_env.h"

namespace platform::mq {
namespace {

using testing::Recorder;
using testing::SplitAddress;
using testing::UniqueName;

// Where the brokers listen and what the servers' certificates were made with.
class TlsTest : public ::testing::Test {
 protected:
  // Asks for each variable that the helpers and tests below read, since they hand the result of
  // getenv straight on and an unset variable would give a null pointer. A variable newly read by a
  // test belongs in this list too.
  void SetUp() override {
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_TLS_DIR", tls_dir_);
    for (const char* var :
         {"VELMORA_TEST_MQTT", "VELMORA_TEST_MQTT_TLS", "VELMORA_TEST_MQTT_TLS_CLIENT",
          "VELMORA_TEST_MQTT_TLS_EXPIRED", "VELMORA_TEST_MQTT_TLS_MISNAMED",
          "VELMORA_TEST_MQTT_USER", "VELMORA_TEST_MQTT_PASSWORD", "VELMORA_TEST_AMQP",
          "VELMORA_TEST_RABBITMQ_TLS", "VELMORA_TEST_AMQP_USER", "VELMORA_TEST_AMQP_PASSWORD",
          "VELMORA_TEST_AMQP_VHOST"}) {
      std::string value;
      VELMORA_REQUIRE_SERVICE(var, value);
    }
  }

  // Builds the configured paths and also the paths in the expected messages, so the two agree
  // whatever the directory is.
  std::string File(const std::string& name) const { return tls_dir_ + "/" + name; }

  // Reads the variable at the time of the call and splits it into host and port. The variable must
  // be set, which SetUp asks for.
  static std::pair<std::string, int> Listener(const char* var) {
    return SplitAddress(std::getenv(var));
  }

  // MQTT over TLS to `listener` as the broker's test user, trusting the test CA.
  config::MQTT Mqtt(const char* listener) const {
    // Client certificate and server name stay at their defaults; tests that need them set them on
    // the returned copy.
    config::MQTT c;
    std::tie(c.Host, c.Port) = Listener(listener);
    c.Username = std::getenv("VELMORA_TEST_MQTT_USER");
    c.Password = std::getenv("VELMORA_TEST_MQTT_PASSWORD");
    c.Tls.Enabled = true;
    c.Tls.CaFile = File("ca.pem");
    return c;
  }

  // RabbitMQ over TLS as the test user, trusting the test CA and with the client certificate
  // its TLS listener requires.
  config::RabbitMQ Rabbit(const char* listener = "VELMORA_TEST_RABBITMQ_TLS") const {
    // Another listener changes only host and port. Given the plain AMQP address, the result still
    // has TLS, the CA and the client certificate set, which is how the case of TLS to a port
    // without TLS is made.
    config::RabbitMQ c;
    std::tie(c.Host, c.Port) = Listener(listener);
    c.Username = std::getenv("VELMORA_TEST_AMQP_USER");
    c.Password = std::getenv("VELMORA_TEST_AMQP_PASSWORD");
    c.VHost = std::getenv("VELMORA_TEST_AMQP_VHOST");
    c.Tls.Enabled = true;
    c.Tls.CaFile = File("ca.pem");
    c.Tls.CertFile = File("client.pem");
    c.Tls.KeyFile = File("client.key");
    return c;
  }

  // Connects, consumes, publishes and receives one message, closes.
  void ExpectRoundTrip(const config::MQ& type, const config::MQTT& mqtt,
                       const config::RabbitMQ& rabbit) {
    auto opened = NewMQ(type, mqtt, rabbit);
    // An ASSERT in a helper returns from the helper only, so the caller's loop goes on with its
    // next case.
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // Exchange and queue are put into the context for both brokers alike, so one path serves both.
    // The unique names keep runs against the same broker from receiving each other's messages.
    const Context ctx = WithExchange(Context::Background(), UniqueName("tls-ex"));
    const std::vector<std::string> topic = {UniqueName("tls"), "round"};
    Recorder rec;
    // From here on the checks are EXPECTs: an ASSERT would return at the first failure and skip
    // the cleanup that closes the connection.
    EXPECT_TRUE(
        opened->mq->Consume(WithQueue(ctx, UniqueName("tls-q")), topic, -1, rec.handler()).ok());
    EXPECT_TRUE(opened->mq->Publish(ctx, topic, "over tls").ok());
    EXPECT_TRUE(rec.WaitForPayload("over tls"));
    EXPECT_TRUE(opened->mq->UnSubscription(ctx, topic).ok());
    opened->cleanup();
  }

  // The start-up error: one line, the broker's prefix, the address, the cause; no secret.
  static void ExpectFails(const Result<Opened>& opened, const std::string& prefix,
                          const std::string& address, const std::string& cause,
                          const std::string& secret) {
    // Has to be an ASSERT, because the lines below read the error, which exists only when opening
    // failed.
    ASSERT_FALSE(opened.ok());
    const std::string& msg = opened.error().message();
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // message begins with the prefix and the address.
    EXPECT_EQ(msg.rfind(prefix + address, 0), 0u) << msg;
    EXPECT_NE(msg.find(cause), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    // The secret must not be empty: an empty string is found at position 0 of any text, and the
    // check would fail for every message.
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    // The words stand in the header of a PEM key file, so they would show up if a key's content
    // were copied into the message.
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
  }

  // Filled by SetUp and without a closing slash, which File adds.
  std::string tls_dir_;
};

TEST_F(TlsTest, MessagesGoThroughBothBrokers) {
  // mqtt_type keeps its default MQType, which has to select MQTT for the first three cases.
  config::MQ mqtt_type, rabbit_type;
  rabbit_type.MQType = "rabbit";
  struct Case {
    std::string name;
    // Selects the type passed to NewMQ and with it the configuration that counts; the other one
    // stays empty in the table.
    bool rabbit;
    config::MQTT mqtt;
    config::RabbitMQ rabbit_cfg;
  };
  config::MQTT with_client = Mqtt("VELMORA_TEST_MQTT_TLS_CLIENT");
  with_client.Tls.CertFile = File("client.pem");
  with_client.Tls.KeyFile = File("client.key");
  config::MQTT by_name = Mqtt("VELMORA_TEST_MQTT_TLS");
  by_name.Host = "localhost";
  // The MQTT client accepts a server name only when it is the host it connects to;
  // MqttStartUpFailuresSayWhy has the opposite case, with another name.
  by_name.Tls.ServerName = "LOCALHOST";  // the host itself, in other letters
  config::RabbitMQ rabbit_by_name = Rabbit();
  rabbit_by_name.Tls.ServerName = "localhost";  // not the address connected to, 127.0.0.1
  config::RabbitMQ rabbit_by_host = Rabbit();
  rabbit_by_host.Host = "localhost";  // the library's own name check applies too
  const Case cases[] = {
      {"MQTT", false, Mqtt("VELMORA_TEST_MQTT_TLS"), {}},
      {"MQTT with the client certificate the listener requires", false, with_client, {}},
      {"MQTT with the server name of its host", false, by_name, {}},
      {"RabbitMQ with the client certificate the listener requires", true, {}, Rabbit()},
      {"RabbitMQ checking another name than the address", true, {}, rabbit_by_name},
      {"RabbitMQ at a host name", true, {}, rabbit_by_host},
  };
  for (const Case& c : cases) {
    // Failures are reported at lines of the shared helper, so the trace is what tells which case
    // they belong to.
    SCOPED_TRACE(c.name);
    ExpectRoundTrip(c.rabbit ? rabbit_type : mqtt_type, c.mqtt, c.rabbit_cfg);
  }
}

TEST_F(TlsTest, MqttStartUpFailuresSayWhy) {
  const std::string prefix = "创建MQTT客户端错误: ";
  // Takes the configuration by value, so base stays as it is and only the copy points to another
  // listener.
  auto at = [&](config::MQTT c, const char* listener) {
    std::tie(c.Host, c.Port) = Listener(listener);
    return c;
  };
  config::MQTT base = Mqtt("VELMORA_TEST_MQTT_TLS");
  // Each copy departs from a working configuration in one respect, so the error can have only the
  // cause its case names. "required" differs by its listener, which asks for a certificate that
  // Mqtt() does not set.
  config::MQTT other_ca = base, system_roots = base, plain = base, no_file = base, named = base,
               off = base, required = Mqtt("VELMORA_TEST_MQTT_TLS_CLIENT");
  other_ca.Tls.CaFile = File("other-ca.pem");
  system_roots.Tls.CaFile = "";
  // Resets all TLS settings, the CA file included. That sets it apart from "off", which clears
  // Enabled alone, keeps the CA file and so meets the complaint about contradictory settings
  // instead of the one from the connection.
  plain.Tls = {};
  no_file.Tls.CaFile = File("missing.pem");
  named.Tls.ServerName = "elsewhere.test";
  off.Tls.Enabled = false;
  struct Case {
    std::string name;
    config::MQTT cfg;
    std::string want;
  };
  // The wanted texts are parts of messages and stop where the rest varies: the expiry text ends
  // before the date, the one for the missing file before the reason.
  const Case cases[] = {
      {"another CA", other_ca,
       "TLS: the server's certificate is not signed by a CA of mqtt.caFile " +
           File("other-ca.pem")},
      {"the system's roots", system_roots, "is not signed by a CA the system trusts"},
      {"an expired certificate", at(base, "VELMORA_TEST_MQTT_TLS_EXPIRED"),
       "TLS: the server's certificate has expired (not after "},
      {"a certificate for another name", at(base, "VELMORA_TEST_MQTT_TLS_MISNAMED"),
       "TLS: the server's certificate does not name 127.0.0.1 (it names DNS:elsewhere.test)"},
      {"TLS to the port without TLS", at(base, "VELMORA_TEST_MQTT"),
       "TLS: the port does not answer TLS"},
      {"no TLS to the TLS port", plain,
       "TLS: the port speaks TLS, the client does not (set mqtt.tls: true)"},
      {"no client certificate where one is required", required,
       "TLS: the server requires a client certificate (mqtt.certFile is not set)"},
      {"a CA file that is not there", no_file, "mqtt.caFile " + File("missing.pem") + ": open "},
      {"a server name the client cannot check", named,
       "mqtt.serverName elsewhere.test: the MQTT client checks the server's certificate against "
       "the host it connects to (mqtt.host 127.0.0.1) and cannot check another name"},
      {"a CA file with TLS off", off,
       "mqtt.caFile is set but mqtt.tls is not: the connection would not be encrypted"},
  };
  config::MQ type;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address =
        fmt::format("{}://{}:{}: ", c.cfg.Tls.Enabled ? "ssl" : "tcp", c.cfg.Host, c.cfg.Port);
    ExpectFails(NewMQ(type, c.cfg, {}), prefix, address, c.want, c.cfg.Password);
  }
}

TEST_F(TlsTest, RabbitStartUpFailuresSayWhy) {
  const std::string prefix = "创建AMQP客户端错误: ";
  config::RabbitMQ base = Rabbit();
  // to_plain keeps all TLS settings and goes to the listener without TLS, the mirror image of
  // "plain", which drops the settings and stays at the TLS port.
  config::RabbitMQ other_ca = base, named = base, no_cert = base, plain = base, no_key = base,
                   to_plain = Rabbit("VELMORA_TEST_AMQP");
  other_ca.Tls.CaFile = File("other-ca.pem");
  named.Tls.ServerName = "elsewhere.test";
  // Both are cleared together, so the case is a client without a certificate and not one with half
  // a pair.
  no_cert.Tls.CertFile = no_cert.Tls.KeyFile = "";
  plain.Tls = {};
  // The certificate stays client.pem, so both files can be read and only their belonging together
  // is wrong.
  no_key.Tls.KeyFile = File("server.key");
  // The handshake fails before either protocol says a word, so the MQTT broker's listeners with
  // an expired and a misnamed certificate serve as the server here too.
  config::RabbitMQ expired = Rabbit("VELMORA_TEST_MQTT_TLS_EXPIRED");
  config::RabbitMQ misnamed = Rabbit("VELMORA_TEST_MQTT_TLS_MISNAMED");
  // The address as written for failures of dialling over TLS. The last three cases are reported
  // with the text of RabbitAddress instead, which is why each case carries its own address.
  auto dial = [](const config::RabbitMQ& c) {
    return fmt::format("dial tls {}:{}: ", c.Host, c.Port);
  };
  struct Case {
    std::string name;
    config::RabbitMQ cfg;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"another CA", other_ca, dial(other_ca),
       "TLS: the server's certificate is not signed by a CA of rabbitMQ.caFile " +
           File("other-ca.pem")},
      {"an expired certificate", expired, dial(expired),
       "TLS: the server's certificate has expired (not after "},
      {"a certificate for another name", misnamed, dial(misnamed),
       "TLS: the server's certificate does not name 127.0.0.1 (it names DNS:elsewhere.test)"},
      {"a server name the certificate lacks", named, dial(named),
       "TLS: the server's certificate does not name elsewhere.test (it names DNS:localhost, "
       "IP:127.0.0.1)"},
      {"TLS to the port without TLS", to_plain, dial(to_plain),
       "TLS: the port does not answer TLS: a port without TLS? (rabbitMQ.tls: true is set)"},
      {"no TLS to the TLS port", plain, RabbitAddress(plain) + ": ",
       "TLS: the port speaks TLS, the client does not (set rabbitMQ.tls: true)"},
      {"no client certificate where one is required", no_cert, RabbitAddress(no_cert) + ": ",
       "TLS: the server requires a client certificate (rabbitMQ.certFile is not set)"},
      {"the key of another certificate", no_key, RabbitAddress(no_key) + ": ",
       "rabbitMQ.keyFile " + File("server.key") +
           ": the private key does not belong to the certificate of rabbitMQ.certFile"},
  };
  // Unlike the MQTT test, the type has to be set here, as the default does not select RabbitMQ.
  config::MQ type;
  type.MQType = "rabbit";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFails(NewMQ(type, {}, c.cfg), prefix, c.address, c.want, c.cfg.Password);
  }
}

}  // namespace
}  // namespace platform::mq
