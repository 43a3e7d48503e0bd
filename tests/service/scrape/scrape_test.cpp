// A real scrape: Debian's Prometheus server scrapes the metrics listener of the built service
// while jobs run through the gateway and platform API stand-ins, and its query API must count
// exactly what the stand-ins recorded. Then /readyz follows the service's Redis: 503 naming it
// while the server is stopped, 200 once it is back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "harness/stack.h"
#include "support/ports.h"
#include "support/service_env.h"

namespace velmora::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr milliseconds kCap{90000};  // generous: a loaded 2-core machine

// A GET with query parameters (encoded by the client); status 0 when nothing answered.
HttpAnswer Get(const std::string& address, const std::string& path,
               const httplib::Params& params = {}) {
  const auto colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  HttpAnswer a;
  auto r = client.Get(path, params, httplib::Headers{});
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  if (auto v = json::Decode(r->body); v.ok()) a.value = *v;
  return a;
}

// Debian's Prometheus server on a loopback port of its own, with its storage in the scratch
// directory, scraping `target` every second.
class Prometheus {
 public:
  bool Start(const std::string& dir, const std::string& target) {
    std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                              "  scrape_interval: 1s\n"
                                              "  scrape_timeout: 1s\n"
                                              "scrape_configs:\n"
                                              "  - job_name: velmora\n"
                                              "    static_configs:\n"
                                              "      - targets: ['"
                                           << target << "']\n";
    const int port = velmora::testing::StartOnFreePort(
        [&](int port) {
          address_ = "127.0.0.1:" + std::to_string(port);
          process_ = std::make_unique<Process>();
          if (!process_->Start({kPrometheus, "--config.file=" + dir + "/prometheus.yml",
                                "--storage.tsdb.path=" + dir + "/tsdb",
                                "--web.listen-address=" + address_, "--log.level=warn"},
                               dir + "/prometheus.out", dir + "/prometheus.err")) {
            return false;
          }
          // A server that lost the port to another one ends at once.
          WaitUntil(
              [&] {
                return process_->Wait(milliseconds(0)).has_value() ||
                       Get(address_, "/-/ready").status == 200;
              },
              kCap);
          return process_->running();
        },
        3);
    return port != 0;
  }
  ~Prometheus() {
    if (process_ && process_->running()) {
      process_->Signal(SIGTERM);
      process_->Wait(milliseconds(30000));
    }
  }

  // The value of a query whose answer is one sample; nullopt when it has none (yet).
  std::optional<double> Value(const std::string& query) const {
    HttpAnswer a = Get(address_, "/api/v1/query", {{"query", query}});
    if (a.value.value("status", "") != "success") return std::nullopt;
    const json::Value& result = a.value["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }
  // Waits until the query answers `want`; the last answer otherwise.
  std::optional<double> WaitValue(const std::string& query, double want) const {
    std::optional<double> got;
    WaitUntil(
        [&] {
          got = Value(query);
          return got == want;
        },
        kCap);
    return got;
  }

 private:
  std::string address_;
  std::unique_ptr<Process> process_;
};

TEST(Scrape, PrometheusCountsWhatTheStandInsRecordedAndReadinessFollowsRedis) {
  Servers servers;
  std::string missing;
  if (!ReadServers(servers, missing)) {
    std::string value;
    VELMORA_REQUIRE_SERVICE(missing.c_str(), value);
  }
  if (access(kPrometheus, X_OK) != 0) {
    if (velmora::testing::ServicesRequired())
      FAIL() << kPrometheus << " is missing (scripts/setup)";
    GTEST_SKIP() << kPrometheus << " is missing (scripts/setup)";
  }
  const std::string dir = MakeScratchDir("scrape");
  const std::string project = "scrape" + std::to_string(getpid());

  // A Redis server of the test's own: it is stopped and started again below.
  OwnRedis redis;
  ASSERT_TRUE(redis.Start(dir)) << ReadFile(dir + "/redis.out");
  Platform platform;
  ASSERT_TRUE(platform.Open(servers.mongo, {redis.address()}, "single"));
  platform.StoreToken(project);
  platform.SeedTables(project);
  platform.SeedRecords(project);
  DevApi api;
  ASSERT_TRUE(api.Start(dir, servers.mongo, redis.address())) << api.log();
  DevGateway gateway;
  ASSERT_TRUE(gateway.Start(dir)) << ReadFile(dir + "/gateway.err");

  // The service, its listener on a port the system chooses, named in its log.
  ServiceConfig config = ConfigFor(servers, gateway.gateway(), api.address(), redis.address());
  config.log_level = 4;
  std::ofstream(dir + "/velmora.yaml")
      << RenderConfig(config) << "metrics:\n  addr: \"127.0.0.1:0\"\n  pingInterval: 1\n";
  Process service;
  ASSERT_TRUE(service.Start({VELMORA_BIN, "-c", dir + "/velmora.yaml"}, dir + "/velmora.out",
                            dir + "/velmora.err"));
  std::string listener;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::smatch m;
        const std::string err = ReadFile(dir + "/velmora.err");
        if (std::regex_search(err, m,
                              std::regex("metrics listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
          listener = m[1];
        }
        return !listener.empty() || !service.running();
      },
      kCap));
  ASSERT_FALSE(listener.empty()) << ReadFile(dir + "/velmora.err");

  Prometheus prometheus;
  ASSERT_TRUE(prometheus.Start(dir, listener)) << ReadFile(dir + "/prometheus.err");
  ASSERT_EQ(prometheus.WaitValue("up{job=\"velmora\"}", 1), 1) << ReadFile(dir + "/prometheus.err");

  const int kGood = 30, kBad = 3;
  json::Value jobs = json::Value::array();
  for (int i = 0; i < kGood; ++i) jobs.push_back(NumberedJob(project, i));
  for (int i = 0; i < kBad; ++i) {
    // Failed, and handed out again until its retries are spent.
    jobs.push_back(MissingVariableJob(project));
    jobs.back()["retries"] = 2;
  }
  const std::vector<int64_t> keys = gateway.SubmitAll(jobs);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kGood + kBad));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto states = gateway.States();
        for (int64_t k : keys) {
          if (states[k] != "completed" && states[k] != "failed") return false;
        }
        return true;
      },
      kCap))
      << ReadFile(dir + "/velmora.err");

  // What the stand-ins recorded.
  double completions = 0, failures = 0, activations = 0, patches = 0;
  for (const auto& r : gateway.Records()) {
    const std::string event = r.value("event", "");
    if (event == "activated") activations += static_cast<double>(r["jobs"].size());
    if (r.value("status", "") != "OK") continue;
    if (event == "complete") ++completions;
    if (event == "fail") ++failures;
  }
  for (const auto& r : api.Requests()) {
    if (r.value("method", "") == "PATCH" && r.value("status", 0) / 100 == 2) ++patches;
  }
  EXPECT_EQ(completions, kGood);
  EXPECT_EQ(failures, kBad * 2) << "each failing job until its retries are spent";
  EXPECT_GT(patches, 0);

  // What Prometheus scraped.
  EXPECT_EQ(prometheus.WaitValue("velmora_jobs_finished_total{outcome=\"completed\"}", completions),
            completions);
  EXPECT_EQ(prometheus.WaitValue("velmora_jobs_finished_total{outcome=\"failed\"}", failures),
            failures);
  EXPECT_EQ(prometheus.WaitValue("velmora_job_failures_total{stage=\"templates\"}", failures),
            failures);
  EXPECT_EQ(prometheus.WaitValue("velmora_jobs_activated_total{road=\"poll\"}", activations),
            activations);
  // Every hand-out ended once, with a command the engine took: none repeated, abandoned or expired.
  EXPECT_EQ(prometheus.WaitValue("sum(velmora_jobs_finished_total)", activations), activations);
  EXPECT_EQ(activations, completions + failures);
  EXPECT_EQ(prometheus.WaitValue("velmora_job_duration_seconds_count{outcome=\"completed\"}",
                                 completions),
            completions);
  EXPECT_EQ(prometheus.WaitValue("sum(velmora_api_requests_total{service=\"ext\",method=\"PATCH\","
                                 "status_class=\"2xx\"})",
                                 patches),
            patches);
  EXPECT_EQ(prometheus.WaitValue("velmora_worker_jobs_held", 0), 0);
  std::optional<double> rss = prometheus.Value("process_resident_memory_bytes");
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 1 << 20);

  // One scrape as Prometheus sees it, kept beside the other files of the run.
  HttpAnswer scrape = Get(listener, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  std::ofstream(dir + "/metrics.txt") << scrape.body;

  // Readiness follows Redis; liveness does not.
  ASSERT_TRUE(WaitUntil([&] { return Get(listener, "/readyz").status == 200; }, kCap))
      << Get(listener, "/readyz").body;
  redis.Stop();
  HttpAnswer ready;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ready = Get(listener, "/readyz");
        return ready.status == 503;
      },
      kCap));
  EXPECT_EQ(ready.value.value("status", ""), "failed");
  EXPECT_TRUE(ready.value["failed"].contains("redis")) << ready.body;
  EXPECT_FALSE(ready.value["failed"].contains("mongo")) << ready.body;
  EXPECT_FALSE(ready.value["failed"].contains("worker")) << ready.body;
  EXPECT_EQ(Get(listener, "/healthz").status, 200);

  ASSERT_TRUE(redis.StartAgain()) << ReadFile(dir + "/redis.out");
  ASSERT_TRUE(WaitUntil([&] { return Get(listener, "/readyz").status == 200; }, kCap))
      << Get(listener, "/readyz").body;
  EXPECT_EQ(Get(listener, "/readyz").body, R"({"status":"ok"})");

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kCap), 0) << ReadFile(dir + "/velmora.err");
  platform.Drop(project);
}

}  // namespace
}  // namespace velmora::e2e
