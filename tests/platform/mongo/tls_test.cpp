// MongoDB over TLS, with the connection string's own options, against FerretDB's TLS listener of
// scripts/services.sh (it requires a client certificate) and FerretDB servers of the test's own
// that serve an expired and a misnamed certificate.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/mongo/client.h"
#include "platform/mongo/db.h"
#include "support/json_text.h"
#include "support/server_process.h"
#include "support/service_env.h"
#include "support/temp_dir.h"

namespace platform::mongo {
namespace {

using namespace std::chrono_literals;
using velmora::testing::J;

// Drives NewMongoDB and DescribeTls with connection strings built here, and checks either a
// working round trip or the wording of the failure. SetUp fills the addresses and paths from the
// environment, With and Trusted turn them into query strings, and StartOwn launches servers that
// serve an unsuitable certificate. One test goes around the wrapper to the mongoc driver, to show
// what the refused options do there. Certificates are looked up by file name in tls_dir_, so the
// CA files, the server key and the bad certificates must all be in that directory.
class MongoTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_TLS_DIR", tls_dir_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO_TLS", tls_addr_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO_TLS_CLIENT_PEM", client_pem_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", plain_addr_);
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_FERRETDB_BIN", ferretdb_);
  }

  std::string File(const std::string& name) const { return tls_dir_ + "/" + name; }

  // "127.0.0.1:port" of a "mongodb://127.0.0.1:port/" address.
  static std::string Hosts(const std::string& addr) {
    std::string hosts = addr.substr(addr.find("://") + 3);
    return hosts.substr(0, hosts.find('/'));
  }

  // `addr` with the options, and a short server selection.
  static std::string With(const std::string& addr, const std::string& options) {
    // `addr` must end in "/", since the query string is appended directly, and `options` must not
    // begin with "&". The one-second limit keeps the failing cases short: the driver would
    // otherwise look for a usable server for 30 seconds.
    return addr + "?serverSelectionTimeoutMS=1000" + (options.empty() ? "" : "&" + options);
  }

  // The options that reach the test's TLS listener: the test CA and the client certificate.
  std::string Trusted() const {
    // The paths go into the query string as they are, so they must not hold characters with a
    // meaning there, such as "&" or "%".
    return "tls=true&tlsCAFile=" + File("ca.pem") + "&tlsCertificateKeyFile=" + client_pem_;
  }

  // A FerretDB of the test's own, listening with TLS only and serving `cert`.
  bool StartOwn(velmora::testing::ServerProcess& server, const velmora::testing::TempDir& dir,
                const std::string& cert) {
    return server.Start(
        [&](int port) {
          // Data and state live under a directory named after the port, so two servers sharing one
          // TempDir do not open the same SQLite files.
          const std::string base = dir.File(std::to_string(port));
          std::system(("mkdir -p " + base + "/data " + base + "/state").c_str());
          // No CA for clients is passed, so these servers ask for no client certificate and the
          // cases against them can give tlsCAFile alone. Every `cert` is paired with the same
          // server.key and must have been issued for it. Port 0 for the debug listener lets the
          // system pick one, so servers running side by side do not collide.
          return std::vector<std::string>{ferretdb_,
                                          "--handler=sqlite",
                                          "--sqlite-url=file:" + base + "/data/",
                                          "--listen-addr=",
                                          "--listen-tls=127.0.0.1:" + std::to_string(port),
                                          "--listen-tls-cert-file=" + File(cert),
                                          "--listen-tls-key-file=" + File("server.key"),
                                          "--debug-addr=127.0.0.1:0",
                                          "--state-dir=" + base + "/state",
                                          "--telemetry=disable",
                                          "--log-level=error"};
        },
        dir.File("ferretdb.log"));
  }

  std::string tls_dir_, tls_addr_, client_pem_, plain_addr_, ferretdb_;
};

TEST_F(MongoTlsTest, PingAndQueryOverTlsWithAClientCertificate) {
  config::Mongo cfg;
  cfg.Addr = With(tls_addr_, Trusted());
  auto opened = NewMongoDB(cfg);
  ASSERT_TRUE(opened.status.ok()) << opened.status.message();
  const Context ctx = Context::Background();
  // The process id keeps two runs against the same server apart, so the fixed _id "t1" cannot
  // clash between them.
  Collection coll(opened.client, "mongo_tls_" + std::to_string(::getpid()), "records");
  ASSERT_TRUE(coll.InsertOne(ctx, J(R"({"_id":"t1","over":"tls"})")).ok());
  auto found = FindByID(ctx, coll, "t1");
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The document was stored with "_id" and comes back with "id": FindByID hands out the renamed
  // key.
  EXPECT_EQ(*found, J(R"({"id":"t1","over":"tls"})"));
  // Dropped while the client is still open, as the collection works through it. A failed drop is
  // only recorded, so the clean-up below still runs.
  EXPECT_TRUE(coll.Drop(ctx).ok());
  opened.cleanup();
}

TEST_F(MongoTlsTest, StartUpFailuresNameTheServerAndTheCause) {
  velmora::testing::TempDir dir("mongo-tls");
  // Declared after `dir` and therefore destroyed before it: the servers keep their data and log in
  // that directory.
  velmora::testing::ServerProcess expired, misnamed;
  ASSERT_TRUE(StartOwn(expired, dir, "expired.pem"));
  ASSERT_TRUE(StartOwn(misnamed, dir, "misnamed.pem"));
  const std::string expired_addr = "mongodb://" + expired.address() + "/";
  const std::string misnamed_addr = "mongodb://" + misnamed.address() + "/";
  // Leaves out the client certificate on purpose. That is enough for the test's own servers, and
  // against tls_addr_ it is the very mistake one case is about.
  const std::string ca = "tls=true&tlsCAFile=" + File("ca.pem");
  struct Case {
    std::string name;
    std::string addr;
    std::string want;  // after "Mongo客户端Ping错误: mongodb://<host>: ... ; <host>: "
  };
  // Each case gets one thing wrong and keeps the rest right, so the reported cause can only be
  // that one. The first, for example, still presents a valid client certificate and only the CA
  // differs. The text for the expired certificate stops before the date, which depends on the
  // certificate.
  const Case cases[] = {
      {"another CA",
       With(tls_addr_,
            "tls=true&tlsCAFile=" + File("other-ca.pem") + "&tlsCertificateKeyFile=" + client_pem_),
       "TLS: the server's certificate is not signed by a CA of tlsCAFile " + File("other-ca.pem")},
      {"an expired certificate", With(expired_addr, ca),
       "TLS: the server's certificate has expired (not after "},
      {"a certificate for another name", With(misnamed_addr, ca),
       "TLS: the server's certificate does not name 127.0.0.1 (it names DNS:elsewhere.test)"},
      {"no client certificate where one is required", With(tls_addr_, ca),
       "TLS: the server requires a client certificate (tlsCertificateKeyFile is not set)"},
      {"no TLS to the TLS port", With(tls_addr_, ""),
       "TLS: the port speaks TLS, the client does not (set tls=true)"},
      {"TLS to the port without TLS", With(plain_addr_, ca),
       "TLS: the port does not answer TLS: a port without TLS? (tls=true is set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Mongo cfg;
    cfg.Addr = c.addr;
    auto opened = NewMongoDB(cfg);
    // Run before the assertions, since a failed ASSERT leaves the function at once. The status is
    // a separate member and can still be read afterwards.
    if (opened.cleanup) opened.cleanup();
    ASSERT_FALSE(opened.status.ok());
    const std::string& msg = opened.status.message();
    const std::string host = Hosts(c.addr);
    // rfind with position 0 can match only at the start, which makes this a "begins with" check.
    EXPECT_EQ(msg.rfind("Mongo客户端Ping错误: mongodb://" + host + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("; " + host + ": " + c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

TEST_F(MongoTlsTest, OptionsThatSkipCertificateChecksAreRefused) {
  // These options alone connect successfully, so a refusal below is due to the one option appended
  // to them. The two cases written "=false" confirm it by connecting.
  const std::string trusted = Trusted();
  struct Case {
    std::string options;
    std::string want;  // the whole error
  };
  auto skips = [](const std::string& name) {
    return "创建Mongo客户端错误: mongo.addr: " + name +
           "=true would let a connection through without checking the server's certificate, "
           "which the service does not do: remove it";
  };
  // The older "ssl" spelling is reported under its "tls" name, so the expected text differs from
  // what the address says. As the whole message is compared, the password case also proves that
  // the password's value is not repeated in the error.
  const Case cases[] = {
      {"tlsInsecure=true", skips("tlsInsecure")},
      {"tlsAllowInvalidCertificates=true", skips("tlsAllowInvalidCertificates")},
      {"sslAllowInvalidCertificates=true", skips("tlsAllowInvalidCertificates")},
      {"tlsAllowInvalidHostnames=true", skips("tlsAllowInvalidHostnames")},
      {"tlsDisableCertificateRevocationCheck=true", skips("tlsDisableCertificateRevocationCheck")},
      {"tlsDisableOCSPEndpointCheck=true", skips("tlsDisableOCSPEndpointCheck")},
      {"tlsCertificateKeyFilePassword=key-secret-pw",
       "创建Mongo客户端错误: mongo.addr: tlsCertificateKeyFilePassword is not taken: a password in "
       "the address would be shown wherever the address is; give tlsCertificateKeyFile a key "
       "without a passphrase, readable by the service only"},
      // Written false, they skip nothing.
      {"tlsInsecure=false", ""},
      {"tlsAllowInvalidCertificates=false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    config::Mongo cfg;
    cfg.Addr = With(tls_addr_, trusted + "&" + c.options);
    auto opened = NewMongoDB(cfg);
    if (opened.cleanup) opened.cleanup();
    // Success is mapped to an empty text, so an empty `want` means "must connect" and one
    // comparison serves both kinds of case.
    EXPECT_EQ(opened.status.ok() ? "" : opened.status.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_FALSE(opened.cleanup) << "nothing is opened";
    }
  }
  // Files named while tls=false: the connection would go unencrypted.
  config::Mongo off;
  // Uses the port without TLS, where an unencrypted connection would succeed: only the check of
  // the options can make this fail.
  off.Addr = With(plain_addr_, "tls=false&tlsCAFile=" + File("ca.pem"));
  auto opened = NewMongoDB(off);
  EXPECT_EQ(opened.status.message(),
            "创建Mongo客户端错误: mongo.addr: tlsCAFile is set but tls=false: the connection would "
            "not be encrypted");
}

// What the refusal rests on: the driver, given those options, connects where the certificate
// check fails.
TEST_F(MongoTlsTest, TheDriverSkipsTheChecksTheRefusedOptionsName) {
  velmora::testing::TempDir dir("mongo-tls-driver");
  velmora::testing::ServerProcess misnamed;
  ASSERT_TRUE(StartOwn(misnamed, dir, "misnamed.pem"));
  // The client certificate is valid and only the CA is wrong, so the server accepts the client and
  // the verdict rests on the client's own check.
  const std::string other_ca =
      "tls=true&tlsCertificateKeyFile=" + client_pem_ + "&tlsCAFile=" + File("other-ca.pem");
  const std::string misnamed_addr = "mongodb://" + misnamed.address() + "/";
  const std::string ca = "tls=true&tlsCAFile=" + File("ca.pem");
  struct Case {
    std::string addr;
    bool want_ping;
  };
  // Each base address appears once as it is, where the ping must fail, and then with a skipping
  // option, where it must succeed. The pair shows that the option, and nothing else, changes the
  // outcome.
  const Case cases[] = {
      {With(tls_addr_, other_ca), false},
      {With(tls_addr_, other_ca + "&tlsAllowInvalidCertificates=true"), true},
      {With(tls_addr_, other_ca + "&tlsInsecure=true"), true},
      {With(misnamed_addr, ca), false},
      {With(misnamed_addr, ca + "&tlsAllowInvalidHostnames=true"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // This only parses the address and gives null if it is malformed. No connection is made until
    // the first command.
    mongoc_client_t* client = mongoc_client_new(c.addr.c_str());
    ASSERT_NE(client, nullptr);
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    bson_error_t error;
    // The ping forces server selection and with it the TLS handshake, so its result tells whether
    // the certificate was accepted. The command only borrows `ping`, which is why it is destroyed
    // separately.
    const bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &error);
    EXPECT_EQ(ok, c.want_ping) << error.message;
    bson_destroy(ping);
    mongoc_client_destroy(client);
  }
}

TEST_F(MongoTlsTest, DescribeNamesTheCertificateVerified) {
  EXPECT_EQ(DescribeTls(plain_addr_, 3s), "TLS off");
  const std::string on = DescribeTls(With(tls_addr_, Trusted()), 3s);
  EXPECT_EQ(on.rfind("TLS on, server certificate CN=localhost (DNS:localhost, IP:127.0.0.1), "
                     "issued by CN=velmora test CA, valid until ",
                     0),
            0u)
      << on;
  EXPECT_NE(on.find(" verified with tlsCAFile " + File("ca.pem")), std::string::npos) << on;
}

}  // namespace
}  // namespace platform::mongo
