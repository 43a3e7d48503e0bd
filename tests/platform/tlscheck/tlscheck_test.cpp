/*
 * Checks that a failed TLS connection is explained in terms of the settings an operator can
 * change. The handshake tests take listener addresses from the environment, build a Client from
 * each table row and compare what Handshake or Describe reports. The CheckFiles test makes no use
 * of the listeners and looks at certificate and key files alone. Both kinds share kNames, whose
 * texts must appear in the messages, so a change of wording on either side breaks the
 * expectations.
 */
#include "platform/tlscheck/tlscheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/service_env.h"
#include "support/temp_dir.h"

namespace platform::tlscheck {
namespace {

using namespace std::chrono_literals;

// These texts are only labels for messages. The RabbitMQ and FerretDB cases use them as well,
// although the names begin with mqtt.
const Names kNames{"mqtt.tls: true", "mqtt.caFile", "mqtt.certFile", "mqtt.keyFile",
                   "mqtt.serverName"};

// "host:port" of a listener, read from the services' environment.
struct Address {
  std::string host;
  int port = 0;
};
Address Split(const std::string& address) {
  std::string rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The last colon is the one before the port, even if the host contains colons itself.
  const auto colon = rest.rfind(':');
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

// An empty string stands for a setting that is not set, so a case names only the files it needs.
Client Make(const std::string& host, int port, bool tls, const std::string& ca = "",
            const std::string& cert = "", const std::string& key = "",
            const std::string& server_name = "") {
  Client c;
  c.host = host;
  c.port = port;
  c.tls = tls;
  c.ca_file = ca;
  c.cert_file = cert;
  c.key_file = key;
  c.server_name = server_name;
  return c;
}

// Runs openssl in `dir`; false when it failed.
bool OpenSsl(const std::string& dir, const std::string& arguments) {
  // The parentheses make one redirect cover a whole chain of commands. The openssl prefix reaches
  // only the first of them, so a caller that chains with && has to write it again. Output files
  // with relative names land in dir, and dir must not contain a single quote.
  const std::string command = "cd '" + dir + "' && (openssl " + arguments + ") >openssl.log 2>&1";
  return std::system(command.c_str()) == 0;
}

class HandshakeTest : public ::testing::Test {
 protected:
  // Asks for each variable that the tests later read with std::getenv, because Split cannot take
  // the null pointer of an unset one. A case with a new address_var needs its variable in this
  // list.
  void SetUp() override {
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_TLS_DIR", tls_);
    for (const char* var :
         {"VELMORA_TEST_MQTT", "VELMORA_TEST_MQTT_TLS", "VELMORA_TEST_MQTT_TLS_CLIENT",
          "VELMORA_TEST_MQTT_TLS_EXPIRED", "VELMORA_TEST_MQTT_TLS_MISNAMED",
          "VELMORA_TEST_RABBITMQ_TLS", "VELMORA_TEST_AMQP", "VELMORA_TEST_MONGO_TLS"}) {
      std::string value;
      VELMORA_REQUIRE_SERVICE(var, value);
    }
  }
  std::string Tls(const std::string& file) const { return tls_ + "/" + file; }
  std::string tls_;
};

TEST_F(HandshakeTest, TellsWhyAClientFailsAtTls) {
  // A client certificate that the servers' CA did not sign.
  velmora::testing::TempDir dir("tlscheck");
  // Makes a key and a request, then signs the request with the other CA. The certificate is thus
  // well formed and current, and its issuer is the only reason to refuse it. The command runs
  // after a cd, so the paths from Tls() have to be absolute.
  ASSERT_TRUE(OpenSsl(dir.path(),
                      "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                      "stranger.key -out stranger.csr -subj /CN=stranger && openssl x509 -req "
                      "-in stranger.csr -CA " +
                          Tls("other-ca.pem") + " -CAkey " + Tls("other-ca.key") +
                          " -CAcreateserial -out stranger.pem -days 2"));
  struct Case {
    std::string name;
    std::string address_var;
    bool tls;
    // Plain names are looked up in the TLS directory; names that begin with a slash are used as
    // they are.
    std::string ca, cert, key, server_name;
    bool want_verified;
    std::string want_cause;  // a part of the cause; empty: none
  };
  // Rows differ from a working one in a single respect where possible, so that the cause can be
  // pinned to it. Without TLS nothing is verified, and the row that uses no TLS on a plain port
  // therefore expects neither verification nor a cause.
  const Case cases[] = {
      {"the CA of the server", "VELMORA_TEST_MQTT_TLS", true, "ca.pem", "", "", "", true, ""},
      {"another CA", "VELMORA_TEST_MQTT_TLS", true, "other-ca.pem", "", "", "", false,
       "is not signed by a CA of mqtt.caFile " + Tls("other-ca.pem") +
           " (issuer CN=velmora test CA)"},
      {"the system's roots", "VELMORA_TEST_MQTT_TLS", true, "", "", "", "", false,
       "not signed by a CA the system trusts (issuer CN=velmora test CA; mqtt.caFile names"},
      {"an expired certificate", "VELMORA_TEST_MQTT_TLS_EXPIRED", true, "ca.pem", "", "", "", false,
       "the server's certificate has expired (not after "},
      {"a certificate for another name", "VELMORA_TEST_MQTT_TLS_MISNAMED", true, "ca.pem", "", "",
       "", false, "does not name 127.0.0.1 (it names DNS:elsewhere.test)"},
      {"a server name the certificate lacks", "VELMORA_TEST_MQTT_TLS", true, "ca.pem", "", "",
       "elsewhere.test", false,
       "does not name elsewhere.test (it names DNS:localhost, IP:127.0.0.1)"},
      {"a server name the certificate has", "VELMORA_TEST_MQTT_TLS", true, "ca.pem", "", "",
       "localhost", true, ""},
      {"no client certificate where one is required", "VELMORA_TEST_MQTT_TLS_CLIENT", true,
       "ca.pem", "", "", "", false,
       "the server requires a client certificate (mqtt.certFile is not set)"},
      {"the client certificate required", "VELMORA_TEST_MQTT_TLS_CLIENT", true, "ca.pem",
       "client.pem", "client.key", "", true, ""},
      {"a client certificate of another CA", "VELMORA_TEST_MQTT_TLS_CLIENT", true, "ca.pem",
       dir.File("stranger.pem"), dir.File("stranger.key"), "", false,
       "the server refused the client certificate of mqtt.certFile " + dir.File("stranger.pem")},
      {"TLS to a port without TLS", "VELMORA_TEST_MQTT", true, "ca.pem", "", "", "", false,
       "the port does not answer TLS: a port without TLS? (mqtt.tls: true is set)"},
      {"no TLS to a TLS port", "VELMORA_TEST_MQTT_TLS", false, "", "", "", "", false,
       "the port speaks TLS, the client does not (set mqtt.tls: true)"},
      {"no TLS to a port without TLS", "VELMORA_TEST_MQTT", false, "", "", "", "", false, ""},
      {"RabbitMQ with the client certificate", "VELMORA_TEST_RABBITMQ_TLS", true, "ca.pem",
       "client.pem", "client.key", "", true, ""},
      {"RabbitMQ without a client certificate", "VELMORA_TEST_RABBITMQ_TLS", true, "ca.pem", "", "",
       "", false, "the server requires a client certificate"},
      {"RabbitMQ's port without TLS", "VELMORA_TEST_AMQP", true, "ca.pem", "", "", "", false,
       "the port does not answer TLS"},
      {"FerretDB without a client certificate", "VELMORA_TEST_MONGO_TLS", true, "ca.pem", "", "",
       "", false, "the server requires a client certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Address a = Split(std::getenv(c.address_var.c_str()));
    // An empty name must stay empty: joined to the directory it would count as a set file. The
    // check for empty also comes before f[0] is read.
    auto path = [&](const std::string& f) { return f.empty() || f[0] == '/' ? f : Tls(f); };
    const Client client =
        Make(a.host, a.port, c.tls, path(c.ca), path(c.cert), path(c.key), c.server_name);
    const Seen seen = Handshake(client, kNames, 3s);
    // Holds for the failing rows too: a port that answers counts as reached, whatever becomes of
    // TLS.
    EXPECT_TRUE(seen.reached);
    EXPECT_EQ(seen.verified, c.want_verified) << seen.cause;
    // Needs its own branch, because searching for an empty string always succeeds and would let
    // any cause pass.
    if (c.want_cause.empty()) {
      EXPECT_EQ(seen.cause, "");
    } else {
      EXPECT_NE(seen.cause.find(c.want_cause), std::string::npos) << seen.cause;
    }
    if (c.want_verified) {
      // The expected text stops before the date, which changes whenever the certificates are made
      // anew.
      EXPECT_NE(seen.certificate.find("CN=localhost (DNS:localhost, IP:127.0.0.1), issued by "
                                      "CN=velmora test CA, valid until "),
                std::string::npos)
          << seen.certificate;
    }
  }
}

TEST_F(HandshakeTest, DescribeNamesTheCertificateAndTheRoots) {
  const Address a = Split(std::getenv("VELMORA_TEST_MQTT_TLS"));
  EXPECT_EQ(Describe(Make(a.host, a.port, false), kNames, 3s), "TLS off");
  const std::string on = Describe(Make(a.host, a.port, true, Tls("ca.pem")), kNames, 3s);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(on.rfind("TLS on, server certificate CN=localhost (", 0), 0u) << on;
  EXPECT_NE(on.find(" verified with mqtt.caFile " + Tls("ca.pem")), std::string::npos) << on;
}

TEST_F(HandshakeTest, NothingListening) {
  // Relies on nothing listening on port 1 of this machine. A connection that was never made shows
  // as reached being false, and the cause stays empty because TLS had no part in it.
  const Seen seen = Handshake(Make("127.0.0.1", 1, true, Tls("ca.pem")), kNames, 1s);
  EXPECT_FALSE(seen.reached);
  EXPECT_EQ(seen.cause, "");
}

// Needs the certificate directory but no listener, hence TEST without the fixture; host h and port
// 1 are mere fillers.
TEST(CheckFilesTest, NamesTheSettingAndThePath) {
  std::string tls;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_TLS_DIR", tls);
  velmora::testing::TempDir dir("tlscheck-files");
  // Encrypts the key that belongs to client.pem, so the passphrase is the only thing wrong with
  // it.
  ASSERT_TRUE(OpenSsl(dir.path(), "pkey -in " + tls +
                                      "/client.key -aes256 -passout pass:secret-pw "
                                      "-out encrypted.key"));
  const std::string text = dir.Write("text.pem", "not a certificate\n");
  // Only the path is made, not the file, so opening it has to fail.
  const std::string missing = dir.File("missing.pem");
  const std::string ca = tls + "/ca.pem", cert = tls + "/client.pem", key = tls + "/client.key";
  // Puts certificate and key in one file. Its case leaves the key file unset, which shows that the
  // key is then looked for in the certificate file.
  ASSERT_EQ(std::system(("cat " + cert + " " + key + " >" + dir.File("both.pem")).c_str()), 0);
  struct Case {
    std::string name;
    Client client;
    std::string want;  // the whole error; empty: none
  };
  const Case cases[] = {
      {"nothing set", Make("h", 1, true), ""},
      {"CA, certificate and key", Make("h", 1, true, ca, cert, key), ""},
      {"certificate and key in one file", Make("h", 1, true, ca, dir.File("both.pem")), ""},
      {"a missing CA file", Make("h", 1, true, missing),
       "mqtt.caFile " + missing + ": open " + missing + ": No such file or directory"},
      {"a CA file without a certificate", Make("h", 1, true, text),
       "mqtt.caFile " + text + ": holds no PEM certificate"},
      {"a certificate file without a certificate", Make("h", 1, true, ca, text, key),
       "mqtt.certFile " + text + ": holds no PEM certificate"},
      {"a certificate without its key", Make("h", 1, true, ca, cert),
       "mqtt.certFile " + cert + ": holds no PEM private key"},
      {"a key without a certificate", Make("h", 1, true, ca, "", key),
       "mqtt.keyFile is set without mqtt.certFile"},
      {"the key of another certificate", Make("h", 1, true, ca, cert, tls + "/server.key"),
       "mqtt.keyFile " + tls +
           "/server.key: the private key does not belong to the certificate "
           "of mqtt.certFile " +
           cert},
      {"an encrypted key", Make("h", 1, true, ca, cert, dir.File("encrypted.key")),
       "mqtt.keyFile " + dir.File("encrypted.key") +
           ": the private key is encrypted with a passphrase, which the service cannot give"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = CheckFiles(c.client, kNames);
    // Compares the whole message, so the setting, the path and the reason must all match; a good
    // status counts as empty text.
    EXPECT_EQ(s.ok() ? "" : s.message(), c.want);
  }
}

}  // namespace
}  // namespace platform::tlscheck
