// Access tokens of the workflow client: the client-credentials request, the one token shared by
// every caller, its renewal before expiry and after a refusal, and what a failing authorization
// server leaves in errors, lines and the readiness check (never the secret).

#include "platform/flow/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "platform/metrics/metrics.h"
#include "tools/devauth/server.h"
#include "tools/http_serving.h"

namespace flowtest {
namespace {

using platform::Context;
using platform::ErrorCode;
using platform::flow::FetchToken;
using platform::flow::TokenSource;
using platform::flow::TokenSourceOptions;
using platform::metrics::TokenFetch;
using ::testing::HasSubstr;
using ::testing::Not;

// Exercises FetchToken, which makes one request, and TokenSource, which holds a token between
// calls, over real HTTP on the loopback interface. The TokenTest cases talk to a DevAuth server
// and tell from its issued count, the fetch counters and the captured log lines whether a call
// went out or was served from what the source held. StartServer can be called again within a test
// to change the lifetime or to bring a stopped server back. The TokenAnswerTest cases use a plain
// HTTP server instead, because they need to write the answer's body themselves.
constexpr const char* kSecret = "s3cret-Of-The-Worker";

// The counters are global to the process and keep what earlier tests added, so callers compare
// against a reading taken beforehand.
double Fetches(TokenFetch result) {
  return platform::metrics::Global().token_fetches(result).Value();
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LineSink>();
    platform::log::SetSink(log_);
    StartServer(std::chrono::hours(1));
  }
  void TearDown() override {
    // The sink is global too, so the standard error sink is put back for whichever test runs next.
    server_.reset();
    platform::log::SetSink(platform::log::StderrSink());
  }

  // (Re)starts the token server, on the port it had before when there was one.
  void StartServer(std::chrono::milliseconds lifetime, std::chrono::seconds stated = {},
                   bool omit_expires_in = false) {
    // The port has to be read before the reset destroys the old server. Port 0 lets the system
    // choose a free one on the first start. Keeping the port on a restart keeps the URL valid in a
    // TokenSource that was built earlier.
    const int port = server_ ? server_->port() : 0;
    server_.reset();
    devauth::DevAuth::Options o;
    o.omit_expires_in = omit_expires_in;
    o.client_id = "worker";
    o.client_secret = kSecret;
    o.key = "signing-key";
    o.lifetime = lifetime;
    o.stated_lifetime = stated;
    server_ = std::make_unique<devauth::DevAuth>(o);
    ASSERT_TRUE(server_->Start("127.0.0.1", port).ok());
  }

  TokenSourceOptions Options() const {
    TokenSourceOptions o;
    o.url = server_->url();
    o.client_id = "worker";
    o.client_secret = kSecret;
    o.audience = "gateway.test";
    o.scope = "jobs";
    return o;
  }

  // No line logged so far holds the secret.
  void ExpectNoSecretLogged() {
    for (const auto& line : log_->lines()) EXPECT_THAT(line, Not(HasSubstr(kSecret)));
  }

  std::shared_ptr<LineSink> log_;
  std::unique_ptr<devauth::DevAuth> server_;
};

TEST_F(TokenTest, TheClientCredentialsGrantIsSentAsAForm) {
  const double ok_before = Fetches(TokenFetch::kOk);
  auto token = FetchToken(Options());
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_FALSE(token->value.empty());
  ASSERT_TRUE(token->expires_in.has_value());
  EXPECT_EQ(*token->expires_in, std::chrono::hours(1));
  EXPECT_EQ(Fetches(TokenFetch::kOk), ok_before + 1);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["grantType"], "client_credentials");
  EXPECT_EQ(requests[0]["clientId"], "worker");
  EXPECT_EQ(requests[0]["secretMatches"], true);
  EXPECT_EQ(requests[0]["audience"], "gateway.test");
  EXPECT_EQ(requests[0]["scope"], "jobs");
  EXPECT_EQ(requests[0]["contentType"], "application/x-www-form-urlencoded");
}

TEST_F(TokenTest, EveryCallerSharesOneTokenFromOneRequest) {
  TokenSource tokens(Options());
  std::vector<std::string> got(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the threads run.
    // Each thread writes its own element and the vector is not resized, so no lock is needed.
    callers.emplace_back([&, i] {
      auto t = tokens.Token(Context::Background());
      got[i] = t.ok() ? *t : "error: " + t.error().message();
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
  // The comparison above would also pass if all eight callers got the same error text; the count
  // of one issued token rules that out.
  EXPECT_EQ(server_->issued(), 1);
  // A later call is answered from the held token, so the count stays at 1.
  EXPECT_EQ(tokens.Token(Context::Background()).value(), got[0]);
  EXPECT_EQ(server_->issued(), 1);
  EXPECT_TRUE(tokens.Readiness().ok());
}

TEST_F(TokenTest, ATokenIsRenewedBeforeItExpires) {
  StartServer(std::chrono::milliseconds(2000));
  TokenSource tokens(Options());
  // Taken before the first request, so the token is slightly younger than the time since start.
  // With a 2000 ms lifetime the margin is 500 ms and renewal falls due just after 1500 ms: the
  // call at 1000 ms must get the old token, the one at 1600 ms a new one.
  const auto start = std::chrono::steady_clock::now();
  const std::string first = tokens.Token(Context::Background()).value();
  // A quarter of the lifetime before expiry, the next caller asks for a new one.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1000));
  EXPECT_EQ(tokens.Token(Context::Background()).value(), first);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1600));
  const std::string second = tokens.Token(Context::Background()).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(server_->issued(), 2);
  // Long lifetimes do not get the quarter: for one hour that would be 15 minutes, but the margin
  // is 30 seconds.
  EXPECT_EQ(platform::flow::RenewalMargin(std::chrono::hours(1)), std::chrono::seconds(30));
}

// An answer without "expires_in" gets a lifetime of the client's own, renewed as any other; its
// token is not taken for expired, so a failed renewal keeps it in use.
TEST_F(TokenTest, ATokenWithoutAStatedLifetimeIsRenewedAfterTheAssumedOne) {
  StartServer(std::chrono::hours(1), {}, /*omit_expires_in=*/true);
  auto fetched = FetchToken(Options());
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  // FetchToken reports the missing lifetime as it is; the assumed one comes in only through the
  // TokenSource below.
  EXPECT_FALSE(fetched->expires_in.has_value());

  TokenSourceOptions o = Options();
  o.assumed_lifetime = std::chrono::milliseconds(800);
  TokenSource tokens(o);
  const auto start = std::chrono::steady_clock::now();
  const std::string first = tokens.Token(Context::Background()).value();
  // Renewed a quarter of the lifetime before its assumed end: at 600 ms.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(450));
  EXPECT_EQ(tokens.Token(Context::Background()).value(), first);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(700));
  const std::string second = tokens.Token(Context::Background()).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(server_->issued(), 3);  // FetchToken's, then two

  server_->Stop();
  // The second token was fetched at about 700 ms, so its assumed 800 ms end at about 1500 ms. At
  // 1600 ms it is past the whole assumed lifetime, not just inside the margin, and still has to be
  // handed out.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(700 + 900));
  auto kept = tokens.Token(Context::Background());
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, second);
  EXPECT_FALSE(tokens.Readiness().ok()) << "the failed renewal shows in readiness";
}

TEST_F(TokenTest, ARefusedTokenIsReplacedOnceForAllCallersThatSentIt) {
  TokenSourceOptions o = Options();
  o.failure_pause = std::chrono::milliseconds(50);
  TokenSource tokens(o);
  const std::string refused = tokens.Token(Context::Background()).value();
  // Waiting 60 ms takes the token past the 50 ms pause. Without it Renew would treat the token as
  // just fetched and return an error, as in the next test.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::vector<std::string> got(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Every caller names the token that was refused. One that arrives after the replacement can
    // thus be given the new token, which keeps the count at 2 instead of up to 5.
    callers.emplace_back([&, i] { got[i] = tokens.Renew(Context::Background(), refused).value(); });
  }
  for (auto& c : callers) c.join();
  for (const auto& t : got) {
    EXPECT_EQ(t, got[0]);
    EXPECT_NE(t, refused);
  }
  EXPECT_EQ(server_->issued(), 2);
}

TEST_F(TokenTest, AFreshTokenTheGatewayRefusesIsNotRequestedAgainAtOnce) {
  TokenSource tokens(Options());
  const std::string refused = tokens.Token(Context::Background()).value();
  // Renewing straight after the fetch falls within the default pause. Renew then answers with an
  // error that names the token server, and the issued count shows that no second token was made.
  auto renewed = tokens.Renew(Context::Background(), refused);
  ASSERT_FALSE(renewed.ok());
  EXPECT_THAT(renewed.error().message(), HasSubstr("the gateway refused an access token fetched "));
  EXPECT_THAT(renewed.error().message(), HasSubstr(server_->url()));
  EXPECT_EQ(server_->issued(), 1);
}

TEST_F(TokenTest, WrongCredentialsAreNamedWithoutTheSecret) {
  const double refused_before = Fetches(TokenFetch::kRefused);
  TokenSourceOptions o = Options();
  o.client_secret = "the-Wrong-secret";
  TokenSource tokens(o);
  auto token = tokens.Token(Context::Background());
  ASSERT_FALSE(token.ok());
  // The whole message is compared, not a part of it, so any added text, such as the secret that
  // was sent, would fail the test.
  const std::string expected = "access token from " + server_->url() +
                               ": answered 401: invalid_client: Invalid client credentials";
  EXPECT_EQ(token.error().message(), expected);
  // A refusal of the credentials is kInternal, unlike the kUnavailable of a server that cannot be
  // reached.
  EXPECT_EQ(token.error().code(), ErrorCode::kInternal);
  EXPECT_EQ(Fetches(TokenFetch::kRefused), refused_before + 1);
  ASSERT_FALSE(tokens.Readiness().ok());
  EXPECT_EQ(tokens.Readiness().message(), expected);
  // One failed fetch leaves one line; reading the readiness state repeats the message but logs
  // nothing more.
  EXPECT_EQ(log_->Matching(expected).size(), 1u);
  // The secret sent here is not kSecret, which is the only one ExpectNoSecretLogged looks for, so
  // it gets its own check.
  for (const auto& line : log_->lines()) EXPECT_THAT(line, Not(HasSubstr("the-Wrong-secret")));
  ExpectNoSecretLogged();
}

TEST_F(TokenTest, AServerOutOfReachIsAskedAgainOnlyAfterAPauseAndRecovers) {
  TokenSourceOptions o = Options();
  o.failure_pause = std::chrono::milliseconds(300);
  TokenSource tokens(o);
  const int port = server_->port();
  // Stop leaves the server object in place, so StartServer can still take the port from it further
  // down.
  server_->Stop();
  const double errors_before = Fetches(TokenFetch::kError);
  auto first = tokens.Token(Context::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), ErrorCode::kUnavailable);
  EXPECT_THAT(
      first.error().message(),
      HasSubstr("access token from http://127.0.0.1:" + std::to_string(port) + "/oauth/token: "));
  // Calls failing together ask once.
  auto second = tokens.Token(Context::Background());
  ASSERT_FALSE(second.ok());
  // The second call comes within the 300 ms pause and gets the first failure again, so the error
  // counter rises by one for two calls.
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(Fetches(TokenFetch::kError), errors_before + 1);
  EXPECT_FALSE(tokens.Readiness().ok());

  StartServer(std::chrono::hours(1));
  // 350 ms is longer than the 300 ms pause. Until the pause is over the source keeps answering
  // with the old failure, even though the server is back.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  auto back = tokens.Token(Context::Background());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(tokens.Readiness().ok());
  EXPECT_EQ(log_->Matching("access token from " + server_->url() + " obtained again").size(), 1u);
}

// A token that lost its renewal keeps serving until it expires.
TEST_F(TokenTest, AFailedRenewalKeepsTheTokenWhileItIsValid) {
  StartServer(std::chrono::milliseconds(4000));
  TokenSource tokens(Options());
  const std::string held = tokens.Token(Context::Background()).value();
  server_->Stop();
  // The margin of a 4000 ms lifetime is 1000 ms, so renewal is due from about 3000 ms. At 3100 ms
  // the attempt is made and fails, with some 900 ms left in which the token is still valid.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // into the renewal margin
  auto token = tokens.Token(Context::Background());
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, held);
  EXPECT_FALSE(tokens.Readiness().ok()) << "the failed renewal shows in readiness";
}

// Answers that give no usable token, from a server that answers as told.
struct BadAnswer {
  const char* name;
  int status;
  std::string body;
  // How long the server waits before it answers; zero for every case but the slow one.
  std::chrono::milliseconds delay;
  const char* error;  // the error's text after "access token from <url>: "
  // The cases expect kUnavailable where a later try may succeed (a 503, a timeout) and kInternal
  // where the answer itself is unusable.
  ErrorCode code;
};

TEST(TokenAnswerTest, EveryUnusableAnswerIsAnErrorThatNamesIt) {
  // Each body is built to fail for one reason. The oversized one ends in a valid token after 5000
  // spaces, so only the 4096-byte limit can reject it. The \r\n in the header case is a JSON
  // escape that becomes a real line break only once the body is parsed. The echoed secret must
  // come out as asterisks in the error text.
  const std::vector<BadAnswer> cases = {
      {"no token",
       200,
       R"({"token_type": "Bearer", "expires_in": 60})",
       {},
       "the answer holds no access token",
       ErrorCode::kInternal},
      {"not JSON", 200, "<html>sign in</html>", {}, "the answer is not JSON", ErrorCode::kInternal},
      {"another type",
       200,
       R"({"access_token": "abc", "token_type": "mac"})",
       {},
       R"(the token type is "mac", not bearer)",
       ErrorCode::kInternal},
      {"header breaking token",
       200,
       "{\"access_token\": \"abc\\r\\nx-admin: 1\"}",
       {},
       "the access token holds characters a header cannot carry",
       ErrorCode::kInternal},
      {"overloaded",
       503,
       R"({"error": "temporarily_unavailable"})",
       {},
       "answered 503: temporarily_unavailable",
       ErrorCode::kUnavailable},
      {"secret echoed",
       400,
       std::string(R"({"error": "invalid_request", "error_description": "secret )") + kSecret +
           R"( is malformed"})",
       {},
       "answered 400: invalid_request: secret ****** is malformed",
       ErrorCode::kInternal},
      {"too large",
       200,
       std::string(5000, ' ') + R"({"access_token": "abc"})",
       {},
       "the answer is larger than the limit of 4096 bytes",
       ErrorCode::kInternal},
      {"too slow", 200, R"({"access_token": "abc"})", std::chrono::milliseconds(3000),
       "Operation timed out", ErrorCode::kUnavailable},
  };
  // Set by the test thread before each fetch and read on the server's threads, hence atomic.
  std::atomic<std::size_t> current{0};
  httplib::Server server;
  server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    // The case is picked before the sleep, so a handler that is still waiting keeps its own
    // answer. The slow case stands last, so no later fetch runs beside its delayed handler.
    const BadAnswer& c = cases[current.load()];
    std::this_thread::sleep_for(c.delay);
    res.status = c.status;
    res.set_content(c.body, "application/json");
  });
  // Declared after the server, the cases and the index, so it is destroyed before the objects its
  // handler refers to.
  tools::HttpServing serving;
  auto started = serving.Start(server, "127.0.0.1", 0);
  ASSERT_TRUE(started.ok()) << started.error().message();
  const int port = *started;

  TokenSourceOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(port) + "/token";
  o.client_id = "worker";
  o.client_secret = kSecret;
  // Far below the 3000 ms delay of the slow case, so the client has to give up first. The 2000 ms
  // bound at the end of the loop shows that it did not wait for the answer.
  o.timeout = std::chrono::milliseconds(500);
  o.max_answer_bytes = 4096;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    current = i;
    const auto start = std::chrono::steady_clock::now();
    auto token = FetchToken(o);
    ASSERT_FALSE(token.ok()) << cases[i].name;
    EXPECT_THAT(token.error().message(), HasSubstr("access token from " + o.url + ": "))
        << cases[i].name;
    EXPECT_THAT(token.error().message(), HasSubstr(cases[i].error)) << cases[i].name;
    EXPECT_THAT(token.error().message(), Not(HasSubstr(kSecret))) << cases[i].name;
    EXPECT_EQ(token.error().code(), cases[i].code) << cases[i].name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
        << cases[i].name;
  }
}

TEST(TokenAnswerTest, ALifetimeGivenAsTextIsRead) {
  httplib::Server server;
  server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    // The lifetime is a JSON string here, not a number, and must still be read as 90 seconds. The
    // lower-case "bearer" has to be accepted too.
    res.set_content(R"({"access_token": "abc", "token_type": "bearer", "expires_in": "90"})",
                    "application/json");
  });
  tools::HttpServing serving;
  auto port = serving.Start(server, "127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  TokenSourceOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(*port) + "/token";
  auto token = FetchToken(o);
  serving.Stop();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->value, "abc");
  // This compares an optional with a plain value, so a lifetime that was not read at all fails as
  // well.
  EXPECT_EQ(token->expires_in, std::chrono::seconds(90));
}

}  // namespace
}  // namespace flowtest
