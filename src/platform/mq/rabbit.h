#pragma once
// The RabbitMQ (AMQP 0-9-1) side of MQ.

#include <chrono>

#include "platform/config/sections.h"
#include "platform/mq/mq.h"

namespace platform::mq {

// Settings of the connection beyond the configuration section.
struct RabbitOptions {
  // The heartbeat interval proposed to the broker (the shorter of the two proposals applies; 0
  // proposes none). The broker drops a connection that stays silent for a few intervals; this
  // one keeps itself alive while nobody uses it.
  std::chrono::seconds heartbeat{10};
};

// Opens the connection to "amqp://Username:Password@Host:Port/VHost" (an empty VHost is the
// server's default "/") with the locale "en_US". Any character may appear in the user name,
// password and vhost.
Result<Opened> NewRabbit(const config::RabbitMQ& cfg, const RabbitOptions& options = {});

}  // namespace platform::mq
