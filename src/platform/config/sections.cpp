#include "platform/config/sections.h"

#include <fmt/format.h>

#include <cctype>

namespace platform::config {

bool IsRabbit(std::string_view mq_type) {
  constexpr std::string_view kRabbit = "RABBIT";
  if (mq_type.size() != kRabbit.size()) return false;
  for (std::size_t i = 0; i < kRabbit.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(mq_type[i])) != kRabbit[i]) return false;
  }
  return true;
}

Status CheckWorkerSettings(const Zeebe& s) {
  if (s.MaxJobsActive < s.Concurrency) {
    return Errorf("'Zeebe.MaxJobsActive' must not be below 'Zeebe.Concurrency' ({}), got {}",
                  s.Concurrency, s.MaxJobsActive);
  }
  for (const std::string& tenant : s.TenantIds) {
    if (tenant.empty()) return Error("'Zeebe.TenantIds' holds an empty tenant id");
  }
  return Status::Ok();
}

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace platform::config
