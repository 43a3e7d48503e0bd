// The workflow client against a gateway that serves TLS with a certificate of a private CA and
// requires access tokens: the settings read from the environment over the file, the CA and the
// certificate name, the token on every call, and the one resend after a refused token.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "fixture.h"
#include "platform/flow/worker.h"
#include "support/certificates.h"
#include "support/relay.h"
#include "support/temp_dir.h"
#include "tools/devauth/server.h"

namespace flowtest {
namespace {

using platform::Context;
using platform::flow::ApplyClientEnvironment;
using platform::flow::Getenv;
using platform::flow::NewZeebeWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "gateway-signing-key";
constexpr const char* kSecret = "Secret-of-the-flow-worker";
// A token larger than the 8192 bytes of metadata a gRPC server takes by default.
constexpr std::size_t kOversized = 9000;

// An environment of the test's own.
Getenv Env(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](const char* name) -> const char* {
    auto it = held->find(name);
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

TEST(ClientEnvironmentTest, TheEngineClientsVariablesWinOverTheFile) {
  platform::config::Zeebe file;
  file.GatewayAddress = "file:26500";
  file.UsePlaintextConnection = true;
  file.ClientSecret = "from-the-file";
  file.KeepAlive = 1000;
  file.TenantIds = {"file-tenant"};

  // Nothing set, or set to the empty text: the file's values.
  for (const auto& env : {Env({}), Env({{"ZEEBE_ADDRESS", ""}, {"ZEEBE_CLIENT_SECRET", ""}})}) {
    std::vector<std::string> applied;
    auto s = ApplyClientEnvironment(file, env, &applied);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->GatewayAddress, "file:26500");
    EXPECT_TRUE(s->UsePlaintextConnection);
    EXPECT_EQ(s->ClientSecret, "from-the-file");
    EXPECT_EQ(s->TenantIds, std::vector<std::string>{"file-tenant"});
    EXPECT_TRUE(applied.empty());
  }

  std::vector<std::string> applied;
  auto s = ApplyClientEnvironment(file,
                                  Env({{"ZEEBE_ADDRESS", "env:443"},
                                       {"ZEEBE_INSECURE_CONNECTION", "False"},
                                       {"ZEEBE_CA_CERTIFICATE_PATH", "/etc/ca.pem"},
                                       {"ZEEBE_OVERRIDE_AUTHORITY", "gw.internal"},
                                       {"ZEEBE_KEEP_ALIVE", "30000"},
                                       {"ZEEBE_CLIENT_ID", "id"},
                                       {"ZEEBE_CLIENT_SECRET", "from-the-env"},
                                       {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://auth/token"},
                                       {"ZEEBE_TOKEN_AUDIENCE", "zeebe-api"},
                                       {"ZEEBE_TOKEN_SCOPE", "jobs"},
                                       {"ZEEBE_DEFAULT_JOB_WORKER_TENANT_IDS", " t1 , ,t2,"}}),
                                  &applied);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->GatewayAddress, "env:443");
  EXPECT_FALSE(s->UsePlaintextConnection);
  EXPECT_EQ(s->CaCertificatePath, "/etc/ca.pem");
  EXPECT_EQ(s->OverrideAuthority, "gw.internal");
  EXPECT_EQ(s->KeepAlive, 30000);
  EXPECT_EQ(s->ClientId, "id");
  EXPECT_EQ(s->ClientSecret, "from-the-env");
  EXPECT_EQ(s->AuthorizationServerUrl, "https://auth/token");
  EXPECT_EQ(s->TokenAudience, "zeebe-api");
  EXPECT_EQ(s->TokenScope, "jobs");
  EXPECT_EQ(s->TenantIds, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(applied.size(), 11u);

  file.UsePlaintextConnection = false;
  EXPECT_TRUE(ApplyClientEnvironment(file, Env({{"ZEEBE_INSECURE_CONNECTION", "TRUE"}}))
                  ->UsePlaintextConnection);
}

TEST(ClientEnvironmentTest, AValueThatMeansNothingIsRefusedNamingTheVariable) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"ZEEBE_INSECURE_CONNECTION", "yes"}},
       R"(ZEEBE_INSECURE_CONNECTION must be true or false, got "yes")"},
      {{{"ZEEBE_KEEP_ALIVE", "45s"}},
       R"(ZEEBE_KEEP_ALIVE must be a number of milliseconds, got "45s")"},
      {{{"ZEEBE_KEEP_ALIVE", "-1"}},
       R"(ZEEBE_KEEP_ALIVE must be a number of milliseconds, got "-1")"},
  };
  for (const auto& [vars, message] : cases) {
    auto s = ApplyClientEnvironment({}, Env(vars));
    ASSERT_FALSE(s.ok()) << message;
    EXPECT_EQ(s.error().message(), message);
  }
}

TEST(ClientEnvironmentTest, TheAudienceDefaultsToTheGatewaysHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gw.example.com:443", "gw.example.com"},
      {"gw.example.com", "gw.example.com"},
      {"[::1]:26500", "::1"},
      {"dns:///zeebe.svc:26500", "zeebe.svc"},
      {"127.0.0.1:26500", "127.0.0.1"},
  };
  for (const auto& [address, host] : cases) {
    EXPECT_EQ(platform::flow::AddressHost(address), host) << address;
  }
}

TEST(NewZeebeTest, SettingsThatCannotWorkStopStartUpNamingTheSetting) {
  velmora::testing::TempDir dir("velmora-zeebe");
  const std::string not_pem = dir.Write("not.pem", "just text\n");
  const std::map<std::string, std::string> auth = {
      {"ZEEBE_CLIENT_ID", "worker"},
      {"ZEEBE_CLIENT_SECRET", kSecret},
  };
  auto with = [&](std::map<std::string, std::string> vars) {
    vars.insert(auth.begin(), auth.end());
    return vars;
  };
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"ZEEBE_CLIENT_ID", "worker"}},
       "OAuth client credentials need both a client id and a client secret: ZEEBE_CLIENT_SECRET "
       "(zeebe.clientSecret) is not set"},
      {{{"ZEEBE_CLIENT_SECRET", kSecret}},
       "OAuth client credentials need both a client id and a client secret: ZEEBE_CLIENT_ID "
       "(zeebe.clientId) is not set"},
      {with({}),
       "OAuth client credentials are set but no authorization server: set "
       "ZEEBE_AUTHORIZATION_SERVER_URL (zeebe.authorizationServerUrl) to the token endpoint"},
      {with({{"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://user:pw@auth/token"}}),
       "ZEEBE_AUTHORIZATION_SERVER_URL (zeebe.authorizationServerUrl) must be an http or https "
       "URL, got \"ftp://user:******@auth/token\""},
      {{{"ZEEBE_CA_CERTIFICATE_PATH", dir.File("missing.pem")}},
       "CA certificates (ZEEBE_CA_CERTIFICATE_PATH, zeebe.caCertificatePath): open " +
           dir.File("missing.pem")},
      {{{"ZEEBE_CA_CERTIFICATE_PATH", not_pem}},
       "CA certificates (ZEEBE_CA_CERTIFICATE_PATH, zeebe.caCertificatePath): " + not_pem +
           " holds no PEM certificate"},
  };
  for (const auto& [vars, cause] : cases) {
    auto zb = NewZeebeWith({"127.0.0.1:26500", false}, Env(vars));
    ASSERT_FALSE(zb.ok()) << cause;
    EXPECT_THAT(zb.error().message(), HasSubstr("创建流程引擎客户端错误: " + cause));
    EXPECT_THAT(zb.error().message(), Not(HasSubstr(kSecret)));
  }
}

// A gateway stand-in serving TLS with a certificate for "localhost" and "gateway.test" from a
// private CA, requiring tokens of a token server stand-in.
class SecuredGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(velmora::testing::MakeCertificates(dir_.path(), {"localhost", "gateway.test"},
                                                   certs_, error))
        << error;
    devgateway::DevGateway::Options g;
    g.tls_certificate_file = certs_.cert;
    g.tls_key_file = certs_.key;
    g.token_key = kKey;
    gateway_ = std::make_unique<devgateway::DevGateway>(g);
    ASSERT_TRUE(gateway_->Serve("127.0.0.1:0").ok());
    StartAuth(std::chrono::hours(1));
    log_ = std::make_shared<LineSink>();
    platform::log::SetSink(log_);
  }
  void TearDown() override {
    if (zb_.cleanup) zb_.cleanup();
    gateway_->Stop();
    platform::log::SetSink(platform::log::StderrSink());
  }

  // `oversized`: how many of the first tokens are too large for the gateway (9000 bytes).
  void StartAuth(std::chrono::milliseconds lifetime, std::chrono::seconds stated = {},
                 int oversized = 0) {
    devauth::DevAuth::Options a;
    a.oversized_tokens = oversized;
    a.oversized_bytes = kOversized;
    a.client_id = "worker";
    a.client_secret = kSecret;
    a.key = kKey;
    a.lifetime = lifetime;
    a.stated_lifetime = stated;
    auth_ = std::make_unique<devauth::DevAuth>(a);
    ASSERT_TRUE(auth_->Start("127.0.0.1", 0).ok());
  }

  std::string Local() const { return "localhost:" + std::to_string(gateway_->port()); }

  // The client's environment: the CA, and the credentials unless told otherwise.
  std::map<std::string, std::string> Vars(bool credentials = true) const {
    std::map<std::string, std::string> vars = {{"ZEEBE_CA_CERTIFICATE_PATH", certs_.ca}};
    if (credentials) {
      vars["ZEEBE_CLIENT_ID"] = "worker";
      vars["ZEEBE_CLIENT_SECRET"] = kSecret;
      vars["ZEEBE_AUTHORIZATION_SERVER_URL"] = auth_->url();
    }
    return vars;
  }

  // Connects with the file's address `address` (TLS) and the environment `vars`.
  void Connect(const std::string& address, const std::map<std::string, std::string>& vars) {
    auto zb = NewZeebeWith({address, false}, Env(vars));
    ASSERT_TRUE(zb.ok()) << zb.error().message();
    zb_ = *zb;
  }

  platform::Status Activate(std::vector<platform::flow::Job>& jobs) {
    gateway_protocol::ActivateJobsRequest req;
    req.set_type("updateExTableRecord");
    req.set_worker("test");
    req.set_timeout(60000);
    req.set_maxjobstoactivate(2);
    req.set_requesttimeout(-1);
    return zb_.client->ActivateJobs(std::chrono::system_clock::now() + std::chrono::seconds(10),
                                    req, [&](platform::flow::Job j) { jobs.push_back(j); });
  }

  int64_t TokenCalls(const std::string& token) {
    json::Value calls = gateway_->TokenCalls()["tokens"];
    return calls.contains(token) ? calls[token].get<int64_t>() : 0;
  }

  velmora::testing::TempDir dir_{"velmora-tls"};
  velmora::testing::Certificates certs_;
  std::unique_ptr<devgateway::DevGateway> gateway_;
  std::unique_ptr<devauth::DevAuth> auth_;
  platform::flow::Zeebe zb_;
  std::shared_ptr<LineSink> log_;
};

TEST_F(SecuredGatewayTest, EveryCallCarriesTheOneTokenThroughTlsWithThePrivateCa) {
  gateway_->AddJobs({devgateway::JobDraft{}, devgateway::JobDraft{}});
  Connect(Local(), Vars());
  std::vector<platform::flow::Job> jobs;
  auto activated = Activate(jobs);
  ASSERT_TRUE(activated.ok()) << activated.message();
  ASSERT_EQ(jobs.size(), 2u);
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(zb_.client->CompleteJob(ctx, jobs[0].Key, "{}").ok());
  ASSERT_TRUE(zb_.client->FailJob(ctx, jobs[1].Key, 0, "no", {}).ok());

  json::Value calls = gateway_->TokenCalls();
  EXPECT_EQ(calls["refused"], 0);
  ASSERT_EQ(calls["tokens"].size(), 1u) << calls;
  EXPECT_EQ(calls["tokens"].begin().value(), 3);
  auto requests = auth_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["audience"], "localhost") << "the gateway's host, when none is given";
  // The start-up line says where the settings came from, never the secret.
  auto lines = log_->Matching("workflow client: gateway " + Local() +
                              ", TLS with the root certificates of " + certs_.ca);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("access tokens for client worker from " + auth_->url()));
  EXPECT_THAT(lines[0], HasSubstr("from the environment: ZEEBE_CA_CERTIFICATE_PATH, "
                                  "ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET"));
  for (const auto& line : log_->lines()) EXPECT_THAT(line, Not(HasSubstr(kSecret)));
}

// A gateway far away: every chunk takes 60 ms each way, so the TLS and HTTP/2 set-up takes
// several hundred milliseconds. The first call waits for the connection and goes through; the
// calls after it reuse that connection.
TEST_F(SecuredGatewayTest, AGatewayBehindASlowLinkIsReachedOverTls) {
  velmora::testing::DelayRelay relay(
      "127.0.0.1:" + std::to_string(gateway_->port()),
      {std::chrono::milliseconds(60), std::chrono::milliseconds(60)});
  ASSERT_NE(relay.port(), 0);
  gateway_->AddJobs({devgateway::JobDraft{}});
  Connect("localhost:" + std::to_string(relay.port()), Vars());
  const auto started = std::chrono::steady_clock::now();
  std::vector<platform::flow::Job> jobs;
  auto activated = Activate(jobs);
  ASSERT_TRUE(activated.ok()) << activated.message();
  ASSERT_EQ(jobs.size(), 1u);
  // The set-up did take the time of a far gateway: this is not a link that only looks slow.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(zb_.client->CompleteJob(ctx, jobs[0].Key, "{}").ok());
  EXPECT_EQ(relay.accepted(), 1) << "one connection, set up once";
}

TEST_F(SecuredGatewayTest, WithoutATokenTheGatewayRefusesTheCall) {
  Connect(Local(), Vars(/*credentials=*/false));
  std::vector<platform::flow::Job> jobs;
  auto activated = Activate(jobs);
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.message(),
            "rpc error: code = Unauthenticated desc = access token: no access token");
}

// A certificate for the same names, signed by the same CA, that expired yesterday; empty when
// openssl failed.
std::string MakeExpiredCertificate(const std::string& dir) {
  const std::string out = dir + "/expired.pem";
  const std::string command = "cd '" + dir +
                              "' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                              "-days -1 -out expired.pem -extfile server.ext >openssl-expired.log "
                              "2>&1";
  return std::system(command.c_str()) == 0 ? out : "";
}

// Every way TLS with the gateway can fail is named in the worker's line, with the setting to look
// at; gRPC's own lines about the handshake go to the service's log too.
TEST_F(SecuredGatewayTest, EachTlsFailureIsNamedInTheWorkersLine) {
  const std::string expired = MakeExpiredCertificate(dir_.path());
  ASSERT_FALSE(expired.empty()) << "openssl failed, see " << dir_.path();
  devgateway::DevGateway::Options o;
  o.tls_certificate_file = expired;
  o.tls_key_file = certs_.key;
  o.token_key = kKey;
  devgateway::DevGateway expired_gateway(o);
  ASSERT_TRUE(expired_gateway.Serve("127.0.0.1:0").ok());
  o = {};
  o.token_key = kKey;
  devgateway::DevGateway plain_gateway(o);
  ASSERT_TRUE(plain_gateway.Serve("127.0.0.1:0").ok());
  auto localhost = [](const devgateway::DevGateway& g) {
    return "localhost:" + std::to_string(g.port());
  };

  struct Case {
    const char* name;
    std::string address;
    std::map<std::string, std::string> vars;
    std::string cause;  // empty: jobs are activated
    // gRPC itself logs the failed handshake (with OpenSSL's words only).
    bool grpc_logs = false;
  };
  const std::string ca = certs_.ca;
  const std::vector<Case> cases = {
      {"expired",
       localhost(expired_gateway),
       {{"ZEEBE_CA_CERTIFICATE_PATH", ca}},
       "TLS: the gateway's certificate has expired (not after ",
       true},
      {"the system's roots",
       Local(),
       {},
       "TLS: the gateway's certificate is not signed by a trusted CA (unknown authority, issuer "
       "CN=velmora test CA; ZEEBE_CA_CERTIFICATE_PATH (zeebe.caCertificatePath) names the roots)",
       true},
      {"another CA",
       Local(),
       {{"ZEEBE_CA_CERTIFICATE_PATH", certs_.other_ca}},
       "TLS: the gateway's certificate is not signed by a trusted CA (unknown authority"},
      {"a name the certificate lacks",
       "127.0.0.1:" + std::to_string(gateway_->port()),
       {{"ZEEBE_CA_CERTIFICATE_PATH", ca}},
       "TLS: the gateway's certificate does not name 127.0.0.1 (wrong name; "
       "ZEEBE_OVERRIDE_AUTHORITY (zeebe.overrideAuthority) names another)"},
      {"an authority the certificate lacks",
       Local(),
       {{"ZEEBE_CA_CERTIFICATE_PATH", ca}, {"ZEEBE_OVERRIDE_AUTHORITY", "gateway.other"}},
       "TLS: the gateway's certificate does not name gateway.other (wrong name"},
      {"plaintext against TLS",
       Local(),
       {{"ZEEBE_INSECURE_CONNECTION", "true"}},
       "TLS: the gateway's port speaks TLS, the client plaintext (ZEEBE_INSECURE_CONNECTION "
       "(zeebe.usePlaintextConnection) is true)"},
      {"TLS against plaintext",
       localhost(plain_gateway),
       {{"ZEEBE_CA_CERTIFICATE_PATH", ca}},
       "TLS: the gateway's port speaks plaintext, not TLS (set ZEEBE_INSECURE_CONNECTION "
       "(zeebe.usePlaintextConnection) to true)",
       true},
      {"the name given as the authority",
       "127.0.0.1:" + std::to_string(gateway_->port()),
       {{"ZEEBE_CA_CERTIFICATE_PATH", ca}, {"ZEEBE_OVERRIDE_AUTHORITY", "gateway.test"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = c.vars;
    vars["ZEEBE_CLIENT_ID"] = "worker";
    vars["ZEEBE_CLIENT_SECRET"] = kSecret;
    vars["ZEEBE_AUTHORIZATION_SERVER_URL"] = auth_->url();
    log_ = std::make_shared<LineSink>();
    platform::log::SetSink(log_);
    Connect(c.address, vars);
    platform::flow::WorkerOptions options;
    options.type = "updateExTableRecord";
    options.request_timeout = 100ms;
    auto worker = zb_.client->NewJobWorker(
        options, [](platform::flow::JobClient&, const platform::flow::Job&) {});
    const std::string failed =
        "activating jobs of type updateExTableRecord for worker default "
        "failed, next attempt in ";
    if (c.cause.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return worker->Readiness().ok(); }))
          << worker->Readiness().message();
      EXPECT_TRUE(log_->Matching(failed).empty()) << log_->Matching(failed).front();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !log_->Matching(failed).empty(); }));
      const std::string line = log_->Matching(failed).front();
      EXPECT_THAT(line, HasSubstr("level=warning"));
      EXPECT_THAT(line, HasSubstr(c.cause));
      EXPECT_THAT(line, HasSubstr("rpc error: code = Unavailable")) << "gRPC's own words follow";
    }
    if (c.grpc_logs) {
      auto grpc = log_->Matching("grpc=\"src/core/tsi/ssl_transport_security.cc:");
      ASSERT_FALSE(grpc.empty());
      EXPECT_THAT(grpc[0], HasSubstr("level=error"));
      EXPECT_THAT(grpc[0], HasSubstr("Handshake failed with fatal error SSL_ERROR_SSL"));
    }
    worker->Close();
    zb_.cleanup();
    zb_ = {};
  }
}

TEST_F(SecuredGatewayTest, ATokenTheGatewayStopsTakingIsRenewedAndTheCallSentOnceMore) {
  // The gateway takes a token for 1.2 s while the answer says an hour: only its refusal tells.
  StartAuth(std::chrono::milliseconds(1200), std::chrono::hours(1));
  gateway_->AddJobs({devgateway::JobDraft{}, devgateway::JobDraft{}});
  Connect(Local(), Vars());
  std::vector<platform::flow::Job> jobs;
  ASSERT_TRUE(Activate(jobs).ok());
  ASSERT_EQ(jobs.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));

  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto completed = zb_.client->CompleteJob(ctx, jobs[0].Key, "{}");
  EXPECT_TRUE(completed.ok()) << completed.message();
  EXPECT_EQ(auth_->issued(), 2);
  EXPECT_EQ(gateway_->TokenCalls()["refused"], 1);

  // The worker's activation takes the same road.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  gateway_->AddJobs({devgateway::JobDraft{}});
  gateway_protocol::ActivateJobsRequest req;
  req.set_type("updateExTableRecord");
  req.set_worker("test");
  req.set_timeout(60000);
  req.set_maxjobstoactivate(1);
  req.set_requesttimeout(-1);
  int calls = 0, received = 0;
  auto activated = zb_.client->ActivateJobs(
      std::chrono::system_clock::now() + std::chrono::seconds(10), req,
      [&](platform::flow::Job) { ++received; },
      [&](grpc::ClientContext* call) {
        if (call) ++calls;
        return true;
      });
  EXPECT_TRUE(activated.ok()) << activated.message();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(auth_->issued(), 3);
  EXPECT_EQ(gateway_->TokenCalls()["refused"], 2);
}

// The worker's activation, as the worker sends it (with the renewal of a refused token).
platform::Status ActivateAsWorker(platform::flow::Client& client, int& calls, int& received) {
  gateway_protocol::ActivateJobsRequest req;
  req.set_type("updateExTableRecord");
  req.set_worker("test");
  req.set_timeout(60000);
  req.set_maxjobstoactivate(1);
  req.set_requesttimeout(-1);
  return client.ActivateJobs(
      std::chrono::system_clock::now() + std::chrono::seconds(10), req,
      [&](platform::flow::Job) { ++received; },
      [&](grpc::ClientContext* call) {
        if (call) ++calls;
        return true;
      });
}

// No line could hold a token that the gateway found too large: each is shorter than it.
void ExpectNoOversizedTokenIn(const LineSink& log) {
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), kOversized) << line.substr(0, 300);
}

// The gateway refuses a token larger than the call metadata it takes with RESOURCE_EXHAUSTED, not
// UNAUTHENTICATED: one warning naming the sizes, a new token at once, and the call sent again.
TEST_F(SecuredGatewayTest, ATokenTooLargeForTheGatewayIsReplacedAtOnce) {
  StartAuth(std::chrono::hours(1), {}, /*oversized=*/1);
  gateway_->AddJobs({devgateway::JobDraft{}});
  Connect(Local(), Vars());
  int calls = 0, received = 0;
  auto activated = ActivateAsWorker(*zb_.client, calls, received);
  ASSERT_TRUE(activated.ok()) << activated.message();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(auth_->issued(), 2);
  auto warnings = log_->Matching("refused the access token as too large");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("level=warning"));
  EXPECT_THAT(warnings[0], HasSubstr("the gateway " + Local() + " refused"));
  EXPECT_THAT(warnings[0], HasSubstr("code = ResourceExhausted"));
  std::smatch size;
  const std::string& warning = warnings[0];
  ASSERT_TRUE(
      std::regex_search(warning, size, std::regex("the token is ([0-9]+) bytes, its header")))
      << warning;
  EXPECT_GE(std::stoul(size[1]), kOversized);
  EXPECT_THAT(warnings[0], HasSubstr("the gateway takes 8192 bytes of call metadata unless it is "
                                     "set otherwise; asking " +
                                     auth_->url() + " for a new one"));
  ExpectNoOversizedTokenIn(*log_);
  for (const auto& line : log_->lines()) EXPECT_THAT(line, Not(HasSubstr(kSecret)));
}

// A server that gives nothing smaller is asked once more at the refusal, then no more often than
// once per failure pause; the calls fail as a gateway pushing back does, so the worker backs off.
TEST_F(SecuredGatewayTest, ATokenServerGivingOnlyTokensTooLargeIsNotAskedAtEveryCall) {
  StartAuth(std::chrono::hours(1), {}, /*oversized=*/100);
  Connect(Local(), Vars());
  int calls = 0, received = 0;
  auto first = ActivateAsWorker(*zb_.client, calls, received);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), platform::ErrorCode::kUnavailable);
  EXPECT_THAT(first.message(), HasSubstr("code = ResourceExhausted"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(auth_->issued(), 2) << "one fresh token at the refusal";

  auto second = ActivateAsWorker(*zb_.client, calls, received);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.message(), HasSubstr("the gateway refused as too large an access token "
                                          "fetched "));
  EXPECT_EQ(second.error().code(), platform::ErrorCode::kUnavailable);
  EXPECT_EQ(auth_->issued(), 2) << "the fresh one is not replaced within the failure pause";

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(ActivateAsWorker(*zb_.client, calls, received).ok());
  EXPECT_EQ(auth_->issued(), 3);
  EXPECT_EQ(log_->Matching("refused the access token as too large").size(), 2u);
  EXPECT_EQ(gateway_->TokenCalls()["tokens"].size(), 0u) << "no call got through";
  ExpectNoOversizedTokenIn(*log_);
}

TEST_F(SecuredGatewayTest, ATokenServerOutOfReachFailsTheCallWithItsError) {
  const std::string url = auth_->url();
  auth_->Stop();
  Connect(Local(), Vars());
  std::vector<platform::flow::Job> jobs;
  auto activated = Activate(jobs);
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error().code(), platform::ErrorCode::kUnavailable);
  EXPECT_THAT(activated.message(), HasSubstr("access token from " + url + ": "));
  EXPECT_EQ(gateway_->TokenCalls()["refused"], 0) << "nothing is sent without a token";
  EXPECT_FALSE(zb_.client->tokens()->Readiness().ok());
}

}  // namespace
}  // namespace flowtest
