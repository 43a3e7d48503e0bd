#include "platform/api/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/api/client.h"
#include "platform/api/token_text.h"
#include "platform/redis/redis.h"
#include "support/fake_redis.h"
#include "support/ports.h"
#include "support/wait.h"

namespace platform::api {
namespace {

using ::testing::StartsWith;
using velmora::testing::FakeRedis;
using velmora::testing::kWaitCap;
using velmora::testing::TokenJSON;
using velmora::testing::WaitUntil;

constexpr int64_t kNow = 1'700'000'000;

// A token that was read stays in memory until 5 seconds before it expires; then the store is read
// again.
TEST(TokenStore, KeptUntilTheMarginBeforeExpiry) {
  struct Case {
    const char* name;
    int64_t expires_in;  // seconds from now
    bool read_again;
  } cases[] = {
      {"10 seconds ahead", 10, false},
      {"5 seconds ahead", 5, false},
      {"4 seconds ahead", 4, true},
      {"this very second", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto redis = std::make_shared<FakeRedis>();
    redis->SetField("authToken", "p1", TokenJSON("t1", kNow + c.expires_in));
    TokenStore store(redis, [] { return kNow; });
    Context ctx = Context::Background();
    ASSERT_TRUE(store.Find(ctx, "p1").ok());
    redis->SetField("authToken", "p1", TokenJSON("t2", kNow + 3600));
    Result<AuthToken> again = store.Find(ctx, "p1");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->AccessToken, c.read_again ? "t2" : "t1");
    EXPECT_EQ(redis->hget_calls(), c.read_again ? 2 : 1);
  }
}

// A token that is missing, expired or unreadable is a passing fault (the platform's login writes
// it again): refused with a code that asks for the retry back-off and a text naming the project's
// token. A read that fails keeps its cause's code. Nothing that failed is kept: the next call
// reads the store again.
TEST(TokenStore, FailuresNameTheProjectsTokenAndAreNotKept) {
  const std::string token = "项目[p1]的token(Redis哈希authToken)";
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no field
    std::string fail_reads;             // a Redis error for every read
    std::string text;                   // the whole text, or its start when `whole` is false
    bool whole;
    ErrorCode code;
  } cases[] = {
      {"none stored", std::nullopt, "", "redis: nil: " + token + "不存在", true,
       ErrorCode::kUnavailable},
      {"expired a second ago", TokenJSON("t0", kNow - 1), "",
       "token已过期: " + token + "已于2023-11-14 22:13:19 UTC过期", true, ErrorCode::kUnavailable},
      {"without expiry", R"({"tokenType":"Bearer","accessToken":"t0"})", "",
       "token已过期: " + token + "已于1970-01-01 00:00:00 UTC过期", true, ErrorCode::kUnavailable},
      {"not JSON", "[", "", "token解析错误: " + token + ": ", false, ErrorCode::kUnavailable},
      {"no token", R"({"expiresAt":"soon"})", "", "token解析错误: " + token + ": ", false,
       ErrorCode::kUnavailable},
      {"no access token", R"({"tokenType":"Bearer","expiresAt":1800000000})", "",
       "token解析错误: " + token + ": 没有accessToken", true, ErrorCode::kUnavailable},
      {"Redis fails", "", "redis: connection refused",
       "token查询错误: " + token + ": redis: connection refused", true, ErrorCode::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto redis = std::make_shared<FakeRedis>();
    if (c.stored) redis->SetField("authToken", "p1", *c.stored);
    redis->FailReads(c.fail_reads);
    TokenStore store(redis, [] { return kNow; });
    Result<AuthToken> failed = store.Find(Context::Background(), "p1");
    ASSERT_FALSE(failed.ok());
    if (c.whole) {
      EXPECT_EQ(failed.error().message(), c.text);
    } else {
      EXPECT_THAT(failed.error().message(), StartsWith(c.text));
    }
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_EQ(IsTransient(failed.error()), c.code == ErrorCode::kUnavailable);
    EXPECT_EQ(IsNoToken(failed.error()), !c.stored && c.fail_reads.empty());

    redis->FailReads("");
    redis->SetField("authToken", "p1", TokenJSON("t1", kNow + 3600));
    Result<AuthToken> found = store.Find(Context::Background(), "p1");
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->AccessToken, "t1");
  }
}

// A Redis whose reads of the token hash wait until released, or until the reader's context ends.
class HeldRedis : public FakeRedis {
 public:
  void Release() { released_ = true; }
  Result<std::string> HGet(const Context& ctx, const std::string& key,
                           const std::string& field) override {
    ++reads_;
    while (!released_) {
      if (ctx.Done()) return ctx.DoneError();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return FakeRedis::HGet(ctx, key, field);
  }
  int reads() const { return reads_; }

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> reads_{0};
};

// A job whose read ends with its own deadline fails alone: a job waiting for the same token reads
// for itself and gets it.
TEST(TokenStore, AReadEndedByItsJobsDeadlineIsThatJobsAlone) {
  auto redis = std::make_shared<HeldRedis>();
  redis->SetField("authToken", "p1", TokenJSON("t1", kNow + 3600));
  TokenStore store(redis, [] { return kNow; });

  auto hasty = std::async(std::launch::async, [&] {
    return store.Find(Context::Background().WithTimeout(std::chrono::milliseconds(100)), "p1");
  });
  ASSERT_TRUE(WaitUntil([&] { return redis->reads() >= 1; }));
  auto patient = std::async(std::launch::async, [&] {
    return store.Find(Context::Background().WithTimeout(kWaitCap), "p1");
  });

  ASSERT_EQ(hasty.wait_for(kWaitCap), std::future_status::ready);
  Result<AuthToken> failed = hasty.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_THAT(failed.error().message(),
              StartsWith("token查询错误: 项目[p1]的token(Redis哈希authToken): "));

  ASSERT_TRUE(WaitUntil([&] { return redis->reads() >= 2; }));
  redis->Release();
  ASSERT_EQ(patient.wait_for(kWaitCap), std::future_status::ready);
  Result<AuthToken> found = patient.get();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->AccessToken, "t1");
}

// A Redis server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = velmora::testing::Loopback(0);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
      }
    });
  }
  // Closing every connection ends the reads still waiting on them.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (int conn : conns_) ::close(conn);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
};

// Redis takes the command and never answers. A job's token read ends at the job's deadline, and
// a job reading while another job's read hangs is not held behind it, whether it needs the same
// project's token or another's.
TEST(TokenStore, ASilentRedisHoldsNoJobPastItsDeadline) {
  for (const char* project : {"p1", "p2"}) {
    SCOPED_TRACE(project);
    // Declared first, so that they are waited for last, when the server has closed the
    // connections that their reads may still wait on.
    std::future<Result<json::Value>> first, second;
    SilentServer server;
    redis::Options options;
    // Far longer than any wait here: only the jobs' own deadlines can end their reads.
    options.io_timeout = std::chrono::hours(1);
    auto redis = std::make_shared<redis::RedisClient>(server.addr(), options);
    std::shared_ptr<Client> client =
        NewClient(config::API{"", "127.0.0.1:1", 5}, redis, DefaultFixedHeaders());
    auto read = [client](const Context& ctx, const std::string& p) {
      Headers headers{{std::string(kProjectHeader), p}};
      return client->FindUserById(ctx, headers, "u1");
    };

    // The first job has no deadline: its read never ends while the server is silent.
    first = std::async(std::launch::async, [read] { return read(Context::Background(), "p1"); });
    ASSERT_TRUE(WaitUntil([&] { return server.connections() >= 1; }));

    second = std::async(std::launch::async, [read, p = std::string(project)] {
      return read(Context::Background().WithTimeout(std::chrono::milliseconds(200)), p);
    });
    ASSERT_EQ(second.wait_for(kWaitCap), std::future_status::ready);
    Result<json::Value> failed = second.get();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::kDeadlineExceeded);
    EXPECT_THAT(failed.error().message(), StartsWith("token查询错误: "));
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
}

}  // namespace
}  // namespace platform::api
