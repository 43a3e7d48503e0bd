#pragma once
// Readiness as metrics, for alerting on a service that runs but cannot take jobs: computed from
// the readiness checks of /readyz at every scrape.
//
//   <prefix>_ready                  1 while every readiness check passes, else 0
//   <prefix>_ready_check{check=...} 1 or 0 per check ("worker", "redis", "mongo", ...)
//
// The checks read state their owners keep (health.h), so a scrape never waits on a server.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/health.h"

namespace platform::metrics {

class ReadinessCollector : public prometheus::Collectable {
 public:
  // `prefix` names the metrics: "<prefix>_ready".
  ReadinessCollector(std::shared_ptr<const Health> health, std::string prefix);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::shared_ptr<const Health> health_;
  const std::string prefix_;
};

}  // namespace platform::metrics
