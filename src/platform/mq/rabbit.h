#pragma once
// The RabbitMQ (AMQP 0-9-1) side of MQ.

#include "platform/config/sections.h"
#include "platform/mq/mq.h"

namespace platform::mq {

// Opens the connection "amqp://user:password@Host:Port/VHost" (user, password and vhost
// percent-encoded) with a 10 s heartbeat.
Result<Opened> NewRabbit(const config::RabbitMQ& cfg);

// The address NewRabbit connects to. It holds the password: never log it.
std::string RabbitURL(const config::RabbitMQ& cfg);

}  // namespace platform::mq
