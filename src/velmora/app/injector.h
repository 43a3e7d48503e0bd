#pragma once
// The object graph: every long-lived object, built once at start-up in a fixed order (MongoDB,
// Redis, workflow client, message broker, then the data-access record, the platform API client
// and the node handler record) and closed in the reverse order.

#include <functional>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/flow/zeebe.h"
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
};

struct BuiltInjector {
  Injector injector;
  // Closes the message broker, the workflow client, Redis and MongoDB, in this order.
  platform::CleanupFunc cleanup;
};

// Builds the graph from `config`. A constructor's error is returned unchanged, after the
// clean-ups of everything built before it have run in reverse order (and the failed
// constructor's own, when it handed one back).
platform::Result<BuiltInjector> BuildInjector(const config::Config& config,
                                              const Constructors& constructors = {});

// The service of the process lifecycle: start opens the job worker; drain stops activating and
// waits for the jobs being handled (each at most until its 60-second deadline); cleanup closes
// the graph.
platform::Result<platform::process::Service> BuildService(const platform::Context& ctx,
                                                          const config::Config& config);

// The same over a graph already built (tests).
platform::process::Service MakeService(Injector injector, platform::CleanupFunc cleanup);

}  // namespace velmora::app
