// What the client counts: every request by the service its path names, its method and the class
// of its status (or "error" when no answer came), with its duration; and every token read from
// the token store.

#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include "platform/api/client.h"
#include "platform/api/test_server.h"
#include "support/fake_redis.h"

namespace platform::api {
namespace {

using velmora::testing::FakeRedis;
using velmora::testing::TestServer;

// The two figures one request is expected to move: the request counter and the number of durations
// recorded.
struct Counts {
  double requests;
  uint64_t timed;
};

// The instruments are process-wide and keep what earlier cases and tests added, so callers compare
// a reading before with one after, never absolute values. Durations carry no status class: for
// "ext" and "GET", `timed` grows whether the answer was 2xx or "error".
Counts Read(const std::string& service, const std::string& method, const std::string& cls) {
  const metrics::Instruments& m = metrics::Global();
  return {m.api_requests.With({service, method, cls}).Value(),
          m.api_duration.With({service, method}).Count()};
}

// A token store holding a token for `project` that does not expire.
std::shared_ptr<FakeRedis> TokenStore(const std::string& project) {
  auto redis = std::make_shared<FakeRedis>();
  // The expiry is in Unix seconds and falls in the year 2096, far past any run of the test.
  redis->SetField("authToken", project,
                  json::Dump(AuthToken{"Bearer", int64_t{4'000'000'000}, "tok"}.ToJSON()));
  return redis;
}

TEST(ClientMetrics, RequestsByServiceMethodAndStatusClass) {
  TestServer server;
  auto redis = TokenStore("default");
  auto client = NewClient(config::API{"", server.host(), 5}, redis, DefaultFixedHeaders());
  // Shares the token store with the first client, so the token is found and the failure comes from
  // connecting to port 1, where nothing is expected to listen.
  auto unreachable = NewClient(config::API{"", "127.0.0.1:1", 5}, redis, DefaultFixedHeaders());
  Context ctx = Context::Background();

  struct Case {
    const char* name;
    int status;  // the server's answer
    std::function<void(Client&)> call;
    Client* via;
    std::string service, method, cls;
  };
  const std::vector<Case> cases = {
      {"read of an event", 200,
       [&](Client& c) {
         Headers h;
         (void)c.FindEventById(ctx, h, "e1");
       },
       client.get(), "event", "GET", "2xx"},
      {"bulk update refused", 503,
       [&](Client& c) {
         Headers h;
         (void)c.UpdateManyExt(ctx, h, "orders", json::Value{{"id", "1"}}, json::Value{{"a", 1}});
       },
       client.get(), "ext", "PATCH", "5xx"},
      {"save not found", 404,
       [&](Client& c) {
         Headers h;
         (void)c.SaveModel(ctx, h, json::Value{{"a", 1}});
       },
       client.get(), "core", "POST", "4xx"},
      {"data-source proxy", 200,
       [&](Client& c) {
         Headers h;
         (void)c.DataSourceProxy(ctx, h, "run", json::Value::object());
       },
       client.get(), "ds", "POST", "2xx"},
      {"a path outside the services", 204,
       [&](Client& c) {
         // The URL is given whole, and its first segment, "nosuch", names no service, so the
         // request is counted under "other" instead of under a label taken from the path.
         Headers h;
         (void)c.Delete(ctx, "http://" + server.host() + "/nosuch/x", h);
       },
       client.get(), "other", "DELETE", "2xx"},
      {"no answer", 200,
       [&](Client& c) {
         // The 200 of this case is set on the server but never sent, because the call goes through
         // the unreachable client.
         Headers h;
         (void)c.FindExtById(ctx, h, "orders", "1");
       },
       unreachable.get(), "ext", "GET", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Respond(c.status, "{}");
    const Counts before = Read(c.service, c.method, c.cls);
    c.call(*c.via);
    const Counts after = Read(c.service, c.method, c.cls);
    // Exactly one more: a 503 that was retried and counted again would fail here.
    EXPECT_EQ(after.requests, before.requests + 1);
    EXPECT_EQ(after.timed, before.timed + 1);
  }
}

TEST(ClientMetrics, TokenFetchesAreReadsOfTheStore) {
  TestServer server;
  auto redis = TokenStore("p1");
  auto client = NewClient(config::API{"", server.host(), 5}, redis, DefaultFixedHeaders());
  const metrics::Instruments& m = metrics::Global();
  const double ok = m.api_token_fetches_ok.Value();
  const double failed = m.api_token_fetches_failed.Value();
  ASSERT_TRUE(client->FindToken(Context::Background(), "p1").ok());
  ASSERT_TRUE(client->FindToken(Context::Background(), "p1").ok());  // from the cache: no read
  EXPECT_EQ(m.api_token_fetches_ok.Value(), ok + 1);
  // A project without a stored token counts as a failed fetch, although the store itself answered.
  EXPECT_FALSE(client->FindToken(Context::Background(), "nobody").ok());
  // The next call asks for p2 because p1 is cached and would succeed without reaching the failing
  // store.
  redis->FailReads("redis: connection refused");
  EXPECT_FALSE(client->FindToken(Context::Background(), "p2").ok());
  EXPECT_EQ(m.api_token_fetches_failed.Value(), failed + 2);
  EXPECT_EQ(m.api_token_fetches_ok.Value(), ok + 1);
}

}  // namespace
}  // namespace platform::api
