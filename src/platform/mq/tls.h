#pragma once
// TLS of the broker connections: the TLS keys of the mqtt and rabbitMQ sections as an operator
// writes them, what start-up refuses in them, and the cause added to a failed connection.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/config/sections.h"
#include "platform/tlscheck/tlscheck.h"

namespace platform::mq {

// The section names as keys are written: "mqtt", "rabbitMQ".
inline constexpr std::string_view kMqttSection = "mqtt";
inline constexpr std::string_view kRabbitSection = "rabbitMQ";

// "mqtt.tls: true", "mqtt.caFile", ... of `section`.
tlscheck::Names TlsNames(std::string_view section);
tlscheck::Client TlsClient(const std::string& host, int64_t port, const config::TLS& tls);

// What start-up refuses before connecting: a CA, certificate, key or server name set while `tls`
// is off (the operator means an encrypted connection, and would get a plain one), and files that
// cannot serve (tlscheck::CheckFiles).
Status CheckTls(std::string_view section, const std::string& host, int64_t port,
                const config::TLS& tls);

// How long the handshake that looks for the cause of a failed connection may take.
inline constexpr std::chrono::milliseconds kTlsCauseTimeout{3000};

// `text`, followed by "; " and the cause a handshake of our own finds (tlscheck::Seen::cause)
// when it finds one.
std::string WithTlsCause(std::string text, std::string_view section, const std::string& host,
                         int64_t port, const config::TLS& tls);

// For a line about the broker that `mq` selects: "TLS off", or what tlscheck::Describe says.
std::string DescribeTls(const config::MQ& mq, const config::MQTT& mqtt,
                        const config::RabbitMQ& rabbit, std::chrono::milliseconds timeout);

}  // namespace platform::mq
