// e2e_load: jobs through the whole stack, for measuring, run by hand (not a test).
//
//   build/bench/e2e_load/e2e_load [--jobs N] [--shape ids|range|script|all]
//
// Needs MongoDB, a single Redis and the MQTT broker of scripts/services.sh in the environment:
// `scripts/services.sh start redis ferretdb mosquitto && eval "$(scripts/services.sh env)"`.
// For each job shape it starts the platform API stand-in without storing (--no-store), the gateway
// stand-in and one service process (4 handlers, 32 jobs held: the service's defaults) on the real
// Redis, MongoDB and MQTT broker, submits N jobs (default 20000) and waits for all of them. It
// prints, per shape: jobs/s (first activation to last completion), the latency of a job from its
// activation to its completion as the gateway stand-in recorded them (p50, p99, max), the
// service's peak resident set (VmHWM) and its CPU seconds per 1000 jobs, with the load average of
// the machine, since other work on it changes every figure. The gateway stand-in's CPU is shown
// beside the service's (both share the machine with the API stand-in and Redis), and the thread
// switches per job of the service, a figure that other work on the machine hardly changes. Last,
// the applied-once records left in Redis once the service has stopped (under a prefix of the
// run's own), beside the completions the gateway did not confirm: a record outlives its job only
// when the engine never took the completion.
//
// Shapes: "ids" sets a column of two records chosen by id; "range" sets a column of the records
// whose date column is within "今天"; "script" sets a date from a moment expression.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness/stack.h"

namespace velmora::e2e {
namespace {

json::Value Settings(const char* text) { return json::Decode(text).value(); }

json::Value ShapeSettings(const std::string& shape) {
  if (shape == "ids") {
    return Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}, {"id": "o2"}],
      "updateField": [{"id": "status", "updateValue": {"value": "${state}"}}]})");
  }
  if (shape == "range") {
    return Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "范围定义", "query": {"due": "今天"},
      "updateField": [{"id": "status", "updateValue": {"value": "${state}"}}]})");
  }
  return Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
      "updateField": [{"id": "shipDate", "updateValue":
        {"value": "{#moment('2026-12-10').add(${days}, 'days').format('YYYY-MM-DD')#}"}}]})");
}

// Counts the completion and failure lines of the growing record file.
class RecordTail {
 public:
  explicit RecordTail(std::string path) : path_(std::move(path)) {}
  int Ended() {
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += static_cast<std::streamoff>(line.size()) + 1;
      if (line.find("\"status\":\"OK\"") == std::string::npos) continue;
      if (line.find("\"event\":\"complete\"") != std::string::npos) ++ended_;
      if (line.find("\"event\":\"fail\"") != std::string::npos) ++ended_, ++failed_;
    }
    return ended_;
  }
  int failed() const { return failed_; }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  int ended_ = 0, failed_ = 0;
};

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]);
}

// The keys of the single Redis under `prefix`.
std::size_t KeysUnder(Platform& platform, const std::string& prefix) {
  auto pipeline = platform.redis().NewPipeline();
  pipeline->Queue({"KEYS", prefix + "*"});
  auto done = pipeline->Exec(platform::Context::Background().WithTimeout(milliseconds(30000)));
  if (!done.status.ok() || done.replies.empty()) return SIZE_MAX;
  return done.replies[0].elements.size();
}

int RunShape(const Servers& servers, Platform& platform, const std::string& project,
             const std::string& shape, int n) {
  std::string dir = MakeScratchDir("load-" + shape);
  DevApi api;
  DevGateway gateway;
  Service worker;
  if (!api.Start(dir, servers.mongo, "", {"--no-store"}, /*record=*/false)) {
    std::fprintf(stderr, "the API stand-in did not start (%s)\n", dir.c_str());
    return 1;
  }
  if (!gateway.Start(dir)) {
    std::fprintf(stderr, "the gateway stand-in did not start (%s)\n", dir.c_str());
    return 1;
  }
  ServiceConfig config = ConfigFor(servers, gateway.gateway(), api.address(), servers.redis);
  config.applied_prefix = project + "/" + shape + "/applied/";
  if (!worker.Start(dir, config)) {
    std::fprintf(stderr, "the service did not start (%s)\n", dir.c_str());
    return 1;
  }
  // One job first, so that start-up and the first cache fill are not counted.
  json::Value settings = ShapeSettings(shape);
  auto warm = gateway.SubmitAll(
      json::Value::array({Job(settings, {{"state", "w"}, {"days", 1}}, project)}));
  if (warm.empty() || gateway.WaitOutcome(warm[0], milliseconds(30000)).is_null()) {
    std::fprintf(stderr, "the first job did not end; see %s\n", dir.c_str());
    return 1;
  }
  Usage before = ReadUsage(worker.process().pid());
  Usage gateway_before = ReadUsage(gateway.process().pid());

  RecordTail tail(dir + "/gateway.jsonl");
  const int target = n + 1;
  const int chunk = 500;
  for (int sent = 0; sent < n; sent += chunk) {
    json::Value jobs = json::Value::array();
    for (int i = sent; i < std::min(n, sent + chunk); ++i) {
      jobs.push_back(
          Job(settings, {{"state", "s" + std::to_string(i % 7)}, {"days", i % 30}}, project));
    }
    if (gateway.SubmitAll(jobs).size() != jobs.size()) {
      std::fprintf(stderr, "submitting failed\n");
      return 1;
    }
  }
  bool done = WaitUntil([&] { return tail.Ended() >= target; }, milliseconds(600000));
  Usage after = ReadUsage(worker.process().pid());
  Usage gateway_after = ReadUsage(gateway.process().pid());
  std::string load = LoadAverage();
  worker.process().Signal(SIGTERM);
  worker.process().Wait(milliseconds(20000));
  const std::size_t records_left = KeysUnder(platform, config.applied_prefix);
  if (!done) {
    std::fprintf(stderr, "%s: only %d of %d jobs ended within 10 minutes\n", shape.c_str(),
                 tail.Ended() - 1, n);
    return 1;
  }

  Ledger l = ReadLedger(gateway.Records());
  int unconfirmed = 0;  // completions the gateway took but whose answer did not come back
  for (const auto& r : gateway.Records()) {
    if (r.value("event", "") == "complete" && r.value("answerLost", false)) ++unconfirmed;
  }
  std::vector<int64_t> latency;
  int64_t first = INT64_MAX, last = 0;
  for (const auto& [key, end] : l.finished_at) {
    if (key == warm[0]) continue;
    int64_t start = l.activated_at[key];
    latency.push_back(end - start);
    first = std::min(first, start);
    last = std::max(last, end);
  }
  double seconds = (last - first) / 1000.0;
  double cpu = after.cpu_seconds - before.cpu_seconds;
  double p50 = Percentile(latency, 0.50), p99 = Percentile(latency, 0.99);
  std::printf(
      "%-6s %6d jobs  %7.0f jobs/s  p50 %4.0f ms  p99 %5.0f ms  max %5lld ms  peak RSS %5.1f MB  "
      "CPU %5.2f s/1000 jobs (gateway stand-in %5.2f)  %4.1f thread switches/job  failed %d  load "
      "%s\n"
      "       applied records left %zu (completions unconfirmed %d)\n",
      shape.c_str(), n, n / seconds, p50, p99, static_cast<long long>(latency.back()),
      after.peak_rss_kb / 1024.0, cpu * 1000 / n,
      (gateway_after.cpu_seconds - gateway_before.cpu_seconds) * 1000 / n,
      static_cast<double>(after.context_switches - before.context_switches) / n, tail.failed(),
      load.c_str(), records_left, unconfirmed);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace velmora::e2e

int main(int argc, char** argv) {
  using namespace velmora::e2e;
  CLI::App app{"jobs through the whole stack, measured"};
  int n = 20000;
  std::string shape = "all";
  app.add_option("--jobs", n, "jobs per shape");
  app.add_option("--shape", shape, "ids, range, script or all")
      ->check(CLI::IsMember({"ids", "range", "script", "all"}));
  CLI11_PARSE(app, argc, argv);

  Servers servers;
  std::string missing;
  // The load runs on a single Redis and MQTT: the cluster and RabbitMQ are not needed.
  if (!ReadServers(servers, missing, {"VELMORA_TEST_REDIS_CLUSTER", "VELMORA_TEST_AMQP"})) {
    std::fprintf(stderr,
                 "%s is not set: scripts/services.sh start redis ferretdb mosquitto, then "
                 "eval \"$(scripts/services.sh env)\"\n",
                 missing.c_str());
    return 2;
  }
  Platform platform;
  if (!platform.Open(servers.mongo, {servers.redis}, "single")) return 1;
  std::string project = "load" + std::to_string(getpid());
  platform.StoreToken(project);
  platform.SeedTables(project);
  platform.SeedRecords(project);
  int status = 0;
  for (std::string s : {"ids", "range", "script"}) {
    if (shape == "all" || shape == s) status |= RunShape(servers, platform, project, s, n);
  }
  platform.Drop(project);
  return status;
}
