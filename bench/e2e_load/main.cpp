// e2e_load: jobs through the whole stack, for measuring, run by hand (not a test).
//
//   build/bench/e2e_load/e2e_load [--jobs N] [--shape ids|range|script|all]
//                                 [--rate R [--seconds S]] [--stream | --road poll|stream|both]
//                                 [--api-delay-ms D] [--concurrency C] [--max-jobs-active M]
//                                 [--redis-tls]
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
// Distance and size: --api-delay-ms D has the API stand-in answer every request after D ms (a
// platform a network hop away, which does work of its own), and --concurrency C and
// --max-jobs-active M set the service's zeebe.concurrency and zeebe.maxJobsActive. The stand-in
// then serves at least twice as many requests at once as the service may send.
//
// Redis over TLS: --redis-tls runs the service (and the run's own reads of Redis) against the
// single TLS Redis of scripts/services.sh (VELMORA_TEST_REDIS_TLS, trusting the CA of
// VELMORA_TEST_TLS_DIR) instead of the plain one; the last line of each run names the Redis used.
//
// Shapes: "ids" sets a column of two records chosen by id; "range" sets a column of the records
// whose date column is within "今天"; "script" sets a date from a moment expression.
//
// Roads: the service polls only (zeebe.streamEnabled off, "poll", the default), or keeps the job
// stream open beside its polling ("stream", or --stream); "both" runs one after the other with
// the same jobs. --rate R offers R jobs a second for S seconds (default 10) instead of submitting
// N at once, and prints per road the pick-up latency (the job's creation at the gateway stand-in
// to its activation or push there) and the end-to-end latency (creation to the accepted
// completion), p50 and p99, beside the jobs/s reached, the CPU per 1000 jobs and the activation
// calls made. Without --rate the same two latencies are printed for the all-at-once run, where
// they mostly measure the wait among the jobs submitted together.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "harness/stack.h"
#include "support/redis_modes.h"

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

// How one run offers its jobs and which road they take.
struct Load {
  int jobs = 20000;  // all at once, when rate is 0
  int rate = 0;      // jobs a second
  int seconds = 10;  // for as long, with a rate
  bool stream = false;
  int api_delay_ms = 0;     // the API stand-in answers every request after this long
  int concurrency = 0;      // zeebe.concurrency; 0: left out (the service's default)
  int max_jobs_active = 0;  // zeebe.maxJobsActive; 0: left out
  // The Redis of the service: the plain single server, or the TLS one.
  platform::config::Redis redis;
};

// The time of each record of `event` (the first per job), in microseconds.
std::map<int64_t, int64_t> TimesOf(const std::vector<json::Value>& records,
                                   const std::string& event, bool accepted_only) {
  std::map<int64_t, int64_t> out;
  for (const auto& r : records) {
    if (r.value("event", "") != event) continue;
    if (accepted_only && r.value("status", "") != "OK") continue;
    const int64_t t = r.value("timeUs", int64_t{0});
    if (r.contains("jobs")) {
      for (const auto& k : r["jobs"]) out.emplace(k.get<int64_t>(), t);
    } else {
      out.emplace(r.value("jobKey", int64_t{0}), t);
    }
  }
  return out;
}

// Offers `n` jobs at `rate` a second, in small batches as their time comes.
bool Offer(DevGateway& gateway, const json::Value& settings, const std::string& project, int n,
           int rate) {
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (sent < n) {
    const double due_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int due = std::min(n, static_cast<int>(due_s * rate) + 1);
    if (due > sent) {
      json::Value jobs = json::Value::array();
      for (int i = sent; i < due; ++i) {
        jobs.push_back(
            Job(settings, {{"state", "s" + std::to_string(i % 7)}, {"days", i % 30}}, project));
      }
      if (gateway.SubmitAll(jobs).size() != jobs.size()) return false;
      sent = due;
    }
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<int64_t>(1e6 * sent / rate)));
  }
  return true;
}

int RunShape(const Servers& servers, Platform& platform, const std::string& project,
             const std::string& shape, const Load& load) {
  const std::string redis_shown =
      fmt::format("{} {}", load.redis.Tls.Enabled ? "TLS" : "plain", load.redis.Addrs.front());
  const int n = load.rate > 0 ? load.rate * load.seconds : load.jobs;
  const char* road = load.stream ? "stream" : "poll";
  std::string dir = MakeScratchDir("load-" + shape + "-" + road);
  DevApi api;
  DevGateway gateway;
  Service worker;
  // The stand-in answers as many requests at once as the service may send, and then some: a
  // request waiting for one of its threads would count as the platform's delay.
  const int api_threads = std::max(32, 2 * std::max(load.concurrency, 4) + 8);
  std::vector<std::string> api_flags = {"--no-store", "--threads", std::to_string(api_threads)};
  if (load.api_delay_ms > 0) {
    api_flags.insert(api_flags.end(), {"--delay-ms", std::to_string(load.api_delay_ms)});
  }
  if (!api.Start(dir, servers.mongo, "", api_flags, /*record=*/false)) {
    std::fprintf(stderr, "the API stand-in did not start (%s)\n", dir.c_str());
    return 1;
  }
  if (!gateway.Start(dir)) {
    std::fprintf(stderr, "the gateway stand-in did not start (%s)\n", dir.c_str());
    return 1;
  }
  ServiceConfig config =
      ConfigFor(servers, gateway.gateway(), api.address(), load.redis.Addrs.front());
  config.redis_tls = load.redis.Tls;
  config.applied_prefix = project + "/" + shape + "/" + road + "/applied/";
  if (load.stream) config.zeebe_extra = "  streamEnabled: true\n";
  if (load.concurrency > 0) {
    config.zeebe_extra += fmt::format("  concurrency: {}\n", load.concurrency);
  }
  if (load.max_jobs_active > 0) {
    config.zeebe_extra += fmt::format("  maxJobsActive: {}\n", load.max_jobs_active);
  }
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
  if (load.rate > 0 && !Offer(gateway, settings, project, n, load.rate)) {
    std::fprintf(stderr, "submitting failed\n");
    return 1;
  }
  for (int sent = load.rate > 0 ? n : 0; sent < n; sent += chunk) {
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
  std::string load_average = LoadAverage();
  worker.process().Signal(SIGTERM);
  worker.process().Wait(milliseconds(20000));
  const std::size_t records_left = KeysUnder(platform, config.applied_prefix);
  if (!done) {
    std::fprintf(stderr, "%s: only %d of %d jobs ended within 10 minutes\n", shape.c_str(),
                 tail.Ended() - 1, n);
    return 1;
  }

  const std::vector<json::Value> records = gateway.Records();
  Ledger l = ReadLedger(records);
  int unconfirmed = 0;  // completions the gateway took but whose answer did not come back
  int activation_calls = 0;
  for (const auto& r : records) {
    if (r.value("event", "") == "complete" && r.value("answerLost", false)) ++unconfirmed;
    if (r.value("event", "") == "activate") ++activation_calls;
  }
  // From the job's creation at the stand-in: to its hand-out, and to its accepted completion.
  const auto added = TimesOf(records, "add", false);
  const auto handed = TimesOf(records, "activated", false);
  const auto completed = TimesOf(records, "complete", true);
  std::vector<int64_t> pickup, end_to_end;
  for (const auto& [key, at] : added) {
    if (key == warm[0]) continue;
    if (auto h = handed.find(key); h != handed.end()) pickup.push_back(h->second - at);
    if (auto c = completed.find(key); c != completed.end()) end_to_end.push_back(c->second - at);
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
      "%-6s %-6s %6d jobs  %7.0f jobs/s  p50 %4.0f ms  p99 %5.0f ms  max %5lld ms  peak RSS %5.1f "
      "MB  CPU %5.2f s/1000 jobs (gateway stand-in %5.2f)  %4.1f thread switches/job  failed %d  "
      "load %s\n"
      "       %s pick-up p50 %6.2f ms  p99 %6.2f ms  end-to-end p50 %6.2f ms  p99 %6.2f ms  "
      "activation calls %d\n"
      "       applied records left %zu (completions unconfirmed %d); API delay %d ms, "
      "concurrency %s, jobs held %s, Redis %s\n",
      shape.c_str(), road, n, n / seconds, p50, p99, static_cast<long long>(latency.back()),
      after.peak_rss_kb / 1024.0, cpu * 1000 / n,
      (gateway_after.cpu_seconds - gateway_before.cpu_seconds) * 1000 / n,
      static_cast<double>(after.context_switches - before.context_switches) / n, tail.failed(),
      load_average.c_str(),
      load.rate > 0 ? fmt::format("at {} jobs/s offered:", load.rate).c_str() : "all at once:",
      Percentile(pickup, 0.50) / 1000, Percentile(pickup, 0.99) / 1000,
      Percentile(end_to_end, 0.50) / 1000, Percentile(end_to_end, 0.99) / 1000, activation_calls,
      records_left, unconfirmed, load.api_delay_ms,
      load.concurrency > 0 ? std::to_string(load.concurrency).c_str() : "default",
      load.max_jobs_active > 0 ? std::to_string(load.max_jobs_active).c_str() : "default",
      redis_shown.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace velmora::e2e

int main(int argc, char** argv) {
  using namespace velmora::e2e;
  CLI::App app{"jobs through the whole stack, measured"};
  Load load;
  std::string shape = "all", road = "poll";
  bool stream = false;
  app.add_option("--jobs", load.jobs, "jobs per shape, submitted at once");
  app.add_option("--shape", shape, "ids, range, script or all")
      ->check(CLI::IsMember({"ids", "range", "script", "all"}));
  app.add_option("--rate", load.rate, "offer this many jobs a second instead")
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", load.seconds, "for this long, with --rate")
      ->check(CLI::PositiveNumber);
  auto* stream_flag = app.add_flag("--stream", stream, "the service keeps the job stream open");
  app.add_option("--road", road, "poll, stream or both (one after the other)")
      ->check(CLI::IsMember({"poll", "stream", "both"}))
      ->excludes(stream_flag);
  app.add_option("--api-delay-ms", load.api_delay_ms,
                 "the API stand-in answers every request after this many ms")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--concurrency", load.concurrency, "the service's zeebe.concurrency")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-jobs-active", load.max_jobs_active, "the service's zeebe.maxJobsActive")
      ->check(CLI::PositiveNumber);
  bool redis_tls = false;
  app.add_flag("--redis-tls", redis_tls, "the service's Redis is the single TLS server");
  CLI11_PARSE(app, argc, argv);
  if (stream) road = "stream";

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
  load.redis.Addrs = {servers.redis};
  if (redis_tls) {
    const char* tls = std::getenv("VELMORA_TEST_REDIS_TLS");
    if (!tls || !*tls || velmora::testing::TlsFile("ca.pem").empty()) {
      std::fprintf(stderr,
                   "--redis-tls: VELMORA_TEST_REDIS_TLS and VELMORA_TEST_TLS_DIR are not set: "
                   "scripts/services.sh start redis ferretdb mosquitto, then "
                   "eval \"$(scripts/services.sh env)\"\n");
      return 2;
    }
    load.redis.Addrs = {tls};
    load.redis.Tls = velmora::testing::TestTls();
  }
  Platform platform;
  if (!platform.Open(servers.mongo, load.redis)) return 1;
  std::string project = "load" + std::to_string(getpid());
  platform.StoreToken(project);
  platform.SeedTables(project);
  platform.SeedRecords(project);
  int status = 0;
  for (std::string s : {"ids", "range", "script"}) {
    if (shape != "all" && shape != s) continue;
    for (bool streamed : {false, true}) {
      if (road != "both" && (road == "stream") != streamed) continue;
      Load run = load;
      run.stream = streamed;
      status |= RunShape(servers, platform, project, s, run);
    }
  }
  platform.Drop(project);
  return status;
}
