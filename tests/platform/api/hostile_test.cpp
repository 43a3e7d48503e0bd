// Answers a platform service should never give, and what the client makes of them: bounded
// memory, a clear error, and time limits that hold while a body trickles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/api/client.h"
#include "support/fake_redis.h"
#include "test_server.h"

namespace platform::api {
namespace {

using namespace std::chrono_literals;
using velmora::testing::FakeRedis;
using velmora::testing::TestServer;

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = std::make_shared<FakeRedis>();
    redis_->SetField("authToken", "default",
                     json::Dump(AuthToken{"Bearer", 4'000'000'000, "tok"}.ToJSON()));
  }
  std::shared_ptr<Client> MakeClient(int64_t timeout_s, int64_t max_bytes) {
    config::API section{"", server_.host(), timeout_s};
    section.MaxResponseBytes = max_bytes;
    return NewClient(section, redis_, DefaultFixedHeaders());
  }
  // One read through the client; the answer is never used.
  Result<json::Value> Read(Client& client, const Context& ctx = Context::Background()) {
    Headers h;
    return client.FindEventById(ctx, h, "e1");
  }

  TestServer server_;
  std::shared_ptr<FakeRedis> redis_;
};

TEST_F(HostileTest, AnswersPastTheLimitFailNamingIt) {
  constexpr int64_t kLimit = 1 << 20;
  auto client = MakeClient(30, kLimit);
  const std::string limit_text =
      "the answer is larger than the limit of 1048576 bytes (api.maxResponseBytes)";
  struct Case {
    const char* name;
    TestServer::Responder respond;
  } cases[] = {
      {"announced length too large",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(std::string(kLimit + 1, 'x'), "application/json");
       }},
      {"endless chunked body",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
           static const std::string chunk(64 << 10, 'y');
           return sink.write(chunk.data(), chunk.size());
         });
       }},
      {"endless error body",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 500;
         res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
           static const std::string chunk(64 << 10, 'z');
           return sink.write(chunk.data(), chunk.size());
         });
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Respond(c.respond);
    auto r = Read(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(limit_text), std::string::npos) << r.error().message();
  }
  // Within the limit an answer is taken whole.
  server_.Respond(200, "{\"big\":\"" + std::string(kLimit - 64, 'a') + "\"}");
  auto fits = Read(*client);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
}

// A body that trickles in byte by byte, forever: the request's time limit and the caller's
// deadline both end it.
TEST_F(HostileTest, TimeLimitsHoldWhileABodyTrickles) {
  std::atomic<bool> stop{false};
  server_.Respond([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return !stop && sink.write(" ", 1);
    });
  });
  auto client = MakeClient(1, 0);
  auto r = Read(*client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kDeadlineExceeded) << r.error().message();
  EXPECT_NE(r.error().message().find("timeout exceeded"), std::string::npos);

  auto unlimited = MakeClient(3600, 0);
  r = Read(*unlimited, Context::Background().WithTimeout(1s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kDeadlineExceeded) << r.error().message();
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos);
  stop = true;
}

}  // namespace
}  // namespace platform::api
