#include "platform/mq/tls.h"

#include <fmt/format.h>

namespace platform::mq {

tlscheck::Names TlsNames(std::string_view section) {
  return {fmt::format("{}.tls: true", section), fmt::format("{}.caFile", section),
          fmt::format("{}.certFile", section), fmt::format("{}.keyFile", section),
          fmt::format("{}.serverName", section)};
}

tlscheck::Client TlsClient(const std::string& host, int64_t port, const config::TLS& tls) {
  tlscheck::Client c;
  c.host = host;
  c.port = static_cast<int>(port);
  c.tls = tls.Enabled;
  c.ca_file = tls.CaFile;
  c.cert_file = tls.CertFile;
  c.key_file = tls.KeyFile;
  c.server_name = tls.ServerName;
  return c;
}

Status CheckTls(std::string_view section, const std::string& host, int64_t port,
                const config::TLS& tls) {
  const tlscheck::Names names = TlsNames(section);
  if (!tls.Enabled) {
    for (const auto& [key, value] : {std::pair{&names.ca_file, &tls.CaFile},
                                     {&names.cert_file, &tls.CertFile},
                                     {&names.key_file, &tls.KeyFile},
                                     {&names.server_name, &tls.ServerName}}) {
      if (!value->empty()) {
        return Errorf("{} is set but {}.tls is not: the connection would not be encrypted (set {})",
                      *key, section, names.tls);
      }
    }
    return Status::Ok();
  }
  return tlscheck::CheckFiles(TlsClient(host, port, tls), names);
}

std::string WithTlsCause(std::string text, std::string_view section, const std::string& host,
                         int64_t port, const config::TLS& tls) {
  const tlscheck::Seen seen =
      tlscheck::Handshake(TlsClient(host, port, tls), TlsNames(section), kTlsCauseTimeout);
  if (!seen.cause.empty()) text += "; " + seen.cause;
  return text;
}

std::string DescribeTls(const config::MQ& mq, const config::MQTT& mqtt,
                        const config::RabbitMQ& rabbit, std::chrono::milliseconds timeout) {
  if (config::IsRabbit(mq.MQType)) {
    return tlscheck::Describe(TlsClient(rabbit.Host, rabbit.Port, rabbit.Tls),
                              TlsNames(kRabbitSection), timeout);
  }
  return tlscheck::Describe(TlsClient(mqtt.Host, mqtt.Port, mqtt.Tls), TlsNames(kMqttSection),
                            timeout);
}

}  // namespace platform::mq
