#pragma once
// The RabbitMQ (AMQP 0-9-1) side of MQ.

#include "platform/config/sections.h"
#include "platform/mq/mq.h"

namespace platform::mq {

// Opens the connection to "amqp://Username:Password@Host:Port/VHost" (an empty VHost is the
// server's default "/") with a 10 s heartbeat and the locale "en_US". Any character may appear in
// the user name, password and vhost.
Result<Opened> NewRabbit(const config::RabbitMQ& cfg);

}  // namespace platform::mq
