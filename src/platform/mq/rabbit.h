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

// The server's address as messages show it, without the credentials: "amqp://Host:Port/VHost",
// "amqps://..." with TLS on.
std::string RabbitAddress(const config::RabbitMQ& cfg);

// Opens the connection to "amqp://Username:Password@Host:Port/VHost" (an empty VHost is the
// server's default "/") with the locale "en_US". Any character may appear in the user name,
// password and vhost.
//
// With TLS on (cfg.Tls) the connection is "amqps": the server's certificate is checked against
// caFile's roots (else the system's) and against serverName (else Host), and the client's
// certificate and key are offered when set. Start-up errors name the address and, when the server
// did not answer and a handshake of our own finds one, the TLS cause: "创建AMQP客户端错误: dial tls
// h:5671: SSL peer cert verification failed; TLS: the server's certificate has expired (...)".
Result<Opened> NewRabbit(const config::RabbitMQ& cfg, const RabbitOptions& options = {});

}  // namespace platform::mq
