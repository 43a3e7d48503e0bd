// The token server stand-in and its tokens: what the gateway stand-in takes and refuses, and the
// grants the server answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tools/devauth/server.h"
#include "tools/devauth/token.h"

namespace devauth {
namespace {

using ::testing::HasSubstr;

// Mints one good token, checks that its claims come back, then spoils one thing at a time: the
// key, the content, the shape and the time. Each refusal must give its own reason.
TEST(TokenTest, OnlyAnUnexpiredTokenSignedWithTheKeyPasses) {
  Claims claims;
  claims.client_id = "worker";
  claims.audience = "gateway";
  claims.serial = 7;
  // A minute ahead, so the token cannot run out while the test is at work.
  claims.expires_ms = NowMs() + 60000;
  const std::string token = Mint("key", claims);
  auto read = Verify("key", token, NowMs());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->client_id, "worker");
  EXPECT_EQ(read->audience, "gateway");
  EXPECT_EQ(read->serial, 7);

  std::string tampered = token;
  // Flips the lowest bit of a character shortly after the first dot. That dot stays in place, so
  // the refusal comes from the signature and not from the token's shape.
  tampered[tampered.find('.') + 3] ^= 1;  // a claim changed after signing
  const std::vector<std::pair<std::string, std::string>> refused = {
      {Mint("other key", claims), "bad signature"},
      {tampered, "bad signature"},
      {"no-dots-at-all", "malformed token"},
  };
  for (const auto& [bad, why] : refused) {
    auto r = Verify("key", bad, NowMs());
    ASSERT_FALSE(r.ok()) << why;
    EXPECT_EQ(r.error().message(), why);
  }
  // Verify takes the current time as an argument, so being 5 ms late is exact and needs no sleep.
  auto late = Verify("key", token, claims.expires_ms + 5);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "expired 5 ms ago");
}

TEST(ServerTest, AnswersTheClientCredentialsGrantOfItsClientOnly) {
  DevAuth::Options o;
  o.client_id = "worker";
  o.client_secret = "secret";
  o.key = "key";
  // Not a whole number of seconds on purpose: expires_in is answered as 1, the 1500 ms rounded
  // down, while the token itself keeps the full 1500 ms.
  o.lifetime = std::chrono::milliseconds(1500);
  DevAuth server(o);
  // Port 0 lets the system choose a free port, which port() then reports.
  ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
  httplib::Client client("127.0.0.1", server.port());
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The order matters below, where the second record is checked as the one with the wrong secret.
  const std::vector<Case> cases = {
      {"grant_type=client_credentials&client_id=worker&client_secret=secret", 200,
       R"("expires_in":1)"},
      {"grant_type=client_credentials&client_id=worker&client_secret=nope", 401,
       R"("error":"invalid_client")"},
      {"grant_type=client_credentials&client_id=other&client_secret=secret", 401,
       R"("error":"invalid_client")"},
      {"grant_type=password&client_id=worker&client_secret=secret", 400,
       R"("error":"unsupported_grant_type")"},
      // Escapes are decoded: "%73ecret" is "secret".
      {"grant_type=client_credentials&client_id=worker&client_secret=%73ecret", 200,
       R"("token_type":"Bearer")"},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/oauth/token", c.body, form.c_str());
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_THAT(res->body, HasSubstr(c.answer)) << c.body;
    if (res->status == 200) {
      auto token = platform::json::Decode(res->body).value()["access_token"].get<std::string>();
      auto claims = Verify("key", token, NowMs());
      ASSERT_TRUE(claims.ok()) << claims.error().message();
      // Allows for the time between issue and check. A token cut to the answered one second would
      // have less than 1000 ms left and fall outside 1000 to 2000.
      EXPECT_NEAR(static_cast<double>(claims->expires_ms - NowMs()), 1500, 500);
    }
  }
  // Two of the five requests are granted: the plain one and the one with the escaped secret.
  EXPECT_EQ(server.issued(), 2);
  auto requests = server.Requests();
  // Refused requests are recorded as well, in the order they came.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[1]["secretMatches"], false);
  EXPECT_EQ(requests[1]["status"], 401);
  // The record tells whether the secret matched but must not hold the secret that was sent.
  for (const auto& r : requests) EXPECT_EQ(r.dump().find("nope"), std::string::npos) << r;
}

// The faults a client must survive: the first tokens too large for a gateway (still valid), and
// answers that state no lifetime.
TEST(ServerTest, PadsTheFirstTokensAndLeavesOutTheLifetimeWhenTold) {
  DevAuth::Options o;
  o.client_id = "worker";
  o.client_secret = "secret";
  o.key = "key";
  o.omit_expires_in = true;
  // Padding covers the first two tokens only. The loop asks three times, so the last answer shows
  // the return to normal size.
  o.oversized_tokens = 2;
  o.oversized_bytes = 9000;
  DevAuth server(o);
  ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
  httplib::Client client("127.0.0.1", server.port());
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/oauth/token",
                           "grant_type=client_credentials&client_id=worker&client_secret=secret",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto answer = platform::json::Decode(res->body).value();
    // The field is left out altogether, so a client has to cope without it.
    EXPECT_FALSE(answer.contains("expires_in")) << res->body;
    const std::string token = answer["access_token"].get<std::string>();
    EXPECT_TRUE(Verify("key", token, NowMs()).ok()) << "a padded token is still valid";
    sizes.push_back(token.size());
  }
  EXPECT_GE(sizes[0], 9000u);
  EXPECT_GE(sizes[1], 9000u);
  // An upper bound well below the padding, so a third padded token could not pass.
  EXPECT_LT(sizes[2], 1000u);
}

}  // namespace
}  // namespace devauth
