// The handler's writes through the real platform API client, against a local HTTP server, with
// the access token read from a real Redis server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <random>

#include "platform/api/client.h"
#include "platform/api/test_server.h"
#include "platform/redis/redis.h"
#include "support/service_env.h"
#include "velmora/bll/update.h"

namespace velmora::bll {
namespace {

namespace json = platform::json;
namespace api = platform::api;
using platform::Context;

// Each test gets a fresh fixture with its own local HTTP server, read counter and project name.
// SetUp stores a token in Redis under that project, the client finds it there through the project
// header, and the server keeps the requests that arrive so the test can compare them.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addr;
    VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", addr);
    platform::config::Redis cfg;
    cfg.Addrs = {addr};
    auto made = platform::redis::NewRedisDB(cfg);
    ASSERT_TRUE(made.status.ok()) << made.status.message();
    redis_ = made.client;
    cleanup_ = made.cleanup;
    // The token hash is shared by whoever uses this Redis server, so a random field name keeps
    // parallel runs from overwriting or deleting each other's token.
    project_ = "write-test-" + std::to_string(std::random_device{}());
    // The expiry is in Unix seconds, one hour ahead, so the token cannot run out during a test.
    api::AuthToken token{"Bearer", static_cast<int64_t>(std::time(nullptr)) + 3600, "tok"};
    ASSERT_TRUE(redis_
                    ->HSet(Context::Background(), std::string(api::kTokenHash),
                           {{project_, json::Dump(token.ToJSON())}})
                    .ok());
    client_ = api::NewClient(platform::config::API{"", server_.host(), 5}, redis_,
                             api::DefaultFixedHeaders());
    // This is the default answer; a test that needs a refusal replaces it with its own handler.
    server_.Respond(200, "{}");
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so the client and the cleanup may still be
    // unset.
    if (redis_) (void)redis_->HDel(Context::Background(), std::string(api::kTokenHash), {project_});
    if (cleanup_) cleanup_();
  }

  // A table reader that counts its calls and names the table "orders".
  TableDefinitionReader CountingReader() {
    // The returned reader holds this, so it must not be called after the fixture is gone.
    return [this](const Context&, const std::string& project,
                  const std::string& id) -> platform::Result<json::Value> {
      ++reads_;
      EXPECT_EQ(project, project_);
      EXPECT_EQ(id, "T1");
      return json::Value{{"id", "T1"}, {"name", "orders"}};
    };
  }

  // The table is taken by reference because the loaded name is written back into it, which the
  // tests check afterwards.
  platform::Result<json::Value> Write(UpdateDocuments docs, Table& table) {
    api::Headers headers{{std::string(api::kProjectHeader), project_}};
    json::Value filter = {{"_id", {{"$in", {"r1", "r2"}}}}};
    return WriteUpdate(Context::Background().WithTimeout(std::chrono::seconds(10)), *client_,
                       CountingReader(), project_, table, headers, filter, std::move(docs));
  }

  velmora::testing::TestServer server_;
  std::shared_ptr<platform::redis::Client> redis_;
  platform::CleanupFunc cleanup_;
  std::shared_ptr<api::Client> client_;
  std::string project_;
  std::atomic<int> reads_{0};
};

// The empty table name forces a lookup. Two writes follow but the reader runs once, so the name
// found for the set write must be reused for the increments.
TEST_F(WriteTest, SetThenIncrementWithTheNameLoadedOnce) {
  UpdateDocuments docs;
  docs.set = {{"owner", {{"id", "u1"}, {"name", "Ann"}}}, {"price", 3}};
  docs.increments = {{"count", 5}};
  docs.extras = {{"owner", "Ann"}, {"ownerId", "u1"}};
  Table table{"T1", "", ""};
  auto result = Write(docs, table);
  ASSERT_TRUE(result.ok()) << result.error().message();

  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(table.Name, "orders");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.path, "/ext/ext/many/orders");
    EXPECT_EQ(r.Header("x-request-project"), project_);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_NE(r.query.find("query="), std::string::npos);
  }
  // The set document goes out first as plain fields, and the increments follow in a request of
  // their own under $inc. Keys appear in sorted order in the dumped text.
  EXPECT_EQ(requests[0].body, R"({"owner":{"id":"u1","name":"Ann"},"price":3})");
  EXPECT_EQ(requests[1].body, R"({"$inc":{"count":5}})");
  // The result is the set document with the extras on top.
  EXPECT_EQ(json::Dump(result.value()), R"({"owner":"Ann","ownerId":"u1","price":3})");
}

TEST_F(WriteTest, OnlyIncrementsLoadTheNameRightBeforeTheirWrite) {
  UpdateDocuments docs;
  // A whole-number double is expected on the wire without its fraction: -2.0 is sent as -2.
  docs.increments = {{"count", 5}, {"stock", -2.0}};
  Table table{"T1", "", ""};
  auto result = Write(docs, table);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(reads_, 1);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, R"({"$inc":{"count":5,"stock":-2}})");
  // Increments do not enter the result, since the new values are not known to the caller.
  EXPECT_TRUE(result.value().empty());
}

TEST_F(WriteTest, RefusedIncrementWriteFailsWithTheTrimmedBodyAfterTheSetWrite) {
  // The handler runs on the server's thread, hence the atomic. Request 0, the set write, is
  // accepted and request 1, the increment, is refused.
  std::atomic<int> n{0};
  server_.Respond([&](const httplib::Request&, httplib::Response& res) {
    if (n++ == 0) {
      res.status = 200;
      res.set_content("{}", "application/json");
    } else {
      res.status = 400;
      res.set_content(" \n  库存不能为负 \n", "text/plain");
    }
  });
  UpdateDocuments docs;
  docs.set = {{"price", 3}};
  docs.increments = {{"stock", -2.0}};
  Table table{"T1", "orders", ""};
  auto result = Write(docs, table);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "库存不能为负");
  // Both requests were sent: the set write is not undone when the increment fails.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(reads_, 0);  // the settings named the table
}

// With no set fields and no increments, even the name lookup is skipped, although the table has no
// name yet.
TEST_F(WriteTest, NothingToWriteSendsNothing) {
  Table table{"T1", "", ""};
  auto result = Write(UpdateDocuments{}, table);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value().empty());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(reads_, 0);
}

}  // namespace
}  // namespace velmora::bll
