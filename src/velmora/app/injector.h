#pragma once
// The object graph: every long-lived object, built once at start-up in a fixed order (the metrics
// listener when one is configured, MongoDB, Redis, workflow client, message broker, the readiness
// pings, then the data-access record, the platform API client and the node handler record) and
// closed in the reverse order.
//
// The metrics listener opens first and closes last: /healthz and /readyz answer while the
// connections are made, and while the jobs being handled are drained at a stop (/readyz then
// answers 503), and the last counts can be scraped until the process ends. A listener that
// cannot open ends start-up before any connection is made.

#include <functional>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/flow/zeebe.h"
#include "platform/metrics/health.h"
#include "platform/metrics_server/server.h"
#include "platform/mongo/client.h"
#include "platform/mq/mq.h"
#include "platform/process/service.h"
#include "platform/redis/redis.h"
#include "velmora/bll/velmora.h"
#include "velmora/config/config.h"

namespace velmora::app {

// The root of the object graph.
struct Injector {
  std::shared_ptr<bll::Velmora> VelmoraBll;
  // The checks behind /healthz and /readyz; null without a metrics listener.
  std::shared_ptr<platform::metrics::Health> Health;
};

// The constructors the wiring calls, in the order listed. Tests wrap them to watch the order in
// which the clean-ups run.
struct Constructors {
  std::function<platform::mongo::NewResult(const platform::config::Mongo&)> mongo =
      platform::mongo::NewMongoDB;
  std::function<platform::redis::NewResult(const platform::config::Redis&)> redis =
      platform::redis::NewRedisDB;
  std::function<platform::Result<platform::flow::Zeebe>(const platform::config::Zeebe&)> zeebe =
      platform::flow::NewZeebe;
  std::function<platform::Result<platform::mq::Opened>(
      const platform::config::MQ&, const platform::config::MQTT&, const platform::config::RabbitMQ&,
      platform::mq::LostHandler)>
      mq = platform::mq::NewMQ;
  std::function<platform::Result<platform::metrics::OpenedServer>(const platform::config::Metrics&)>
      metrics = platform::metrics::NewServer;
};

struct BuiltInjector {
  Injector injector;
  // Stops the readiness pings, closes the message broker, the workflow client, Redis and MongoDB,
  // and then the metrics listener, in this order.
  platform::CleanupFunc cleanup;
};

// `config` with the pools that jobs use at once sized for zeebe.concurrency jobs handled at once:
// a Redis or MongoDB pool smaller than the jobs handled at once plus the background tasks' needs
// is raised to that (a pool size left at 0 only when its default is smaller). Everything else is
// as given. BuildInjector builds from it, and sizes the script interpreter images the same way.
config::Config SizedForConcurrency(const config::Config& config);

// Builds the graph from `config` (SizedForConcurrency). A constructor's error is returned
// unchanged, after the clean-ups of everything built before it have run in reverse order (and the
// failed constructor's own, when it handed one back). With a metrics listener, Redis and MongoDB
// are pinged every Metrics.PingInterval seconds for /readyz (checks "redis" and "mongo"); when the
// workflow client sends access tokens, the check "auth" fails while the last token request failed.
platform::Result<BuiltInjector> BuildInjector(const config::Config& config,
                                              const Constructors& constructors = {});

// The service of the process lifecycle: start opens the job worker; drain stops activating and
// waits for the jobs being handled (each at most until its 60-second deadline); cleanup closes
// the graph. With a metrics listener, the job worker's liveness and readiness are the checks
// "worker" of /healthz and /readyz (platform::flow::JobWorker::Liveness, Readiness); before the
// worker is opened /healthz passes and /readyz fails.
platform::Result<platform::process::Service> BuildService(const platform::Context& ctx,
                                                          const config::Config& config);

// The same over a graph already built (tests).
platform::process::Service MakeService(Injector injector, platform::CleanupFunc cleanup);

}  // namespace velmora::app
