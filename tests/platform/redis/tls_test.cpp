// Redis over TLS against real servers: the TLS servers of scripts/services.sh and servers of the
// tests' own presenting an expired or a misnamed certificate. What start-up says when the
// connection cannot be made, which connections are verified and made, ACL users, and connections
// and sessions kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/redis/redis.h"
#include "support/redis_modes.h"
#include "support/server_process.h"
#include "support/service_env.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::TestTls;
using velmora::testing::TlsFile;

// A TLS-only redis-server of the test's own presenting `cert` (made for the services' server key).
bool StartTlsServer(velmora::testing::ServerProcess& server, const std::string& binary,
                    const std::string& cert) {
  return server.Start([=](int port) {
    return std::vector<std::string>{binary,
                                    "--port",
                                    "0",
                                    "--tls-port",
                                    std::to_string(port),
                                    "--bind",
                                    "127.0.0.1",
                                    "--save",
                                    "",
                                    "--tls-cert-file",
                                    cert,
                                    "--tls-key-file",
                                    TlsFile("server.key"),
                                    "--tls-ca-cert-file",
                                    TlsFile("ca.pem"),
                                    "--tls-auth-clients",
                                    "optional"};
  });
}

std::string Contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The addresses of the TLS servers of scripts/services.sh and the plain single server.
class RedisTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_TLS_DIR", tls_dir_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", plain_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_TLS", tls_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_TLS_MUTUAL", mutual_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_SERVER", binary_);
  }

  static config::Redis Section(const std::string& addr) {
    config::Redis cfg;
    cfg.Addrs = {addr};
    cfg.Tls = TestTls();
    return cfg;
  }

  std::string tls_dir_, plain_, tls_, mutual_, binary_;
};

// Each failure ends NewRedisDB, and so start-up, with one line that names the service, the
// address and the cause, and never shows a password or a key.
TEST_F(RedisTlsTest, StartUpFailuresNameTheServiceTheAddressAndTheCause) {
  velmora::testing::ServerProcess expired, misnamed;
  ASSERT_TRUE(StartTlsServer(expired, binary_, TlsFile("expired.pem")));
  ASSERT_TRUE(StartTlsServer(misnamed, binary_, TlsFile("misnamed.pem")));
  const std::string ping = "Redis客户端Ping错误: redis: ";
  const std::string settings = "Redis客户端TLS设置错误: ";
  struct Case {
    std::string name;
    std::string addr;
    std::function<void(config::TLS&)> change;
    std::vector<std::string> parts;  // of the error text
  };
  const std::vector<Case> cases = {
      {"a CA that signed nothing here",
       tls_,
       [&](config::TLS& t) { t.CaFile = TlsFile("other-ca.pem"); },
       {ping + tls_ + ": TLS: ", "not signed by a trusted CA", "issuer CN=velmora test CA",
        "redis.caFile " + TlsFile("other-ca.pem")}},
      {"the system's roots for a private CA",
       tls_,
       [](config::TLS& t) { t.CaFile = ""; },
       {ping + tls_ + ": TLS: ", "not signed by a trusted CA", "the system's roots"}},
      {"an expired certificate",
       expired.address(),
       [](config::TLS&) {},
       {ping + expired.address() + ": TLS: ", "the server's certificate has expired (not after "}},
      {"a certificate for another name",
       misnamed.address(),
       [](config::TLS&) {},
       {ping + misnamed.address() + ": TLS: ", "does not name 127.0.0.1", "redis.serverName"}},
      {"a server name the certificate lacks",
       tls_,
       [](config::TLS& t) { t.ServerName = "elsewhere.test"; },
       {ping + tls_ + ": TLS: ", "does not name elsewhere.test"}},
      {"TLS at a plain port",
       plain_,
       [](config::TLS&) {},
       {ping + plain_ + ": TLS: ", "the server did not answer TLS", "is it a plain port?"}},
      {"plain at a TLS port",
       tls_,
       [](config::TLS& t) { t = config::TLS{}; },
       {ping + tls_ + ": ", "the server at " + tls_ + " answers TLS only: is redis.tls to be on?"}},
      {"a CA file with TLS off",
       tls_,
       [](config::TLS& t) { t.Enabled = false; },
       {settings + "redis.caFile is set but redis.tls is not: the connection would not be "
                   "encrypted (set redis.tls: true)"}},
      {"no client certificate where one is required",
       mutual_,
       [](config::TLS&) {},
       {ping + mutual_ + ": TLS: ", "the server requires a client certificate",
        "redis.certFile and redis.keyFile"}},
      {"a client certificate the server refuses",
       mutual_,
       [](config::TLS& t) {
         t.CertFile = TlsFile("expired.pem");
         t.KeyFile = TlsFile("server.key");
       },
       {ping + mutual_ + ": TLS: ", "the server refused the client certificate of redis.certFile"}},
      {"a certificate without its key",
       tls_,
       [](config::TLS& t) { t.CertFile = TlsFile("client.pem"); },
       {settings + "redis.certFile is set without redis.keyFile"}},
      {"a missing CA file",
       tls_,
       [&](config::TLS& t) { t.CaFile = tls_dir_ + "/no-such-ca.pem"; },
       {settings + "redis.caFile: ", "no-such-ca.pem", "No such file or directory"}},
      {"a file that holds no certificate",
       tls_,
       [](config::TLS& t) { t.CaFile = TlsFile("server.key"); },
       {settings + "redis.caFile " + TlsFile("server.key") + ": no PEM certificate in it"}},
      {"the key of another certificate",
       tls_,
       [](config::TLS& t) {
         t.CertFile = TlsFile("client.pem");
         t.KeyFile = TlsFile("server.key");
       },
       {settings + "redis.keyFile " + TlsFile("server.key") +
        " is not the key of the certificate of redis.certFile"}},
  };
  // What must never be shown: the password, and the body of every key involved.
  const std::string password = "pw-never-shown";
  std::vector<std::string> secrets{password};
  for (const char* key : {"server.key", "client.key", "ca.key"}) {
    std::istringstream lines(Contents(TlsFile(key)));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() != '-') secrets.push_back(line);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Redis cfg = Section(c.addr);
    cfg.Password = password;
    c.change(cfg.Tls);
    auto opened = NewRedisDB(cfg);
    if (opened.cleanup) opened.cleanup();
    ASSERT_FALSE(opened.status.ok());
    EXPECT_EQ(opened.client, nullptr);
    const std::string& text = opened.status.message();
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    for (const std::string& part : c.parts) EXPECT_THAT(text, HasSubstr(part));
    for (const std::string& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// Connections that verify and work: the name checked as a DNS name or an IP address, a server
// name set for a certificate that does not carry the host, and a client certificate for a server
// that requires one.
TEST_F(RedisTlsTest, VerifiedConnectionsServeCommands) {
  velmora::testing::ServerProcess misnamed;
  ASSERT_TRUE(StartTlsServer(misnamed, binary_, TlsFile("misnamed.pem")));
  const std::string port = tls_.substr(tls_.rfind(':') + 1);
  struct Case {
    std::string name;
    std::string addr;
    std::function<void(config::TLS&)> change;
  };
  const std::vector<Case> cases = {
      {"an IP address", tls_, [](config::TLS&) {}},
      {"a host name", "localhost:" + port, [](config::TLS&) {}},
      {"the server name set", misnamed.address(),
       [](config::TLS& t) { t.ServerName = "elsewhere.test"; }},
      {"a client certificate", mutual_,
       [](config::TLS& t) {
         t.CertFile = TlsFile("client.pem");
         t.KeyFile = TlsFile("client.key");
       }},
  };
  const std::string key = "redis-tls-test/" + std::to_string(getpid()) + "/verified";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Redis cfg = Section(c.addr);
    c.change(cfg.Tls);
    auto opened = NewRedisDB(cfg);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    auto ctx = Context::Background();
    EXPECT_TRUE(opened.client->Set(ctx, key, c.name, 10s).ok());
    auto got = opened.client->Get(ctx, key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.name);
    opened.cleanup();
  }
}

// An ACL user logs in with its name and password (AUTH username password) and gets that user's
// rights, not the default user's.
TEST_F(RedisTlsTest, AclUserLogsInWithItsNameAndPassword) {
  const std::string user = "velmora-acl-" + std::to_string(getpid());
  const std::string prefix = "acl-test/" + std::to_string(getpid()) + "/";
  auto admin = NewRedisDB(Section(tls_));
  ASSERT_TRUE(admin.status.ok()) << admin.status.message();
  auto& commands = dynamic_cast<CommandClient&>(*admin.client);
  auto ctx = Context::Background();
  auto made = commands.Do(
      ctx, {"ACL", "SETUSER", user, "reset", "on", ">acl-pw", "~" + prefix + "*", "+@all"});
  ASSERT_TRUE(made.ok() && made->str == "OK") << (made.ok() ? made->str : made.error().message());

  config::Redis cfg = Section(tls_);
  cfg.Username = user;
  cfg.Password = "acl-pw";
  auto opened = NewRedisDB(cfg);
  ASSERT_TRUE(opened.status.ok()) << opened.status.message();
  EXPECT_TRUE(opened.client->Set(ctx, prefix + "k", "v", 10s).ok());
  auto whoami = dynamic_cast<CommandClient&>(*opened.client).Do(ctx, {"ACL", "WHOAMI"});
  ASSERT_TRUE(whoami.ok());
  EXPECT_EQ(whoami->str, user);
  // Keys outside the user's pattern are refused: the connection is the user's.
  Status refused = opened.client->Set(ctx, "outside-" + prefix, "v", 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr("NOPERM"));
  opened.cleanup();

  for (std::string wrong : {"nope", ""}) {
    SCOPED_TRACE("password \"" + wrong + "\"");
    cfg.Password = wrong;
    auto failed = NewRedisDB(cfg);
    if (failed.cleanup) failed.cleanup();
    ASSERT_FALSE(failed.status.ok());
    EXPECT_THAT(failed.status.message(), HasSubstr("WRONGPASS"));
  }
  (void)commands.Do(ctx, {"ACL", "DELUSER", user});
  (void)commands.Do(ctx, {"DEL", prefix + "k"});
  admin.cleanup();
}

// Commands go over pooled connections, each set up once; a new connection to the same server
// resumes the TLS session of an earlier one instead of a full handshake.
TEST_F(RedisTlsTest, ConnectionsAndSessionsAreReused) {
  auto tls = TlsConfig::New(TestTls());
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  Options opts;
  opts.tls = *tls;
  opts.pool_size = 1;
  RedisClient client(tls_, opts);
  auto ctx = Context::Background();
  auto first = client.Do(ctx, {"CLIENT", "ID"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Ping(ctx).ok());
  auto last = client.Do(ctx, {"CLIENT", "ID"});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->integer, first->integer) << "a command went over a new connection";
  client.Close();

  // A set-up of its own, which has no session yet.
  tls = TlsConfig::New(TestTls());
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  opts.tls = *tls;
  auto a = Conn::Dial(ctx, tls_, opts);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_NE((*a)->tls(), nullptr);
  EXPECT_FALSE((*a)->tls()->resumed());
  // A TLS 1.3 server hands out its session tickets after the handshake: they are read with the
  // first reply.
  ASSERT_TRUE((*a)->Do(ctx, {"PING"}).ok());
  auto b = Conn::Dial(ctx, tls_, opts);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE((*b)->tls()->resumed());
  auto pong = (*b)->Do(ctx, {"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->str, "PONG");
  const PeerCertificate peer = (*b)->tls()->peer();
  EXPECT_EQ(peer.subject, "CN=localhost");
  EXPECT_EQ(peer.issuer, "CN=velmora test CA");
}

// A server that restarts closes every pooled connection, TLS ones too; the next command goes
// over a new connection.
TEST_F(RedisTlsTest, ConnectionsTheServerClosedAreNotUsed) {
  velmora::testing::ServerProcess server;
  ASSERT_TRUE(StartTlsServer(server, binary_, TlsFile("server.pem")));
  auto tls = TlsConfig::New(TestTls());
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  Options opts;
  opts.tls = *tls;
  RedisClient client(server.address(), opts);
  auto ctx = Context::Background();
  ASSERT_TRUE(client.Set(ctx, "k", "1", 0ms).ok());  // leaves its connection in the pool

  server.Stop(SIGKILL);
  ASSERT_TRUE(server.Restart());
  Status s = client.Set(ctx, "k", "2", 0ms);
  EXPECT_TRUE(s.ok()) << s.message();
  client.Close();
}

}  // namespace
}  // namespace platform::redis
