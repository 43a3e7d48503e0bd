/*
 * Holds two sets of named checks and turns either one into a report for an endpoint. One mutex
 * guards both maps, but readers hold it only while copying a map and run the checks on the copy. A
 * slow check therefore does not hold up registration, and a check may itself call a setter without
 * deadlock.
 */
#include "platform/metrics/health.h"

#include "platform/base/text.h"
#include "platform/json/json.h"

namespace platform::metrics {

void Health::SetLiveness(const std::string& name, Check check) {
  std::lock_guard lock(mu_);
  live_[name] = std::move(check);
}

void Health::SetReadiness(const std::string& name, Check check) {
  std::lock_guard lock(mu_);
  ready_[name] = std::move(check);
}

HealthReport Health::Live() const {
  std::map<std::string, Check> checks;
  {
    std::lock_guard lock(mu_);
    checks = live_;
  }
  return Evaluate(checks);
}

HealthReport Health::Ready() const {
  std::map<std::string, Check> checks;
  {
    std::lock_guard lock(mu_);
    checks = ready_;
  }
  return Evaluate(checks);
}

std::map<std::string, Status> Health::ReadyChecks() const {
  std::map<std::string, Check> checks;
  {
    std::lock_guard lock(mu_);
    checks = ready_;
  }
  std::map<std::string, Status> out;
  // A name registered with an empty function counts as passing, as in Evaluate.
  for (const auto& [name, check] : checks) out.emplace(name, check ? check() : Status::Ok());
  return out;
}

HealthReport Health::Evaluate(const std::map<std::string, Check>& checks) {
  json::Value failed = json::Value::object();
  for (const auto& [name, check] : checks) {
    Status s = check ? check() : Status::Ok();
    if (!s.ok()) failed[name] = QuoteBounded(s.message(), kMaxReason);
  }
  HealthReport report;
  // With no checks at all nothing can have failed, so this branch answers 200.
  if (failed.empty()) {
    report.body = json::Dump(json::Value{{"status", "ok"}});
    return report;
  }
  report.status = 503;
  report.body = json::Dump(json::Value{{"status", "failed"}, {"failed", std::move(failed)}});
  return report;
}

}  // namespace platform::metrics
