// calls: what one call to each of a job's peers costs this process, run by hand (not a test).
//
//   build/bench/calls/calls [--calls N]
//
// Needs MongoDB and a single Redis of scripts/services.sh in the environment:
// `scripts/services.sh start redis ferretdb && eval "$(scripts/services.sh env)"`.
// Every job makes these calls through the service's own clients: the completion on the gateway,
// the change on the platform API, and its Redis commands (the applied-record lookup and store, the
// table definition). This program makes each kind of call N times (default 20000) through the same
// clients, against the gateway and API stand-ins and the real Redis, and prints the CPU seconds of
// this process (user and system) per call:
//   - from one task, one call after the other;
//   - from four tasks at once, as the worker's four handler tasks make them.
// The figures are the floor under a job's CPU: nothing of a job's own work is in them. The
// completion goes to a job key the stand-in does not hold, so it is answered "NotFound"; the road
// through the client, the connection and the answer is the same as for a held job.

#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "harness/stack.h"
#include "platform/api/client.h"
#include "platform/api/url.h"
#include "platform/flow/zeebe.h"
#include "platform/redis/redis.h"

namespace velmora::e2e {
namespace {

using platform::Context;

// getrusage rather than the harness's ReadUsage: microseconds, not clock ticks, for runs that last
// a fraction of a second.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `call` n times in all, split over `tasks` threads, each call under its own 10-second
// deadline; prints the CPU per call and the rate. A call that fails is counted and shown: a failing
// call can cost less than a good one.
void Measure(const char* name, int n, int tasks, const std::function<bool(const Context&)>& call) {
  auto once = [&] { return call(Context::Background().WithTimeout(std::chrono::seconds(10))); };
  for (int i = 0; i < 100; ++i) once();  // connections made and warm
  std::atomic<int> failed{0};
  const double cpu_before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < tasks; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < n / tasks; ++i) {
        if (!once()) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int made = n / tasks * tasks;
  std::printf("%-34s %d task(s)  %6.1f us CPU/call  %7.0f calls/s  failed %d\n", name, tasks,
              (CpuSeconds() - cpu_before) / made * 1e6, made / seconds, failed.load());
  std::fflush(stdout);
}

}  // namespace
}  // namespace velmora::e2e

int main(int argc, char** argv) {
  using namespace velmora::e2e;
  CLI::App app{"the CPU of one call to each of a job's peers"};
  int n = 20000;
  app.add_option("--calls", n, "calls of each kind")->check(CLI::Range(4, 100000000));
  CLI11_PARSE(app, argc, argv);

  Servers servers;
  std::string missing;
  if (!ReadServers(servers, missing,
                   {"VELMORA_TEST_REDIS_CLUSTER", "VELMORA_TEST_AMQP", "VELMORA_TEST_MQTT"})) {
    std::fprintf(stderr,
                 "%s is not set: scripts/services.sh start redis ferretdb, then "
                 "eval \"$(scripts/services.sh env)\"\n",
                 missing.c_str());
    return 2;
  }
  std::string dir = MakeScratchDir("calls");
  const std::string project = "calls" + std::to_string(getpid());
  Platform platform;
  if (!platform.Open(servers.mongo, {servers.redis}, "single")) return 1;
  platform.StoreToken(project);

  DevApi api;
  DevGateway gateway;
  if (!api.Start(dir, servers.mongo, "", {"--no-store"}, /*record=*/false) || !gateway.Start(dir)) {
    std::fprintf(stderr, "a stand-in did not start (%s)\n", dir.c_str());
    return 1;
  }

  platform::config::Redis redis_section;
  redis_section.Type = "single";
  redis_section.Addrs = {servers.redis};
  platform::redis::NewResult redis = platform::redis::NewRedisDB(redis_section);
  if (!redis.status.ok()) {
    std::fprintf(stderr, "%s\n", redis.status.message().c_str());
    return 1;
  }
  platform::config::Zeebe zeebe_section;
  zeebe_section.GatewayAddress = gateway.gateway();
  zeebe_section.UsePlaintextConnection = true;
  auto zeebe = platform::flow::NewZeebe(zeebe_section);
  if (!zeebe.ok()) {
    std::fprintf(stderr, "%s\n", zeebe.error().message().c_str());
    return 1;
  }
  platform::config::API api_section;
  api_section.Host = api.address();
  auto client =
      platform::api::NewClient(api_section, redis.client, platform::api::DefaultFixedHeaders());

  const std::string record_key = "calls:" + project;
  (void)redis.client->Set(Context::Background(), record_key, R"({"status":"s1"})",
                          std::chrono::seconds(600));
  const std::string url = "http://" + api.address() + "/ext/ext/many/orders?" +
                          platform::api::EncodeForm({{"query", R"({"id":{"$in":["o1","o2"]}})"}});
  const platform::json::Value change = {{"status", "s1"}};

  std::printf("load average before: %s\n", LoadAverage().c_str());
  for (int tasks : {1, 4}) {
    Measure("gateway: CompleteJob", n, tasks, [&](const Context& ctx) {
      platform::Status s = zeebe->client->CompleteJob(ctx, 1, "");
      // The stand-in holds no job 1: NotFound is the answer expected.
      return !s.ok() && s.error().code() == platform::ErrorCode::kNotFound;
    });
    Measure("API: PATCH of two records", n, tasks, [&](const Context& ctx) {
      platform::api::Headers headers{{std::string(platform::api::kProjectHeader), project}};
      auto answer = client->PatchResp(ctx, url, headers, change);
      return answer.ok() && answer->status == 200;
    });
    Measure("Redis: GET", n, tasks,
            [&](const Context& ctx) { return redis.client->Get(ctx, record_key).ok(); });
  }
  if (zeebe->cleanup) zeebe->cleanup();
  if (redis.cleanup) redis.cleanup();
  platform.Drop(project);
  return 0;
}
