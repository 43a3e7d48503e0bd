// The whole node handler (settings → table definition → selection filter → writes) through the
// real platform API client, against a local HTTP server, with the access token read from a real
// Redis server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <random>

#include "platform/api/client.h"
#include "platform/api/test_server.h"
#include "platform/redis/redis.h"
#include "support/json_text.h"
#include "support/service_env.h"
#include "support/wait.h"
#include "support/zone_clock.h"
#include "velmora/bll/handler.h"

namespace velmora::bll {
namespace {

namespace json = platform::json;
namespace api = platform::api;
using platform::Context;
using velmora::testing::J;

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
    project_ = "write-test-" + std::to_string(std::random_device{}());
    api::AuthToken token{"Bearer", static_cast<int64_t>(std::time(nullptr)) + 3600, "tok"};
    ASSERT_TRUE(redis_
                    ->HSet(Context::Background(), std::string(api::kTokenHash),
                           {{project_, json::Dump(token.ToJSON())}})
                    .ok());
    client_ = api::NewClient(platform::config::API{"", server_.host(), 5}, redis_,
                             api::DefaultFixedHeaders());
    server_.Respond(200, "{}");
  }
  void TearDown() override {
    if (redis_) (void)redis_->HDel(Context::Background(), std::string(api::kTokenHash), {project_});
    if (cleanup_) cleanup_();
  }

  // A table reader that counts its calls: "T1" is the table "orders" with a date column "d";
  // "T2" is the table "intl" whose title is one text per language; "T3" has a name that is no
  // text; "T9" has no definition (an empty record, as the cache gives it).
  TableDefinitionReader CountingReader() {
    return [this](const Context&, const std::string& project,
                  const std::string& id) -> platform::Result<TableDefinition> {
      ++reads_;
      EXPECT_EQ(project, project_);
      const char* text = "{}";
      if (id == "T1") {
        text = R"({"id":"T1","name":"orders","schema":{"properties":{
                     "Day":{"type":"string","key":"d","format":"datetime"}}}})";
      } else if (id == "T2") {
        text = R"({"id":"T2","name":"intl","title":{"zh":"订单","en":"Orders"},
                   "schema":{"properties":{"Day":{"type":"string","key":"d","format":"date"}}}})";
      } else if (id == "T3") {
        text = R"({"id":"T3","name":{"zh":"订单"},"title":"Orders"})";
      }
      return std::make_shared<const json::Value>(J(text));
    };
  }

  platform::Result<json::Value> Handle(const std::string& settings) {
    UpdateDeps deps;
    deps.api = client_.get();
    deps.read_table = CountingReader();
    return UpdateTableRecords(Context::Background().WithTimeout(velmora::testing::kWaitCap), deps,
                              project_, J(settings), "flow-1");
  }

  // The selection filter a request carried in its "query" parameter.
  static json::Value FilterOf(const velmora::testing::RecordedRequest& request) {
    const std::string prefix = "query=";
    auto at = request.query.find(prefix);
    EXPECT_NE(at, std::string::npos) << request.query;
    if (at == std::string::npos) return nullptr;
    std::string text = request.query.substr(at + prefix.size());
    text = text.substr(0, text.find('&'));
    return J(httplib::detail::decode_url(text, /*convert_plus_to_space=*/true));
  }

  velmora::testing::TestServer server_;
  std::shared_ptr<platform::redis::Client> redis_;
  platform::CleanupFunc cleanup_;
  std::shared_ptr<api::Client> client_;
  std::string project_;
  std::atomic<int> reads_{0};
};

constexpr const char* kByIds =
    R"("selectType":"记录选择","selectRecord":[{"id":"r1"},{"id":"r2"}])";

TEST_F(WriteTest, SetThenIncrementWithTheDefinitionReadOnce) {
  auto result = Handle(std::string(R"({"table":{"id":"T1"},)") + kByIds + R"(,"updateField":[
      {"id":"owner","updateValue":{"value":{"id":"u1","name":"Ann"}}},
      {"id":"price","updateValue":{"value":3}},
      {"id":"count","updateValue":{"value":5},"change":"增加"}]})");
  ASSERT_TRUE(result.ok()) << result.error().message();

  // One reading gave the column map and the name used by both writes.
  EXPECT_EQ(reads_, 1);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.path, "/ext/ext/many/orders");
    EXPECT_EQ(r.Header("x-request-project"), project_);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(FilterOf(r), J(R"({"_id":{"$in":["r1","r2"]}})"));
  }
  EXPECT_EQ(requests[0].body, R"({"owner":{"id":"u1","name":"Ann"},"price":3})");
  EXPECT_EQ(requests[1].body, R"({"$inc":{"count":5}})");
  EXPECT_EQ(json::Dump(result.value()), R"({"owner":{"id":"u1","name":"Ann"},"price":3})");
}

TEST_F(WriteTest, RefusedIncrementWriteFailsWithTheTrimmedBodyAfterTheSetWrite) {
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
  auto result = Handle(std::string(R"({"table":{"id":"T1","name":"orders"},)") + kByIds +
                       R"(,"updateField":[{"id":"price","updateValue":{"value":3}},
                          {"id":"stock","updateValue":{"value":2},"change":"减少"}]})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "库存不能为负");
  EXPECT_EQ(result.error().code(), platform::ErrorCode::kInvalidArgument);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].body, R"({"$inc":{"stock":-2}})");
}

TEST_F(WriteTest, NothingToWriteSendsNothing) {
  for (const std::string& settings : {
           std::string(R"({"table":{"id":"T1"},)") + kByIds + "}",
           std::string(R"({"table":{"id":"T1"},"selectType":"记录选择","selectRecord":[],
               "updateField":[{"id":"price","updateValue":{"value":3}}]})"),
       }) {
    auto result = Handle(settings);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(result.value().empty());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WriteTest, TableWithoutDefinitionIsRefusedBeforeAnyRequest) {
  auto result =
      Handle(std::string(R"({"table":{"id":"T9"},)") + kByIds +
             R"(,"updateField":[{"id":"count","updateValue":{"value":1},"change":"增加"}]})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "工作表[T9]不存在或没有名称");
  EXPECT_TRUE(server_.requests().empty());
}

// The settings are checked to encode before anything is read or written: a script's infinity in
// an increment must not leave the set document applied and the job failed (and applied again on
// every retry). The refusal names the setting that holds the number.
TEST_F(WriteTest, SettingsThatCannotBeEncodedWriteNothing) {
  const json::Value base =
      J(std::string(R"({"table":{"id":"T1","name":"orders"},)") + kByIds +
        R"(,"query":{"a/b~":{"$in":[1,2]}},"updateField":[{"id":"price","updateValue":{"value":3}},
                              {"id":"count","updateValue":{"value":0},"change":"增加"}]})");
  struct Case {
    const char* name;
    const char* pointer;  // where the number goes
    double value;
    const char* error;
  } cases[] = {
      {"+Infinity", "/updateField/1/updateValue/value", std::numeric_limits<double>::infinity(),
       "配置[/updateField/1/updateValue/value]的值不能编码,json: unsupported value: +Inf"},
      {"NaN", "/updateField/1/updateValue/value", std::numeric_limits<double>::quiet_NaN(),
       "配置[/updateField/1/updateValue/value]的值不能编码,json: unsupported value: NaN"},
      {"-Infinity in the query", "/query/a~1b~0/$in/1", -std::numeric_limits<double>::infinity(),
       "配置[/query/a~1b~0/$in/1]的值不能编码,json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value settings = base;
    settings[json::Value::json_pointer(c.pointer)] = c.value;
    reads_ = 0;
    UpdateDeps deps;
    deps.api = client_.get();
    deps.read_table = CountingReader();
    auto result = UpdateTableRecords(Context::Background().WithTimeout(velmora::testing::kWaitCap),
                                     deps, project_, settings, "flow-1");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(reads_, 0);
    EXPECT_EQ(server_.requests().size(), 0u);
  }
}

// Only the name is read from a table's definition, and only when the settings lack it: the rest
// of the definition (a title per language, say) is no concern of the handler.
TEST_F(WriteTest, TheDefinitionIsReadAsAGenericObject) {
  struct Case {
    const char* name;
    const char* table;
    const char* path;   // of the write; empty: none
    const char* error;  // empty: succeeds
  } cases[] = {
      {"title per language, name in the settings", R"({"id":"T2","name":"orders2"})",
       "/ext/ext/many/orders2", ""},
      {"title per language, name from the definition", R"({"id":"T2"})", "/ext/ext/many/intl", ""},
      {"name no text, but not needed", R"({"id":"T3","name":"orders3"})", "/ext/ext/many/orders3",
       ""},
      {"name no text and needed", R"({"id":"T3"})", "",
       "json: cannot unmarshal object into field Table.name of type string"},
      {"no definition, no name", R"({"id":"T9"})", "", "工作表[T9]不存在或没有名称"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    auto result =
        Handle(std::string(R"({"table":)") + c.table + "," + kByIds +
               R"(,"updateField":[{"id":"d","updateValue":{"value":"2021-03-04 05:06:07"}},
                            {"id":"count","updateValue":{"value":1},"change":"增加"}]})");
    auto requests = server_.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    if (*c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.path, c.path);
    // The column map came from the same definition: "d" of T2 is a date column.
    if (std::string(c.table).find("T2") != std::string::npos) {
      EXPECT_EQ(requests[0].body, R"({"d":"2021-03-04"})");
    }
  }
}

// The job reads the clock once: both bounds of "今天" belong to the day of that reading, even
// when the clock passes midnight while the job is being prepared.
TEST_F(WriteTest, PeriodWindowsComeFromOneReadingOfTheClock) {
  velmora::testing::ZoneAndClock zone("Asia/Shanghai");
  const platform::timex::Time before = platform::timex::Date(2021, 6, 16, 23, 59, 59);
  std::atomic<int> readings{0};
  // Every reading of the clock is one second later than the one before.
  platform::timex::SetClock([&] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(before.Unix() + readings++));
  });
  auto result = Handle(R"({"table":{"id":"T1"},"selectType":"范围定义","query":{"d":"今天"},
                          "updateField":[{"id":"count","updateValue":{"value":1},"change":"增加"}]})");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_GE(readings, 1);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(FilterOf(server_.requests()[0]),
            J(R"({"d":{"$gte":"2021-06-16 00:00:00","$lt":"2021-06-17 00:00:00"}})"));
}

}  // namespace
}  // namespace velmora::bll
