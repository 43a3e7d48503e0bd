// The service against a gateway that serves TLS with a certificate of a private CA and requires
// access tokens, with the token server stand-in: the settings from the environment, tokens that
// expire every two seconds, wrong credentials, a token server that goes away for a while. Each
// case starts its own gateway, token server and service; the platform API stand-in is shared.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "harness/fixture.h"
#include "support/certificates.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "e2e-token-signing-key";
constexpr const char* kSecret = "Flow-Worker-Secret-7d1f";

const char* kSetStatus = R"({"table": {"id": "t_orders", "name": "orders"},
  "selectType": "记录选择", "selectRecord": [{"id": "o3"}],
  "updateField": [{"id": "status", "updateValue": {"value": "secured"}}]})";

const char* kUnknownVariable = R"({"table": {"id": "t_orders", "name": "orders"},
  "selectType": "记录选择", "selectRecord": [{"id": "o3"}],
  "updateField": [{"id": "note", "updateValue": {"value": "${nobody}"}}]})";

class SecuredGatewayTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() {
    if (!OpenProject("e2esecured")) return;
    api_ = std::make_unique<DevApi>();
    const std::string dir = MakeScratchDir("secured-api");
    ready_ = api_->Start(dir, servers_.mongo, servers_.redis) &&
             velmora::testing::MakeCertificates(dir, {"localhost"}, certs_, cert_error_);
  }

  static void TearDownTestSuite() {
    api_.reset();
    CloseProject();
  }

  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(ready_) << "the platform API stand-in or the certificates failed: " << cert_error_;
    dir_ = MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform_->SeedRecords(project_);
  }

  void TearDown() override {
    if (service_.running()) service_.Stop();
  }

  // The token server with the worker's credentials and tokens good for `lifetime_ms`.
  void StartAuth(int lifetime_ms) {
    ASSERT_TRUE(auth_.Start(dir_, {"--client-id", "worker", "--client-secret", kSecret, "--key",
                                   kKey, "--lifetime-ms", std::to_string(lifetime_ms)}));
  }

  // A gateway serving TLS with the private CA's certificate for "localhost", requiring tokens.
  void StartSecuredGateway() {
    ASSERT_TRUE(gateway_.Start(
        dir_, {"--tls-cert", certs_.cert, "--tls-key", certs_.key, "--token-key", kKey}));
  }

  std::string Localhost() const {
    return "localhost:" + gateway_.gateway().substr(gateway_.gateway().rfind(':') + 1);
  }

  ServiceConfig SecuredConfig() const {
    ServiceConfig c = MqttConfig(servers_, Localhost(), api_->address());
    c.plaintext = false;
    c.metrics_addr = "127.0.0.1:0";
    return c;
  }

  // The environment that reaches the secured gateway: the CA, and the credentials.
  std::vector<std::string> SecuredEnv(const std::string& secret = kSecret) const {
    return {"ZEEBE_CA_CERTIFICATE_PATH=" + certs_.ca, "ZEEBE_CLIENT_ID=worker",
            "ZEEBE_CLIENT_SECRET=" + secret, "ZEEBE_AUTHORIZATION_SERVER_URL=" + auth_.url()};
  }

  // The metrics listener's address, from the service's log line.
  std::string Listener() {
    std::string listener;
    WaitUntil(
        [&] {
          std::smatch m;
          const std::string err = service_.err();
          if (std::regex_search(err, m,
                                std::regex("metrics listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
            listener = m[1];
          }
          return !listener.empty() || !service_.running();
        },
        kWaitCap);
    EXPECT_FALSE(listener.empty()) << service_.err();
    return listener;
  }

  // Runs one job and expects it completed.
  void ExpectJobCompletes() {
    const int64_t key = gateway_.Submit(Job(json::Decode(kSetStatus).value(), {}, project_));
    auto outcome = gateway_.WaitOutcome(key, kWaitCap);
    EXPECT_EQ(outcome.value("event", ""), "complete") << outcome << "\n" << service_.err();
  }

  // Neither the secret nor any token the gateway saw is in what the service wrote, nor in what
  // it sent the gateway (a failed job's message, say).
  void ExpectNoSecretOrTokenIn(std::string text, const std::string& secret = kSecret) {
    for (const auto& r : gateway_.Records()) text += json::Dump(r);
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    json::Value calls = gateway_.TokenCalls();
    ASSERT_TRUE(calls.is_object());
    for (const auto& [token, count] : calls["tokens"].items()) {
      EXPECT_THAT(text, Not(HasSubstr(token)));
    }
  }

  static std::unique_ptr<DevApi> api_;
  static bool ready_;
  static velmora::testing::Certificates certs_;
  static std::string cert_error_;
  std::string dir_;
  DevAuth auth_;
  DevGateway gateway_;
  Service service_;
};

std::unique_ptr<DevApi> SecuredGatewayTest::api_;
bool SecuredGatewayTest::ready_ = false;
velmora::testing::Certificates SecuredGatewayTest::certs_;
std::string SecuredGatewayTest::cert_error_;

TEST_F(SecuredGatewayTest, TokensOfTwoSecondsAreRenewedWhileJobsComplete) {
  StartAuth(2000);
  StartSecuredGateway();
  ASSERT_TRUE(service_.Start(dir_, SecuredConfig(), "velmora", SecuredEnv()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 7; ++i) {
    ExpectJobCompletes();
    std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
  }
  json::Value calls = gateway_.TokenCalls();
  EXPECT_EQ(calls["refused"], 0) << "every token was renewed before the gateway stopped taking it";
  EXPECT_GE(calls["tokens"].size(), 3u) << calls;
  for (const auto& r : auth_.Requests()) {
    EXPECT_EQ(r["secretMatches"], true);
    EXPECT_EQ(r["audience"], "localhost");
  }
  for (const auto& r : gateway_.Records()) EXPECT_NE(r.value("event", ""), "fail") << r;
  // A job failing on its own reports its failure through the same gateway, token and all.
  const int64_t failing =
      gateway_.Submit(Job(json::Decode(kUnknownVariable).value(), {}, project_));
  auto outcome = gateway_.WaitOutcome(failing, kWaitCap);
  EXPECT_EQ(outcome.value("event", ""), "fail") << outcome << "\n" << service_.err();
  EXPECT_EQ(outcome.value("errorMessage", ""),
            "变量替换错误,替换模版[${nobody}]数据错误,变量值[nobody]不存在或格式不正确");
  ASSERT_EQ(service_.Stop(), 0);
  ExpectNoSecretOrTokenIn(service_.err() + service_.out());
}

TEST_F(SecuredGatewayTest, WithoutThePrivateCaActivationFailsNamingTheCertificateProblem) {
  StartAuth(60000);
  StartSecuredGateway();
  std::vector<std::string> env = SecuredEnv();
  env.erase(env.begin());  // no ZEEBE_CA_CERTIFICATE_PATH: the system's roots
  ASSERT_TRUE(service_.Start(dir_, SecuredConfig(), "velmora", env));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string err = service_.err();
        return err.find("activating jobs of type updateExTableRecord for worker default failed") !=
                   std::string::npos &&
               err.find(
                   "TLS: the gateway's certificate is not signed by a trusted CA (unknown "
                   "authority, issuer CN=velmora test CA; ZEEBE_CA_CERTIFICATE_PATH "
                   "(zeebe.caCertificatePath) names the roots): rpc error: code = Unavailable") !=
                   std::string::npos &&
               err.find(
                   "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL "
                   "routines::certificate verify failed") != std::string::npos;
      },
      kWaitCap))
      << service_.err();
  for (const auto& r : gateway_.Records()) EXPECT_NE(r.value("event", ""), "activate") << r;
  EXPECT_EQ(service_.Stop(), 0);
}

TEST_F(SecuredGatewayTest, AWrongSecretGivesClearLinesAndNoSecretAnywhere) {
  StartAuth(60000);
  StartSecuredGateway();
  const std::string wrong = "Not-The-Secret-55e0";
  ServiceConfig config = SecuredConfig();
  // The secret in the file this time, printed masked.
  config.print_config = true;
  config.zeebe_extra = "  clientId: worker\n  clientSecret: " + wrong +
                       "\n  authorizationServerUrl: " + auth_.url() + "\n";
  ASSERT_TRUE(service_.Start(dir_, config, "velmora", {"ZEEBE_CA_CERTIFICATE_PATH=" + certs_.ca}));
  const int64_t key = gateway_.Submit(Job(json::Decode(kSetStatus).value(), {}, project_));
  const std::string refusal = "access token from " + auth_.url() +
                              ": answered 401: invalid_client: Invalid client credentials";
  ASSERT_TRUE(service_.WaitErr(refusal, kWaitCap)) << service_.err();
  EXPECT_TRUE(
      service_.WaitErr("activating jobs of type updateExTableRecord for worker default "
                       "failed, next attempt in ",
                       kWaitCap));

  const std::string listener = Listener();
  HttpAnswer ready;
  WaitUntil(
      [&] {
        ready = Http(listener, "GET", "/readyz");
        return ready.status == 503 && ready.value["failed"].contains("auth");
      },
      kWaitCap);
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready.value["failed"]["auth"], refusal) << ready.body;
  const std::string metrics = Http(listener, "GET", "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("velmora_gateway_token_fetches_total{result=\"refused\"} "));
  EXPECT_EQ(gateway_.States()[key], "activatable") << "no call reached the gateway";

  EXPECT_THAT(service_.out(), HasSubstr("\"ClientSecret\": \"******\""));
  ASSERT_EQ(service_.Stop(), 0);
  for (const std::string& text : {service_.err(), service_.out(), ready.body, metrics}) {
    ExpectNoSecretOrTokenIn(text, wrong);
  }
}

TEST_F(SecuredGatewayTest, ATokenServerAwayForSecondsMakesActivationBackOffUntilItReturns) {
  StartAuth(2000);
  StartSecuredGateway();
  ASSERT_TRUE(service_.Start(dir_, SecuredConfig(), "velmora", SecuredEnv()));
  const std::string listener = Listener();
  ExpectJobCompletes();

  auth_.Stop();
  // The token held expires within two seconds and cannot be renewed.
  HttpAnswer ready;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ready = Http(listener, "GET", "/readyz");
        return ready.status == 503 && ready.value["failed"].contains("auth");
      },
      kWaitCap))
      << ready.body;
  EXPECT_THAT(ready.value["failed"]["auth"].dump(), HasSubstr("access token from " + auth_.url()));
  EXPECT_TRUE(service_.WaitErr("failed, next attempt in ", kWaitCap)) << service_.err();
  const int64_t key = gateway_.Submit(Job(json::Decode(kSetStatus).value(), {}, project_));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(gateway_.States()[key], "activatable");
  const std::string metrics = Http(listener, "GET", "/metrics").body;
  EXPECT_THAT(metrics, Not(HasSubstr("velmora_worker_activation_failures_total 0\n")));
  EXPECT_THAT(metrics, HasSubstr("velmora_gateway_token_fetches_total{result=\"error\"} "));

  ASSERT_TRUE(auth_.StartAgain());
  auto outcome = gateway_.WaitOutcome(key, kWaitCap);
  EXPECT_EQ(outcome.value("event", ""), "complete") << service_.err();
  for (const auto& r : gateway_.Records()) EXPECT_NE(r.value("event", ""), "fail") << r;
  EXPECT_TRUE(WaitUntil([&] { return Http(listener, "GET", "/readyz").status == 200; }, kWaitCap))
      << Http(listener, "GET", "/readyz").body;
  EXPECT_TRUE(service_.WaitErr("access token from " + auth_.url() + " obtained again", kWaitCap));
  ASSERT_EQ(service_.Stop(), 0);
  ExpectNoSecretOrTokenIn(service_.err() + service_.out());
}

// The token server's first token is too large for the gateway: the service fetches a new one at
// the refusal, says so in one warning, and the job completes.
TEST_F(SecuredGatewayTest, ATokenTooLargeForTheGatewayIsReplacedAndJobsComplete) {
  ASSERT_TRUE(auth_.Start(dir_, {"--client-id", "worker", "--client-secret", kSecret, "--key", kKey,
                                 "--oversized-tokens", "1", "--oversized-bytes", "9000"}));
  StartSecuredGateway();
  ASSERT_TRUE(service_.Start(dir_, SecuredConfig(), "velmora", SecuredEnv()));
  ExpectJobCompletes();
  EXPECT_EQ(auth_.Requests().size(), 2u);
  ASSERT_EQ(service_.Stop(), 0);
  const std::string err = service_.err();
  EXPECT_THAT(err, HasSubstr("refused the access token as too large"));
  EXPECT_THAT(err, HasSubstr("the gateway takes 8192 bytes of call metadata"));
  // No line could hold the refused token: each is shorter than it.
  std::istringstream lines(err + service_.out());
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 9000u);
  ExpectNoSecretOrTokenIn(err + service_.out());
}

// With the log in a file as JSON, what the worker and gRPC say about a gateway the service cannot
// use goes there as JSON lines, in the operator's form; standard error keeps only the start-up
// line written before the log section applies.
TEST_F(SecuredGatewayTest, GatewayFaultsGoToTheLogFileAsJsonLines) {
  ASSERT_TRUE(gateway_.Start(dir_));  // plaintext
  struct Case {
    const char* name;
    std::string gateway;
    bool plaintext;
    std::vector<std::string> in_file;  // texts of the lines the file must hold
  };
  const Case cases[] = {
      {"nothing listens",
       "127.0.0.1:1",
       true,
       {"activating jobs of type updateExTableRecord for worker default failed, next attempt in ",
        "Connection refused"}},
      {"TLS against a plaintext port",
       gateway_.gateway(),
       false,
       {"TLS: the gateway's port speaks plaintext, not TLS (set ZEEBE_INSECURE_CONNECTION "
        "(zeebe.usePlaintextConnection) to true)",
        "Handshake failed with fatal error SSL_ERROR_SSL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeScratchDir(std::string("json-log-") + (c.plaintext ? "a" : "b"));
    ServiceConfig config = MqttConfig(servers_, c.gateway, api_->address());
    config.plaintext = c.plaintext;
    config.log_output = "file";
    config.log_file = dir + "/logs/velmora.log";
    config.log_level = 4;
    // The file says "format: text"; the override of a key present in the file makes it JSON.
    ASSERT_TRUE(service_.Start(dir, config, "velmora", {"LOG.FORMAT=json"}));
    auto file_holds = [&](const std::string& text) {
      return ReadFile(config.log_file).find(text) != std::string::npos;
    };
    for (const auto& text : c.in_file) {
      EXPECT_TRUE(WaitUntil([&] { return file_holds(text); }, kWaitCap))
          << text << "\n"
          << ReadFile(config.log_file) << service_.err();
    }
    ASSERT_EQ(service_.Stop(), 0);

    std::istringstream file(ReadFile(config.log_file));
    int lines = 0;
    for (std::string line; std::getline(file, line); ++lines) {
      auto v = json::Decode(line);
      ASSERT_TRUE(v.ok() && v->is_object()) << "not a JSON line: " << line;
      EXPECT_TRUE(v->contains("level") && v->contains("msg") && v->contains("time")) << line;
      const std::string msg = v->value("msg", "");
      if (msg.find("activating jobs") != std::string::npos) {
        EXPECT_EQ((*v)["level"], "warning") << line;
      }
      if (msg.find("Handshake failed") != std::string::npos) {
        EXPECT_EQ((*v)["level"], "error") << line;
        EXPECT_THAT(v->value("grpc", ""), HasSubstr("ssl_transport_security.cc:")) << line;
      }
    }
    EXPECT_GT(lines, 0);
    std::istringstream err(service_.err());
    for (std::string line; std::getline(err, line);) {
      EXPECT_THAT(line, HasSubstr("服务启动")) << "only the start-up line on standard error";
    }
  }
}

// Where the gateway's address and the plaintext flag come from: the file names a gateway that is
// not there, over TLS unless said otherwise, and the environment points at the stand-in.
TEST_F(SecuredGatewayTest, TheEngineClientsVariablesOverrideTheFileAndTheGenericOverride) {
  ASSERT_TRUE(gateway_.Start(dir_));
  const std::string gw = gateway_.gateway();
  const std::string nowhere = "127.0.0.1:1";
  struct Case {
    const char* name;
    bool file_plaintext;
    std::vector<std::string> env;
    // The start-up line of a client set up beyond the file; empty: none is written.
    std::string settings_line;
  };
  const Case cases[] = {
      // The local stack's way (scripts/run): only the generic override, nothing else changes.
      {"generic override", true, {"ZEEBE.GATEWAYADDRESS=" + gw}, ""},
      {"engine client variables",
       false,
       {"ZEEBE_ADDRESS=" + gw, "ZEEBE_INSECURE_CONNECTION=true"},
       "workflow client: gateway " + gw +
           ", plaintext, keep-alive 45000 ms; from the environment: ZEEBE_ADDRESS, "
           "ZEEBE_INSECURE_CONNECTION"},
      {"engine client variable over the generic override",
       true,
       {"ZEEBE.GATEWAYADDRESS=" + nowhere, "ZEEBE_ADDRESS=" + gw},
       "workflow client: gateway " + gw +
           ", plaintext, keep-alive 45000 ms; from the environment: ZEEBE_ADDRESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = MqttConfig(servers_, nowhere, api_->address());
    config.plaintext = c.file_plaintext;
    ASSERT_TRUE(service_.Start(dir_, config, "velmora", c.env));
    ExpectJobCompletes();
    if (c.settings_line.empty()) {
      EXPECT_THAT(service_.err(), Not(HasSubstr("workflow client:")));
    } else {
      EXPECT_THAT(service_.err(), HasSubstr(c.settings_line));
    }
    EXPECT_EQ(service_.Stop(), 0);
  }
}

}  // namespace
}  // namespace velmora::e2e
