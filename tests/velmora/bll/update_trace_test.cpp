// What the node handler records for a job that is explained: the table, the columns used, the
// selection with each time condition and the clock reading its windows came from, and the update
// documents; and that a job recorded sends exactly what a job not recorded sends.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/api/client.h"
#include "platform/api/token_store.h"
#include "platform/http/transport.h"
#include "platform/trace/trace.h"
#include "support/fake_redis.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/zone_clock.h"
#include "velmora/bll/handler.h"

namespace velmora::bll {
namespace {

namespace api = platform::api;
namespace http = platform::http;
namespace json = platform::json;
using platform::Context;
using velmora::testing::J;

constexpr const char* kProject = "p1";
constexpr const char* kToday = R"({"$gte":"2021-06-16 00:00:00","$lt":"2021-06-17 00:00:00"})";

// Answers every request with 200 and {}, and keeps each request's method, URL and body.
class AnsweringTransport final : public http::Transport {
 public:
  platform::Result<http::Response> Send(const Context&, const http::Request& request) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::string(http::MethodName(request.method)) + " " + request.url + " " +
                    request.body.value_or(""));
    http::Response answer;
    answer.status = 200;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = "{}";
    return answer;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class TracedUpdate : public ::testing::Test {
 protected:
  TracedUpdate() : zone_("Asia/Shanghai") {
    zone_.Stop(2021, 6, 16, 10, 20, 30);
    auto redis = std::make_shared<velmora::testing::FakeRedis>();
    redis->SetField(std::string(api::kTokenHash), kProject,
                    json::Dump(api::AuthToken{"Bearer", 4'000'000'000, "tok"}.ToJSON()));
    transport_ = std::make_shared<AnsweringTransport>();
    client_ = std::make_unique<api::Client>(api::Config{"http", "api.test:9000", 5, 0}, transport_,
                                            std::make_shared<api::TokenStore>(redis),
                                            api::DefaultFixedHeaders());
  }

  // The job's update of `settings`, recorded when `recorder` is given; the requests it sent.
  platform::Result<json::Value> Update(const std::string& settings,
                                       std::shared_ptr<platform::trace::Recorder> recorder,
                                       std::vector<std::string>& sent) {
    UpdateDeps deps;
    deps.api = client_.get();
    deps.read_table = [](const Context&, const std::string&,
                         const std::string&) -> platform::Result<TableDefinition> {
      return std::make_shared<const json::Value>(J(R"({"id": "T1", "name": "orders", "schema":
          {"properties": {"Day": {"type": "string", "key": "d", "format": "datetime"},
                          "Stamp": {"type": "string", "key": "stamp", "format": "date"},
                          "Qty": {"type": "number", "key": "qty"}}}})"));
    };
    const Context ctx =
        recorder ? platform::trace::Attach(Context::Background(), recorder) : Context::Background();
    auto result = UpdateTableRecords(ctx, deps, kProject, J(settings), "flow-1");
    sent = transport_->Sent();
    return result;
  }

  velmora::testing::ZoneAndClock zone_;
  velmora::testing::LogCapture capture_;
  std::shared_ptr<AnsweringTransport> transport_;
  std::unique_ptr<api::Client> client_;
};

TEST_F(TracedUpdate, EachStepRecordsWhatItFoundAndTheJobSendsTheSame) {
  const std::string now = R"({"local": "2021-06-16 10:20:30", "unix": 1623810030})";
  const std::string table =
      R"({"id": "T1", "name": "", "title": "订单", "definitionName": "orders"})";
  struct Case {
    const char* name;
    std::string settings;
    bool ok;
    std::size_t writes;  // requests sent
    std::string steps;   // what is recorded
  } cases[] = {
      {"a range with time conditions, a set and an increase",
       R"({"table": {"id": "T1", "title": "订单"}, "selectType": "范围定义",
           "query": {"d": "今天", "createTime": "no period", "note": "x"},
           "updateField": [{"id": "note", "updateValue": {"value": "checked"}},
                           {"id": "qty", "updateValue": {"value": 2}, "change": "增加"},
                           {"id": "stamp", "updateValue": {"value": "2021-06-16 08:00:00"}}]})",
       true, 2,
       R"({"table": )" + table + R"(,
           "columns": {"note": null, "qty": {"name": "Qty", "type": "number"},
                       "stamp": {"name": "Stamp", "type": "string", "format": "date"},
                       "d": {"name": "Day", "type": "string", "format": "datetime"},
                       "createTime": null},
           "selection": {"type": "范围定义", "now": )" +
           now + R"(,
               "periods": [{"field": "createTime", "value": "no period", "became": "no period",
                            "kept": true},
                           {"field": "d", "value": "今天", "became": )" +
           kToday + R"(, "kept": false}],
               "filter": {"d": )" +
           kToday + R"(, "createTime": "no period", "note": "x"}},
           "documents": {"set": {"note": "checked", "stamp": "2021-06-16"},
                         "$inc": {"qty": 2}, "extras": {}}})"},
      {"no record chosen",
       R"({"table": {"id": "T1", "title": "订单"}, "selectType": "记录选择", "selectRecord": [],
           "updateField": [{"id": "note", "updateValue": {"value": "checked"}}]})",
       true, 0,
       R"({"table": )" + table + R"(, "columns": {"note": null},
           "selection": {"type": "记录选择", "now": )" +
           now + R"(, "periods": [], "filter": null, "nothingChosen": true}})"},
      {"an increase that is no number",
       R"({"table": {"id": "T1", "title": "订单"}, "selectType": "记录选择",
           "selectRecord": [{"id": "r1"}],
           "updateField": [{"id": "qty", "updateValue": {"value": "abc"}, "change": "增加"}]})",
       false, 0,
       R"({"table": )" + table + R"(, "columns": {"qty": {"name": "Qty", "type": "number"}},
           "selection": {"type": "记录选择", "now": )" +
           now + R"(, "periods": [], "filter": {"_id": {"$in": ["r1"]}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plain, recorded;
    auto result = Update(c.settings, nullptr, plain);
    auto recorder = std::make_shared<platform::trace::Recorder>();
    auto traced = Update(c.settings, recorder, recorded);
    EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error().message());
    EXPECT_EQ(traced.ok(), c.ok);
    if (result.ok() && traced.ok()) {
      EXPECT_EQ(*result, *traced);
    }
    EXPECT_EQ(plain.size(), c.writes);
    EXPECT_EQ(plain, recorded);
    EXPECT_EQ(recorder->Steps(), J(c.steps));
  }
}

}  // namespace
}  // namespace velmora::bll
