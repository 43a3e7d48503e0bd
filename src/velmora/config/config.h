#pragma once
// The service's configuration record: one file (JSON, YAML, TOML or key=value lines) named on the
// command line, keys matched without regard to case, each key present in the file overridable by
// an environment variable named by its upper-case dotted path (LOG.LEVEL, ZEEBE.GATEWAYADDRESS).
// Reading, overriding, converting and printing are the platform's (platform/config_load).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/config/sections.h"

namespace velmora::config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  platform::config::Log Log;
  platform::config::Mongo Mongo;
  platform::config::Influx Influx;
  platform::config::Redis Redis;
  platform::config::HTTP HTTP;
  platform::config::Root Root;
  platform::config::CORS CORS;
  platform::config::GZIP GZIP;
  platform::config::RateLimiter RateLimiter;
  platform::config::MQ MQ;
  platform::config::MQTT MQTT;
  platform::config::RabbitMQ RabbitMQ;
  platform::config::JWTAuth JWTAuth;
  platform::config::API API;
  platform::config::Zeebe Zeebe;
  platform::config::Script Script;
  platform::config::Metrics Metrics;
};

// The process-wide record: empty until MustLoad, read-only afterwards.
Config& C();

// The port of the broker in use when the file gives none: the brokers' standard ports, with TLS
// on (mqtt.tls, rabbitMQ.tls) those of MQTT over TLS and of AMQPS.
inline constexpr int64_t kStandardMQTTPort = 1883;
inline constexpr int64_t kStandardRabbitMQPort = 5672;
inline constexpr int64_t kStandardMQTTTlsPort = 8883;
inline constexpr int64_t kStandardRabbitMQTlsPort = 5671;

// Reads the configuration named by `paths` (platform::config::Load): the error text is the whole
// line to report, "Fatal error config file:  <reason>" or "unable to decode into struct: <reason>".
// The values of the settings the service does not read (the sections HTTP, Influx, ..., the other
// broker's) are not checked, and the broker in use gets its standard port when the file has none.
platform::Result<Config> Load(const std::vector<std::string>& paths);

// Loads into C() on its first call; later calls do nothing. On failure writes Load's error text
// through the plain logger and ends the process with status 1.
void MustLoad(const std::vector<std::string>& paths);

// `config` as indented JSON (one blank per level, fields in order) with every password, the
// signing key and the password inside Mongo.Addr masked.
platform::Result<std::string> MaskedJSON(const Config& config);

// When config.PrintConfig is set, writes MaskedJSON and a line break to standard output (or
// "[CONFIG] JSON marshal error: <reason>" when encoding fails).
void PrintWithJSON(const Config& config);
inline void PrintWithJSON() { PrintWithJSON(C()); }

}  // namespace velmora::config
