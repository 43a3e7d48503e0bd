// Answers a platform service should never give, and what the client makes of them: bounded
// memory, a clear error, and time limits that hold while a body trickles.
#include <civetweb.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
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

// An answer past the limit fails naming the limit; the status it came with is named too, and a
// refusal keeps its code: a failing service (5xx) whose error page is too long is still a passing
// fault to retry later, a refused request (4xx) is not.
TEST_F(HostileTest, AnswersPastTheLimitFailNamingIt) {
  constexpr int64_t kLimit = 1 << 20;
  auto client = MakeClient(30, kLimit);
  // A body that never ends, announced or not.
  auto endless = [](int status, std::optional<std::size_t> announced) {
    return [status, announced](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      auto write = [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 << 10, 'z');
        return sink.write(chunk.data(), chunk.size());
      };
      if (announced) {
        res.set_content_provider(*announced, "text/plain",
                                 [write](size_t offset, size_t, httplib::DataSink& sink) {
                                   return write(offset, sink);
                                 });
      } else {
        res.set_chunked_content_provider("text/plain", write);
      }
    };
  };
  struct Case {
    const char* name;
    TestServer::Responder respond;
    int status;
    ErrorCode code;
  } cases[] = {
      {"announced length too large",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(std::string(kLimit + 1, 'x'), "application/json");
       },
       200, ErrorCode::kInternal},
      {"endless chunked body", endless(200, std::nullopt), 200, ErrorCode::kInternal},
      {"endless error body", endless(500, std::nullopt), 500, ErrorCode::kUnavailable},
      {"1 GB error body announced", endless(500, std::size_t{1} << 30), 500,
       ErrorCode::kUnavailable},
      {"1 GB unavailable body announced", endless(503, std::size_t{1} << 30), 503,
       ErrorCode::kUnavailable},
      {"endless refusal", endless(400, std::nullopt), 400, ErrorCode::kInvalidArgument},
      {"1 GB not-found body announced", endless(404, std::size_t{1} << 30), 404,
       ErrorCode::kNotFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Respond(c.respond);
    auto r = Read(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(
                  fmt::format(": status {}: the answer is larger than the limit of 1048576 bytes "
                              "(api.maxResponseBytes)",
                              c.status)),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().code(), c.code) << ErrorCodeName(r.error().code());
    EXPECT_EQ(IsTransient(r.error()), c.code == ErrorCode::kUnavailable);
  }
  // Within the limit an answer is taken whole.
  server_.Respond(200, "{\"big\":\"" + std::string(kLimit - 64, 'a') + "\"}");
  auto fits = Read(*client);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
}

// A write answered with success has taken effect, whatever the size of its answer: failing it
// would have the job retried and the write (an increment, say) applied again. Its body, which no
// caller needs, is dropped. A refusal past the limit stays a refusal, and a read still needs its
// whole answer.
TEST_F(HostileTest, AWriteAnsweredWithSuccessStandsWhateverTheSizeOfItsAnswer) {
  constexpr int64_t kLimit = 4096;
  auto client = MakeClient(30, kLimit);
  auto answer = [](int status, bool announced) {
    return [status, announced](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (announced) {
        res.set_content(std::string(kLimit * 4, 'x'), "application/json");
        return;
      }
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(8 << 10, 'z');
        return sink.write(chunk.data(), chunk.size());
      });
    };
  };
  struct Case {
    const char* name;
    int status;
    bool announced;
    bool write;
    bool ok;
  } cases[] = {
      {"a write, 200, length announced", 200, true, true, true},
      {"a write, 200, endless", 200, false, true, true},
      {"a write, 204, length announced", 204, true, true, true},
      {"a write refused, 500, endless", 500, false, true, false},
      {"a write refused, 400, length announced", 400, true, true, false},
      {"a read, 200, length announced", 200, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Respond(answer(c.status, c.announced));
    Headers h;
    Result<json::Value> r =
        c.write ? client->UpdateManyExt(Context::Background(), h, "orders",
                                        json::Value{{"_id", "o1"}}, json::Value{{"n", 1}})
                : Read(*client);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("ok") : r.error().message());
    if (r.ok()) {
      EXPECT_TRUE(r->is_null());
    }
  }
}

// A write is sent only with the time it needs left on its context (the job's write reserve): cut
// off by the deadline after it reached the platform, it could be applied without the job knowing
// and applied again on the job's retry. Reads need no reserve.
TEST_F(HostileTest, AWriteWithoutItsReserveIsNotSent) {
  auto client = MakeClient(30, 1 << 20);
  const Context short_of_time =
      WithWriteReserve(Context::Background().WithTimeout(2s), std::chrono::seconds(5));
  Headers h;
  Result<json::Value> write = client->UpdateManyExt(
      short_of_time, h, "orders", json::Value{{"_id", "o1"}}, json::Value{{"n", 1}});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().code(), ErrorCode::kFailedPrecondition);
  EXPECT_NE(write.error().message().find("毫秒,不足写入所需的5000毫秒,未发送"), std::string::npos)
      << write.error().message();
  EXPECT_EQ(server_.count(), 0u);

  EXPECT_TRUE(Read(*client, short_of_time).ok());
  EXPECT_EQ(server_.count(), 1u);
  const Context in_time =
      WithWriteReserve(Context::Background().WithTimeout(20s), std::chrono::seconds(5));
  EXPECT_TRUE(
      client->UpdateManyExt(in_time, h, "orders", json::Value{{"_id", "o1"}}, json::Value{{"n", 1}})
          .ok());
  EXPECT_EQ(server_.count(), 2u);
}

// A server that takes request heads of up to 2 MB (the server of the other tests refuses URLs past
// 8 KB with 414) and answers {}: it shows a URL at the client's limit going out whole.
class LongURLServer {
 public:
  LongURLServer() {
    const char* options[] = {"listening_ports", "127.0.0.1:0", "max_request_size",
                             "2097152",         "num_threads", "2",
                             "decode_url",      "no",          nullptr};
    ctx_ = mg_start(nullptr, nullptr, options);
    if (ctx_ == nullptr) return;
    mg_set_request_handler(ctx_, "/", Handle, this);
    mg_server_port port{};
    if (mg_get_server_ports(ctx_, 1, &port) == 1) port_ = port.port;
  }
  ~LongURLServer() {
    if (ctx_ != nullptr) mg_stop(ctx_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  // The length of the last request's target (path and query) as it arrived.
  std::size_t last_target() const { return last_target_; }

 private:
  static int Handle(mg_connection* conn, void* user) {
    auto* self = static_cast<LongURLServer*>(user);
    const mg_request_info* request = mg_get_request_info(conn);
    std::size_t target = std::strlen(request->local_uri_raw);
    if (request->query_string != nullptr) target += 1 + std::strlen(request->query_string);
    char body[16384];
    while (mg_read(conn, body, sizeof body) > 0) {
    }
    self->last_target_ = target;
    ++self->requests_;
    mg_send_http_ok(conn, "application/json", 2);
    mg_write(conn, "{}", 2);
    return 200;
  }

  mg_context* ctx_ = nullptr;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> last_target_{0};
};

// A request whose URL is longer than the HTTP client can send (a PATCH whose query names 150 000
// ids) fails before anything is sent, naming its length and the limit, and is not a passing fault:
// sent again it would fail again. A URL at the limit, with a body beside it, goes out.
TEST_F(HostileTest, URLsPastTheLimitAreRefusedBeforeSending) {
  constexpr std::size_t kMaxURL = 917504;  // 1 MiB less 128 KiB for the headers and a small body
  LongURLServer server;
  ASSERT_NE(server.host(), "127.0.0.1:0");
  auto client = MakeClient(30, 0);
  const std::string base = "http://" + server.host() + "/ext/ext/many/t?query=";
  const json::Value small_body = {{"$set", {{"note", std::string(60000, 'n')}}}};
  struct Case {
    const char* name;
    std::size_t url_bytes;
    bool sent;
  } cases[] = {
      {"at the limit", kMaxURL, true},
      {"one byte past it", kMaxURL + 1, false},
      {"150 000 ids", 2'700'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = base + std::string(c.url_bytes - base.size(), 'a');
    const int before = server.requests();
    Headers h;
    auto r = client->Patch(Context::Background(), url, h, small_body);
    if (c.sent) {
      EXPECT_TRUE(r.ok()) << r.error().message().substr(0, 2000);
      EXPECT_EQ(server.requests(), before + 1);
      EXPECT_EQ(server.last_target(), c.url_bytes - ("http://" + server.host()).size());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(
        r.error().message().find(fmt::format(
            "the URL is {} bytes long, longer than the limit of {} bytes", c.url_bytes, kMaxURL)),
        std::string::npos)
        << r.error().message().substr(0, 2000);
    EXPECT_LT(r.error().message().size(), 2000u) << "the URL is quoted only in part";
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_FALSE(IsTransient(r.error()));
    EXPECT_EQ(server.requests(), before) << "nothing is sent";
  }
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
