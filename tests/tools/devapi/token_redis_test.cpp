// The token cache of the platform API client against a real Redis server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/api/client.h"
#include "platform/api/test_server.h"
#include "platform/redis/redis.h"
#include "support/server_process.h"
#include "support/service_env.h"

namespace platform::api {
namespace {

using ::testing::StartsWith;
using velmora::testing::TestServer;

// All times here are fixed seconds around this value. Tests move now_ instead of sleeping, so a
// token's remaining life is exact to the second.
constexpr int64_t kNow = 1'700'000'000;

// Counts HGet calls and passes everything to the real client.
class CountingRedis : public redis::Client {
 public:
  explicit CountingRedis(std::shared_ptr<redis::Client> inner) : inner_(std::move(inner)) {}
  // Only HGet is counted, since that is the call that fetches a token. A count that stands still
  // after a request means the token came from the client's own cache.
  std::atomic<int> hgets{0};

  Result<std::string> HGet(const Context& ctx, const std::string& key,
                           const std::string& field) override {
    // Counted before the call is passed on, so a read that fails or finds nothing counts too.
    ++hgets;
    return inner_->HGet(ctx, key, field);
  }
  Result<std::string> Get(const Context& ctx, const std::string& key) override {
    return inner_->Get(ctx, key);
  }
  Result<std::vector<std::optional<std::string>>> HMGet(
      const Context& ctx, const std::string& key, const std::vector<std::string>& f) override {
    return inner_->HMGet(ctx, key, f);
  }
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override {
    return inner_->Del(ctx, keys);
  }
  Result<int64_t> HDel(const Context& ctx, const std::string& key,
                       const std::vector<std::string>& f) override {
    return inner_->HDel(ctx, key, f);
  }
  Status Set(const Context& ctx, const std::string& key, const std::string& value,
             std::chrono::milliseconds exp) override {
    return inner_->Set(ctx, key, value, exp);
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key,
                       const redis::FieldValues& v) override {
    return inner_->HSet(ctx, key, v);
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key,
                     const redis::FieldValues& v) override {
    return inner_->HMSet(ctx, key, v);
  }
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& f,
                      const std::string& v) override {
    return inner_->HSetNX(ctx, key, f, v);
  }
  Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& v,
                     std::chrono::milliseconds exp) override {
    return inner_->SetNX(ctx, key, v, exp);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                     const std::string& key) override {
    return inner_->HGetAll(ctx, key);
  }
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override {
    return inner_->Exists(ctx, keys);
  }
  Status Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  std::unique_ptr<redis::Pipeline> TxPipeline() override { return inner_->TxPipeline(); }
  std::unique_ptr<redis::Pipeline> NewPipeline() override { return inner_->NewPipeline(); }

 private:
  std::shared_ptr<redis::Client> inner_;
};

// Gives each test a real Redis, a counting wrapper around it, a platform server that keeps the
// requests it got, and a clock the test sets. Tokens live as fields of one shared hash, authToken,
// so a test may touch only the fields it made through Project.
class TokenRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addr;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", addr);
    config::Redis cfg;
    cfg.Addrs = {addr};
    auto opened = redis::NewRedisDB(cfg);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    real_ = opened.client;
    cleanup_ = opened.cleanup;
    // The client under test reads through the wrapper, while the fixture writes through real_.
    // Storing a token therefore never changes the count.
    redis_ = std::make_shared<CountingRedis>(real_);
    // The process id and the test name keep runs that share the same Redis server from overwriting
    // each other's fields.
    prefix_ = "apitest-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
  }
  void TearDown() override {
    // TearDown also runs after SetUp gave up early, and then there is no connection to use.
    if (real_) {
      std::vector<std::string> fields;
      for (const auto& p : used_) fields.push_back(p);
      // Removes the fields by name and leaves the hash, which other runs may be using. HDEL
      // without a field is an error in Redis, hence the check for an empty list.
      if (!fields.empty()) (void)real_->HDel(Context::Background(), "authToken", fields);
    }
    // Comes last, because the deletion above still needs the connection.
    if (cleanup_) cleanup_();
  }

  // Notes the name for TearDown whether or not a token is stored later. HDEL ignores fields that
  // do not exist, so a name that was never stored does no harm.
  std::string Project(const std::string& name) {
    used_.push_back(prefix_ + name);
    return used_.back();
  }
  // A failed ASSERT returns from this helper only. The test is marked as failed but goes on after
  // the call.
  void Store(const std::string& project, const std::string& text) {
    ASSERT_TRUE(real_->HSet(Context::Background(), "authToken", {{project, text}}).ok());
  }
  void StoreToken(const std::string& project, const std::string& access, int64_t expires) {
    Store(project, json::Dump(AuthToken{"Bearer", expires, access}.ToJSON()));
  }
  // The clock captures the fixture and is read on each call, so a change of now_ takes effect at
  // once in a client already made. The client must not outlive the fixture.
  std::shared_ptr<Client> MakeClient(std::shared_ptr<redis::Client> r) {
    return NewClient(config::API{"", server_.host(), 5, {}}, std::move(r), DefaultFixedHeaders(),
                     {}, [this] { return now_.load(); });
  }

  TestServer server_;
  std::shared_ptr<redis::Client> real_;
  std::shared_ptr<CountingRedis> redis_;
  CleanupFunc cleanup_;
  std::string prefix_;
  std::vector<std::string> used_;
  std::atomic<int64_t> now_{kNow};
};

// A cached token is used while at least 5 seconds are left. The token expires at kNow + 100: at
// kNow + 95 it is still taken from the cache, at kNow + 96 only 4 seconds are left and the store
// is read again.
TEST_F(TokenRedisTest, CacheMargin) {
  struct Case {
    int64_t seconds_left;
    bool rereads;
  } cases[] = {{10, false}, {5, false}, {4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds_left);
    std::string p = Project("margin" + std::to_string(c.seconds_left));
    now_ = kNow;
    StoreToken(p, "first", kNow + 100);
    // A new client for each case starts with an empty cache, so the first request has to read the
    // store once.
    auto client = MakeClient(redis_);
    int before = redis_->hgets.load();
    Headers h{{"x-request-project", p}};
    ASSERT_TRUE(client->FindUserById(Context::Background(), h, "u").ok());
    EXPECT_EQ(server_.last().Header("Authorization"), "Bearer first");

    // The store changes before the clock moves, so the Authorization header tells which source the
    // second request used.
    StoreToken(p, "second", kNow + 1000);
    now_ = kNow + 100 - c.seconds_left;
    Headers h2{{"x-request-project", p}};
    ASSERT_TRUE(client->FindUserById(Context::Background(), h2, "u").ok());
    // The first request accounts for one read. The second adds another only when the cached token
    // is too close to its end.
    EXPECT_EQ(redis_->hgets.load() - before, c.rereads ? 2 : 1);
    EXPECT_EQ(server_.last().Header("Authorization"), c.rereads ? "Bearer second" : "Bearer first");
  }
}

// An expired token from the store is not sent (the platform refuses it): the request fails with
// a passing fault, and the store is read again on every call until a fresher one is stored.
TEST_F(TokenRedisTest, ExpiredStoredTokenIsNotSentAndReadAgain) {
  std::string p = Project("expired");
  StoreToken(p, "stale", kNow - 60);
  auto client = MakeClient(redis_);
  const int before = redis_->hgets.load();
  // Two rounds show that the expired token is not kept: after round i there have been i reads.
  for (int i = 1; i <= 2; ++i) {
    Headers h{{"x-request-project", p}};
    auto r = client->FindUserById(Context::Background(), h, "u");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("token已过期: 项目[" + p + "]的token"));
    EXPECT_TRUE(IsTransient(r.error()));
    EXPECT_EQ(redis_->hgets.load() - before, i);
  }
  // Both requests failed before anything went to the platform.
  EXPECT_EQ(server_.count(), 0u);
  // The same client recovers as soon as the store holds a token with time left; it needs no
  // restart.
  StoreToken(p, "fresh", kNow + 3600);
  Headers h{{"x-request-project", p}};
  ASSERT_TRUE(client->FindUserById(Context::Background(), h, "u").ok());
  EXPECT_EQ(server_.last().Header("Authorization"), "Bearer fresh");
}

TEST_F(TokenRedisTest, StoreFailuresSendNothing) {
  struct Case {
    std::string name, stored, want_prefix;
  } cases[] = {
      {"missing", "", "redis: nil"},
      {"broken", "{\"tokenType\":\"Bearer\",", "token解析错误: "},
      {"not an object", "[1]", "token解析错误: "},
      {"wrong type", R"({"expiresAt":"tomorrow"})", "token解析错误: "},
  };
  // One client serves all cases. They stay apart because each uses a project of its own.
  auto client = MakeClient(redis_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Project(c.name == "not an object" ? "notobj" : c.name);
    // A case without text stores no field, so the lookup meets a field that does not exist.
    if (!c.stored.empty()) Store(p, c.stored);
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is cached after a failure
      Headers h{{"x-request-project", p}};
      // An update instead of a lookup: a call that writes is also held back when there is no
      // usable token.
      auto r = client->UpdateManyExt(Context::Background(), h, "t", json::Value(), {{"a", 1}});
      ASSERT_FALSE(r.ok());
      // Only the start is compared where the parser's own words follow it.
      EXPECT_THAT(r.error().message(), StartsWith(c.want_prefix));
      if (c.name == "missing") {
        EXPECT_EQ(r.error().message(),
                  "redis: nil: 项目[" + p + "]的token(Redis哈希authToken)不存在");
      }
    }
    // The server belongs to this test alone, so the count covers this case and the ones before it.
    EXPECT_EQ(server_.count(), 0u);
  }
}

// A Redis server of the test's own, stopped after the client connected: reads fail.
TEST_F(TokenRedisTest, ReadFailure) {
  std::string bin;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS_SERVER", bin);
  // The shared Redis cannot be used here, since killing it would break other tests.
  velmora::testing::ServerProcess redis_server;
  ASSERT_TRUE(redis_server.Start([&](int port) {
    return std::vector<std::string>{
        bin,      "--bind", "127.0.0.1",    "--port", std::to_string(port),
        "--save", "",       "--appendonly", "no"};
  }));
  config::Redis cfg;
  cfg.Addrs = {redis_server.address()};
  // Opening has to succeed while the server still runs; otherwise the test would show a failed
  // connect and not a failed read.
  redis::NewResult opened = redis::NewRedisDB(cfg);
  ASSERT_TRUE(opened.status.ok()) << opened.status.message();
  redis_server.Stop(SIGKILL);

  auto client = MakeClient(opened.client);
  // This name does not go through Project, because nothing is stored under it in the shared Redis.
  Headers h{{"x-request-project", "p"}};
  auto r = client->FindUserById(Context::Background(), h, "u");
  ASSERT_FALSE(r.ok());
  // A failed read has its own message, distinct from the "redis: nil" of a missing token, so the
  // two causes can be told apart.
  EXPECT_THAT(r.error().message(), StartsWith("token查询错误: "));
  EXPECT_EQ(server_.count(), 0u);
  // The fixture's cleanup_ closes the shared connection only, so this one is closed by hand.
  opened.cleanup();
}

}  // namespace
}  // namespace platform::api
