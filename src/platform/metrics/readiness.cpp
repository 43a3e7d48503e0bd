/*
 * Turns the readiness checks into two gauge families at each scrape. Both are computed from one
 * copy of the check results, so the overall value and the per-check values of a scrape agree.
 */
#include "platform/metrics/readiness.h"

#include <utility>

namespace platform::metrics {

ReadinessCollector::ReadinessCollector(std::shared_ptr<const Health> health, std::string prefix)
    : health_(std::move(health)), prefix_(std::move(prefix)) {}

std::vector<prometheus::MetricFamily> ReadinessCollector::Collect() const {
  const std::map<std::string, Status> checks = health_->ReadyChecks();
  // Stays true when no check is registered, so the overall gauge is 1 then.
  bool ready = true;

  prometheus::MetricFamily each;
  each.name = prefix_ + "_ready_check";
  each.help = "1 while the readiness check passes, else 0.";
  each.type = prometheus::MetricType::Gauge;
  for (const auto& [name, status] : checks) {
    ready = ready && status.ok();
    prometheus::ClientMetric metric;
    metric.label.push_back({"check", name});
    metric.gauge.value = status.ok() ? 1 : 0;
    each.metric.push_back(std::move(metric));
  }

  prometheus::MetricFamily all;
  all.name = prefix_ + "_ready";
  all.help = "1 while every readiness check passes (the service takes jobs), else 0.";
  all.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric metric;
  metric.gauge.value = ready ? 1 : 0;
  all.metric.push_back(std::move(metric));

  std::vector<prometheus::MetricFamily> out;
  out.push_back(std::move(all));
  // A family without samples is left out, so a service with no checks exports the overall gauge
  // alone.
  if (!each.metric.empty()) out.push_back(std::move(each));
  return out;
}

}  // namespace platform::metrics
