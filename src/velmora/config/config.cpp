#include "velmora/config/config.h"

#include "platform/config_load/loader.h"
#include "velmora/config/fields.h"

namespace velmora::config {

Config& C() {
  static Config* config = new Config();  // read by background threads until the process ends
  return *config;
}

namespace {

namespace json = platform::json;

// The broker in use, as the MQ section names it.
bool UsesRabbit(const json::Value& settings) {
  std::string_view type;
  if (const json::Value* mq = json::FindField(settings, "MQ"); mq && mq->is_object()) {
    const json::Value* t = json::FindField(*mq, "MQType");
    if (t && t->is_string()) type = t->get_ref<const std::string&>();
  }
  return platform::config::IsRabbit(type);
}

// The settings the service never reads: accepted and printed, never checked.
constexpr std::string_view kUnread[] = {
    // Top-level settings and whole sections.
    "Swagger",
    "FileServer",
    "SVG",
    "Influx",
    "HTTP",
    "Root",
    "CORS",
    "GZIP",
    "RateLimiter",
    "JWTAuth",
    // Keys of sections that are read.
    "MQ.TopicPrefix",
    "RabbitMQ.Exchange",
    "RabbitMQ.Queue",
    "Log.EnableHook",
    "Log.HookLevels",
    "Log.Hook",
    "Log.HookMaxThread",
    "Log.HookMaxBuffer",
};

// The values checked are those of the settings the service reads: the configured broker's
// section, and none of the settings above. A value that does not fit in a setting nobody reads
// must not stop the service.
bool SettingInUse(const json::Value& settings, std::string_view path) {
  for (std::string_view unread : kUnread) {
    if (path == unread || (path.starts_with(unread) && path[unread.size()] == '.')) return false;
  }
  const bool mqtt = path.starts_with("MQTT.") || path == "MQTT";
  const bool rabbit = path.starts_with("RabbitMQ.") || path == "RabbitMQ";
  if (!mqtt && !rabbit) return true;
  return UsesRabbit(settings) == rabbit;
}

// The port of the broker in use, when the file gives none (or an empty one), is the broker's
// standard port: without one the connection would go to port 0 and fail with a message that names
// neither the setting nor the port.
void StandardBrokerPort(Config& c) {
  if (platform::config::IsRabbit(c.MQ.MQType)) {
    if (c.RabbitMQ.Port == 0) {
      c.RabbitMQ.Port = c.RabbitMQ.Tls.Enabled ? kStandardRabbitMQTlsPort : kStandardRabbitMQPort;
    }
  } else if (c.MQTT.Port == 0) {
    c.MQTT.Port = c.MQTT.Tls.Enabled ? kStandardMQTTTlsPort : kStandardMQTTPort;
  }
}

// The record as a whole: the broker's standard port, and the worker's settings together.
platform::Status Complete(Config& c) {
  StandardBrokerPort(c);
  return platform::config::CheckWorkerSettings(c.Zeebe);
}

}  // namespace

platform::Result<Config> Load(const std::vector<std::string>& paths) {
  return platform::config::Load<Config>(paths, {}, SettingInUse, Complete);
}

void MustLoad(const std::vector<std::string>& paths) {
  platform::config::LoadOnceOrExit<Config>(C(), paths, {}, SettingInUse, Complete);
}

platform::Result<std::string> MaskedJSON(const Config& config) {
  return platform::config::MaskedJSON(config);
}

void PrintWithJSON(const Config& config) {
  if (config.PrintConfig) platform::config::WriteJSON(MaskedJSON(config));
}

}  // namespace velmora::config
