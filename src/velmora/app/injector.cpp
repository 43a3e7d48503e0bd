#include "velmora/app/injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/api/client.h"
#include "platform/flow/flow.h"
#include "platform/flow/worker.h"
#include "platform/log/log.h"
#include "platform/metrics/pinger.h"
#include "platform/process/cleanup_stack.h"
#include "platform/process/lifecycle.h"
#include "platform/redis/conn.h"
#include "platform/script/fault_handler.h"
#include "platform/script/script.h"
#include "velmora/model/velmora.h"

namespace velmora::app {

using platform::CleanupFunc;
using platform::Context;
using platform::Result;
using platform::process::CleanupStack;
using platform::process::Service;
namespace flow = platform::flow;

namespace {

// Connections of each pool that the service's background tasks may hold beside the jobs: the
// readiness pings, the deletion of applied-once records, a cluster's slot-map reload.
constexpr int64_t kBackgroundConnections = 4;
// The MongoDB driver's own pool size when none is set.
constexpr int64_t kMongoDriverPoolSize = 100;

// Raises `size` to `wanted` when it is set (> 0) and smaller, or when it is unset and the default
// it stands for is smaller; says so in one line.
template <typename Size>
void RaisePool(Size& size, int64_t default_size, int64_t wanted, const char* key, int64_t jobs) {
  const int64_t effective = size > 0 ? static_cast<int64_t>(size) : default_size;
  if (effective >= wanted) return;
  platform::log::Write(
      platform::log::kInfo,
      fmt::format("{} {} raised to {} for zeebe.concurrency {}", key, effective, wanted, jobs));
  size = static_cast<Size>(wanted);
}

}  // namespace

config::Config SizedForConcurrency(const config::Config& config) {
  config::Config sized = config;
  const int64_t jobs = std::max<int64_t>(1, config.Zeebe.Concurrency);
  // A job holds at most one connection of each pool at a time.
  const int64_t wanted = jobs + kBackgroundConnections;
  RaisePool(sized.Redis.PoolSize, static_cast<int64_t>(platform::redis::DefaultPoolSize()), wanted,
            "redis.poolSize", jobs);
  RaisePool(sized.Mongo.PoolSize, kMongoDriverPoolSize, wanted, "mongo.poolSize", jobs);
  return sized;
}

Result<BuiltInjector> BuildInjector(const config::Config& unsized, const Constructors& make) {
  const config::Config config = SizedForConcurrency(unsized);
  platform::script::SizeForConcurrentJobs(static_cast<int>(
      std::clamp<int64_t>(config.Zeebe.Concurrency, 1, std::numeric_limits<int>::max())));
  // The fault handler of the script images is the process's SIGSEGV handler from here on,
  // before any job or library could install one of its own (platform/script/fault_handler.h).
  if (!platform::script::InstallImageFaultHandler()) {
    platform::log::Write(platform::log::kWarning,
                         "the script images' fault handler could not be installed: images are "
                         "restored without it");
  }
  // A misnamed service in the settings is found before anything is opened.
  auto default_hosts = platform::api::DefaultHostsFromNames(config.API.Hosts);
  if (!default_hosts.ok()) return platform::Error("API.Hosts: " + default_hosts.error().message());

  // Whether the host allows the fast restore of script interpreters shows in the log from the
  // start, not with the first script.
  platform::script::LogScriptRestoreMode();
  platform::script::UseModuleDirectory(config.Script.ModuleDir);

  CleanupStack opened;

  std::shared_ptr<platform::metrics::Health> health;
  if (!config.Metrics.Addr.empty()) {
    auto server = make.metrics(config.Metrics);
    if (!server.ok()) return server.error();
    opened.Push(server->cleanup);
    health = server->server->health();
  }

  auto mongo = make.mongo(config.Mongo);
  if (!mongo.status.ok()) {
    // A client that was made but failed its first ping is released too.
    if (mongo.cleanup) mongo.cleanup();
    return mongo.status.error();
  }
  opened.Push(mongo.cleanup);

  auto redis = make.redis(config.Redis);
  if (!redis.status.ok()) {
    if (redis.cleanup) redis.cleanup();
    opened.RunAll();
    return redis.status.error();
  }
  opened.Push(redis.cleanup);

  auto zeebe = make.zeebe(config.Zeebe);
  if (!zeebe.ok()) {
    opened.RunAll();
    return zeebe.error();
  }
  opened.Push(zeebe->cleanup);

  // A lost MQTT connection ends the process, but as a stop signal would: the jobs being handled
  // finish first (a job cut off after its write would be applied again when handed out anew).
  auto mq = make.mq(config.MQ, config.MQTT, config.RabbitMQ, [](const std::string& fatal_line) {
    platform::process::RequestFatalStop(fatal_line);
  });
  if (!mq.ok()) {
    opened.RunAll();
    return mq.error();
  }
  opened.Push(mq->cleanup);

  if (health) {
    // On their own tasks: a server that does not answer delays no job and no probe.
    auto pinger = std::make_shared<platform::metrics::Pinger>(
        std::vector<platform::metrics::Probe>{
            {"mongo", [db = mongo.client](const Context& ctx) { return db->Ping(ctx); }},
            {"redis", [db = redis.client](const Context& ctx) { return db->Ping(ctx); }}},
        std::chrono::seconds(config.Metrics.PingInterval));
    for (const std::string& name : pinger->names()) {
      health->SetReadiness(name, [pinger, name] { return pinger->Readiness(name); });
    }
    pinger->Start();
    opened.Push([pinger] { pinger->Stop(); });
    // A gateway that asks for access tokens: whether the last token request got one.
    if (auto tokens = zeebe->client ? zeebe->client->tokens() : nullptr) {
      health->SetReadiness("auth", [tokens] { return tokens->Readiness(); });
    }
  }

  auto model = std::make_shared<model::Velmora>();
  model->DB = mongo.client;
  model->RedisDB = redis.client;
  model->ZBClient = zeebe->client;

  // Schema "http" and a 60-second timeout when the section leaves them out (see api::Config).
  auto api = platform::api::NewClient(config.API, redis.client,
                                      platform::api::DefaultFixedHeaders(), default_hosts.value());

  Injector injector;
  injector.Health = health;
  injector.VelmoraBll = std::make_shared<bll::Velmora>(model, mq->mq, api);
  injector.VelmoraBll->UseFaultSettings(config.Zeebe);
  injector.VelmoraBll->UseWorkerSettings(zeebe->settings);
  // The first clean-up at a stop, after the jobs were drained: the records of the last
  // completions are deleted while Redis is still open.
  opened.Push(
      [applied = injector.VelmoraBll->applied] { applied->Close(std::chrono::seconds(2)); });
  return BuiltInjector{std::move(injector), opened.Release()};
}

Service MakeService(Injector injector, CleanupFunc cleanup) {
  struct State {
    std::mutex mu;
    std::shared_ptr<flow::JobWorker> worker;
  };
  auto state = std::make_shared<State>();
  if (injector.Health) {
    auto worker = [state] {
      std::lock_guard lock(state->mu);
      return state->worker;
    };
    injector.Health->SetLiveness("worker", [worker]() -> platform::Status {
      auto w = worker();
      return w ? w->Liveness() : platform::Status::Ok();
    });
    injector.Health->SetReadiness("worker", [worker]() -> platform::Status {
      auto w = worker();
      return w ? w->Readiness() : platform::Error("the job worker has not started");
    });
  }
  Service service;
  service.start = [state, bll = injector.VelmoraBll] {
    auto worker = bll->JobHandler();
    std::lock_guard lock(state->mu);
    state->worker = std::move(worker);
  };
  service.drain = [state] {
    std::shared_ptr<flow::JobWorker> worker;
    {
      std::lock_guard lock(state->mu);
      worker = state->worker;
    }
    if (worker && !worker->Drain(bll::kJobDeadline)) {
      platform::log::Errorf("jobs still running after their deadline; closing their connections");
    }
  };
  service.cleanup = std::move(cleanup);
  return service;
}

Result<Service> BuildService(const Context& ctx, const config::Config& config) {
  auto built = BuildInjector(config);
  if (!built.ok()) return built.error();
  return MakeService(std::move(built->injector), std::move(built->cleanup));
}

}  // namespace velmora::app
