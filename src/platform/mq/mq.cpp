#include "platform/mq/mq.h"

#include <algorithm>
#include <any>
#include <cctype>

#include "platform/mq/mqtt.h"
#include "platform/mq/rabbit.h"

namespace platform::mq {

namespace {

std::optional<std::string> TextValue(const Context& ctx, std::string_view key) {
  const std::any* v = ctx.Value(std::string(key));
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  if (const auto* s = std::any_cast<std::string_view>(v)) return std::string(*s);
  if (const auto* s = std::any_cast<const char*>(v); s != nullptr && *s != nullptr) {
    return std::string(*s);
  }
  return std::nullopt;
}

}  // namespace

Result<Opened> NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit,
                     LostHandler on_lost) {
  if (config::IsRabbit(mq.MQType)) return NewRabbit(rabbit);
  return NewMQTT(mqtt, std::move(on_lost));
}

Context WithExchange(const Context& ctx, std::string exchange) {
  return ctx.WithValue(std::string(kExchangeKey), std::move(exchange));
}

Context WithQueue(const Context& ctx, std::string queue) {
  return ctx.WithValue(std::string(kQueueKey), std::move(queue));
}

std::optional<std::string> ExchangeFromContext(const Context& ctx) {
  return TextValue(ctx, kExchangeKey);
}

std::optional<std::string> QueueFromContext(const Context& ctx) {
  return TextValue(ctx, kQueueKey);
}

}  // namespace platform::mq
