#pragma once
// The MQTT 3.1.1 side of MQ.

#include "platform/config/sections.h"
#include "platform/mq/mq.h"

namespace platform::mq {

// The broker's address: "tcp://Host:Port", or "ssl://Host:Port" with TLS on.
std::string BrokerURI(const config::MQTT& cfg);

// Connects to BrokerURI and waits for the outcome (bounded by the 20 s connect timeout). Losing
// the connection later hands "MQTT Lost错误: ..." to `on_lost` (see LostHandler), once.
//
// With TLS on (cfg.Tls) the server's certificate is checked against caFile's roots (else the
// system's) and against Host; the client's certificate and key are offered when set. The client
// library cannot check the certificate against another name than Host, so a serverName other than
// Host is refused. Start-up errors name the address and, when a handshake of our own finds one,
// the TLS cause: "创建MQTT客户端错误: ssl://h:8883: MQTT error [-1]: TCP/TLS connect failure; TLS:
// the server's certificate has expired (not after ...)".
Result<Opened> NewMQTT(const config::MQTT& cfg, LostHandler on_lost = nullptr);

}  // namespace platform::mq
