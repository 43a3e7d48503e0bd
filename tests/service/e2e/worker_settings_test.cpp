// The worker's settings through the whole service: the tenants it names (from the file or the
// engine clients' environment), the jobs it handles and holds at once, and the values start-up
// refuses. Each case starts its own gateway stand-in and service against a platform API stand-in
// shared by the file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "harness/fixture.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* kSetStatus = R"({"table": {"id": "t_orders", "name": "orders"},
  "selectType": "记录选择", "selectRecord": [{"id": "o3"}],
  "updateField": [{"id": "status", "updateValue": {"value": "set"}}]})";

class WorkerSettingsTest : public ProjectSuite {
 protected:
  static void SetUpTestSuite() {
    if (!OpenProject("e2eworker")) return;
    api_ = std::make_unique<DevApi>();
    ready_ = api_->Start(MakeScratchDir("worker-api"), servers_.mongo, servers_.redis);
  }

  static void TearDownTestSuite() {
    api_.reset();
    CloseProject();
  }

  void SetUp() override {
    VELMORA_REQUIRE_PROJECT_SERVERS();
    ASSERT_TRUE(ready_) << "the platform API stand-in did not start";
    dir_ = MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform_->SeedRecords(project_);
  }

  ServiceConfig Config(const DevGateway& gateway) const {
    return MqttConfig(servers_, gateway.gateway(), api_->address());
  }

  // A job of `tenant` that sets the status of record o3.
  json::Value TenantJob(const std::string& tenant) const {
    json::Value job = Job(json::Decode(kSetStatus).value(), {}, project_);
    job["tenantId"] = tenant;
    return job;
  }

  // The records of `event` the gateway stand-in made.
  static std::vector<json::Value> Events(const DevGateway& gateway, const std::string& event) {
    std::vector<json::Value> out;
    for (auto& r : gateway.Records()) {
      if (r.value("event", "") == event) out.push_back(std::move(r));
    }
    return out;
  }

  static std::unique_ptr<DevApi> api_;
  static bool ready_;
  std::string dir_;
};

std::unique_ptr<DevApi> WorkerSettingsTest::api_;
bool WorkerSettingsTest::ready_ = false;

// The tenants of zeebe.tenantIds, or of ZEEBE_DEFAULT_JOB_WORKER_TENANT_IDS over them, go with
// every activation request and every job stream, and only their jobs are handled; without any,
// the requests name none and only the default tenant's jobs are handled. The start-up line names
// the tenants.
TEST_F(WorkerSettingsTest, TheTenantsNamedChooseTheJobsHandled) {
  struct Case {
    const char* name;
    std::string zeebe;  // further lines of the zeebe section
    std::vector<std::string> env;
    std::vector<std::string> named;  // the tenantIds of every request
    std::set<std::string> handled;   // the tenants whose jobs complete
    std::string settings_line;       // a part of the start-up line; empty: none is written
  };
  const Case cases[] = {
      {"none", "", {}, {}, {"<default>"}, ""},
      {"the file's", "  tenantIds: [t1, t2]\n", {}, {"t1", "t2"}, {"t1", "t2"}, ", tenants t1, t2"},
      {"the environment's over the file's, streaming",
       "  tenantIds: [t1, t2]\n  streamEnabled: true\n",
       {"ZEEBE_DEFAULT_JOB_WORKER_TENANT_IDS=t3,<default>"},
       {"t3", "<default>"},
       {"t3", "<default>"},
       ", tenants t3, <default>; from the environment: ZEEBE_DEFAULT_JOB_WORKER_TENANT_IDS"},
  };
  const std::vector<std::string> tenants = {"<default>", "t1", "t2", "t3"};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(++run);
    std::filesystem::create_directories(dir);
    DevGateway gateway;
    ASSERT_TRUE(gateway.Start(dir));
    ServiceConfig config = Config(gateway);
    config.zeebe_extra = c.zeebe;
    Service service;
    ASSERT_TRUE(service.Start(dir, config, "velmora", c.env));
    std::map<std::string, int64_t> keys;
    for (const std::string& tenant : tenants) keys[tenant] = gateway.Submit(TenantJob(tenant));
    for (const std::string& tenant : c.handled) {
      auto outcome = gateway.WaitOutcome(keys[tenant], kWaitCap);
      EXPECT_EQ(outcome.value("event", ""), "complete") << tenant << "\n" << service.err();
    }
    // The request that brought these jobs would have brought the others too, had it named their
    // tenants.
    auto states = gateway.States();
    for (const std::string& tenant : tenants) {
      EXPECT_EQ(states[keys[tenant]], c.handled.count(tenant) ? "completed" : "activatable")
          << tenant;
    }
    json::Value named = json::Value::array();
    for (const std::string& t : c.named) named.push_back(t);
    for (const char* event : {"activate", "stream"}) {
      for (const auto& r : Events(gateway, event)) EXPECT_EQ(r["tenantIds"], named) << r;
    }
    if (config.zeebe_extra.find("streamEnabled") != std::string::npos) {
      EXPECT_FALSE(Events(gateway, "stream").empty());
    }
    if (c.settings_line.empty()) {
      EXPECT_THAT(service.err(), Not(HasSubstr("workflow client:")));
    } else {
      EXPECT_THAT(service.err(), HasSubstr(c.settings_line));
    }
    EXPECT_EQ(service.Stop(), 0);
  }
}

// zeebe.maxJobsActive is what the activation asks for, and zeebe.concurrency how many jobs are
// handled, and so how many requests reach the platform API, at once: with every answer of the API
// delayed, the requests being answered at once (as the API stand-in counts them) and the jobs
// being handled (the worker's gauge) reach the setting and never pass it, on either road, and
// every job is completed once.
TEST_F(WorkerSettingsTest, JobsHandledAndHeldFollowTheSettings) {
  struct Case {
    const char* name;
    std::string zeebe;  // further lines of the zeebe section
    int concurrency, held;
  };
  const Case cases[] = {
      {"the defaults, polling", "", 4, 32},
      {"larger, polling", "  concurrency: 8\n  maxJobsActive: 50\n", 8, 50},
      {"larger, streaming", "  concurrency: 8\n  maxJobsActive: 12\n  streamEnabled: true\n", 8,
       12},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(++run);
    std::filesystem::create_directories(dir);
    DevGateway gateway;
    ASSERT_TRUE(gateway.Start(dir));
    ServiceConfig config = Config(gateway);
    config.zeebe_extra = c.zeebe;
    config.metrics_addr = "127.0.0.1:0";
    Service service;
    ASSERT_TRUE(service.Start(dir, config));
    ASSERT_TRUE(WaitUntil([&] { return !Events(gateway, "activate").empty(); })) << service.err();
    EXPECT_EQ(Events(gateway, "activate").front()["maxJobsToActivate"], c.held);

    std::string listener;
    ASSERT_TRUE(WaitUntil([&] {
      std::smatch m;
      const std::string err = service.err();
      if (std::regex_search(err, m, std::regex("metrics listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
        listener = m[1];
      }
      return !listener.empty();
    })) << service.err();
    ASSERT_EQ(Http(api_->address(), "POST", "/_devapi/delay", R"({"ms":300})").status, 200);
    ASSERT_EQ(Http(api_->address(), "DELETE", "/_devapi/concurrency").status, 200);
    std::atomic<int> most{0};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      const std::regex running("\nvelmora_worker_jobs_running ([0-9.e+]+)");
      while (watching) {
        std::smatch m;
        const std::string metrics = Http(listener, "GET", "/metrics").body;
        if (std::regex_search(metrics, m, running)) {
          most = std::max(most.load(), static_cast<int>(std::stod(m[1])));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<int64_t> keys;
    for (int i = 0; i < 3 * c.concurrency; ++i)
      keys.push_back(gateway.Submit(TenantJob("<default>")));
    for (int64_t key : keys) {
      auto outcome = gateway.WaitOutcome(key, kWaitCap);
      EXPECT_EQ(outcome.value("event", ""), "complete") << key << "\n" << service.err();
    }
    watching = false;
    watcher.join();
    ASSERT_EQ(Http(api_->address(), "POST", "/_devapi/delay", R"({"ms":0})").status, 200);
    auto at_once = json::Decode(Http(api_->address(), "GET", "/_devapi/concurrency").body);
    ASSERT_TRUE(at_once.ok());
    EXPECT_EQ((*at_once)["most"], c.concurrency) << "platform requests at once";
    EXPECT_EQ(most.load(), c.concurrency) << "jobs handled at once";
    std::map<int64_t, int> completions;
    for (const auto& r : Events(gateway, "complete")) {
      if (r.value("status", "") == "OK") ++completions[r.value("jobKey", int64_t{0})];
    }
    for (int64_t key : keys) EXPECT_EQ(completions[key], 1) << key;
    if (c.zeebe.find("streamEnabled") != std::string::npos) {
      EXPECT_FALSE(Events(gateway, "stream").empty());
    }
    EXPECT_EQ(service.Stop(), 0);
  }
}

// Values start-up refuses end the process with status 1 and a line naming the key and the bound,
// before any activation.
TEST_F(WorkerSettingsTest, StartUpRefusesSettingsOutOfBounds) {
  DevGateway gateway;
  ASSERT_TRUE(gateway.Start(dir_));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  concurrency: 300\n  maxJobsActive: 1000\n",
       "'Zeebe.Concurrency' must be between 1 and 256, got 300"},
      {"  maxJobsActive: 5000\n", "'Zeebe.MaxJobsActive' must be between 1 and 1024, got 5000"},
      {"  concurrency: 64\n",
       "'Zeebe.MaxJobsActive' must not be below 'Zeebe.Concurrency' (64), "
       "got 32"},
  };
  int run = 0;
  for (const auto& [zeebe, line] : cases) {
    SCOPED_TRACE(zeebe);
    ServiceConfig config = Config(gateway);
    config.zeebe_extra = zeebe;
    Service service;
    ASSERT_TRUE(service.Start(dir_, config, "refused" + std::to_string(++run)));
    auto status = service.Wait(kWaitCap);
    ASSERT_TRUE(status.has_value()) << "still running; log:\n" << service.err();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(service.err(), HasSubstr(line));
  }
  EXPECT_TRUE(Events(gateway, "activate").empty());
}

}  // namespace
}  // namespace velmora::e2e
