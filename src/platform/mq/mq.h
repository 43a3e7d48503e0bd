#pragma once
// The message broker every caller holds, whether an MQTT broker or a RabbitMQ server stands
// behind it. Topics are lists of parts (see topic.h). Implementations are safe for concurrent use.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/config/sections.h"

namespace platform::mq {

// Called for each received message with its full topic (MQTT topic or AMQP routing key), that
// topic cut by the split limit given to Consume, and the payload bytes. MQTT may call it for
// several messages at once; RabbitMQ calls it for one consumer's messages one after another.
using Handler = std::function<void(const std::string& topic, std::vector<std::string> parts,
                                   const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;

  // Sends one message. RabbitMQ: to the context's exchange ("context exchange not found" when it
  // is missing); nothing is sent when an error is returned before the send.
  virtual Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                         std::string_view payload) = 0;

  // Subscribes `handler` to the topic (filter / binding pattern). `limit` is the split limit of
  // SplitTopic for the parts handed to the handler. RabbitMQ: declares the context's queue and
  // topic exchange, binds them with the routing key, and consumes with the routing key as
  // consumer tag ("context queue not found" / "context exchange not found" when missing).
  virtual Status Consume(const Context& ctx, const std::vector<std::string>& topic, int limit,
                         Handler handler) = 0;

  // Ends the subscription made by Consume with the same topic. When it returns, the handler is
  // not running for it any more and is not called again (called from that handler itself, it
  // does not wait for the handler to return). RabbitMQ cancels every consumer registered with
  // that tag (an error when there is none) and drops what they received but had not handed out.
  virtual Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) = 0;
};

// An open broker connection and the function that closes it.
struct Opened {
  std::shared_ptr<MQ> mq;
  CleanupFunc cleanup;
};

// What happens when the MQTT connection is lost: called once with the fatal line
// "MQTT Lost错误: <cause>". Null: the line is logged at fatal level at once, which ends the
// process.
using LostHandler = std::function<void(const std::string& fatal_line)>;

// Connects at once: `MQType` "RABBIT" (any case) selects RabbitMQ, anything else MQTT. Errors
// are "创建AMQP客户端错误: ..." and "创建MQTT客户端错误: ...". The clean-up closes the connection
// and stops every thread the instance started; operations afterwards return an error.
Result<Opened> NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit,
                     LostHandler on_lost = nullptr);

// Context entries read by the RabbitMQ operations: the exchange to publish to or bind to and
// the queue to consume from.
inline constexpr std::string_view kExchangeKey = "exchange";
inline constexpr std::string_view kQueueKey = "queue";
Context WithExchange(const Context& ctx, std::string exchange);
Context WithQueue(const Context& ctx, std::string queue);
// The entry's text (std::string, std::string_view or const char*), or nullopt when it is absent
// or not text.
std::optional<std::string> ExchangeFromContext(const Context& ctx);
std::optional<std::string> QueueFromContext(const Context& ctx);

}  // namespace platform::mq
