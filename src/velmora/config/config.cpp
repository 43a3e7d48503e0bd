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

// The ranges checked are those of the sections the service reads: the configured broker's, and
// never the HTTP section (accepted, not used). A value out of range in a section nobody reads
// must not stop the service.
bool SectionInUse(const json::Value& settings, std::string_view path) {
  if (path.starts_with("HTTP.")) return false;
  const bool mqtt = path.starts_with("MQTT.");
  const bool rabbit = path.starts_with("RabbitMQ.");
  if (!mqtt && !rabbit) return true;
  std::string_view type;
  if (const json::Value* mq = json::FindField(settings, "MQ"); mq && mq->is_object()) {
    const json::Value* t = json::FindField(*mq, "MQType");
    if (t && t->is_string()) type = t->get_ref<const std::string&>();
  }
  return platform::config::IsRabbit(type) == rabbit;
}

}  // namespace

platform::Result<Config> Load(const std::vector<std::string>& paths) {
  return platform::config::Load<Config>(paths, {}, SectionInUse);
}

void MustLoad(const std::vector<std::string>& paths) {
  platform::config::LoadOnceOrExit(C(), paths, {}, SectionInUse);
}

platform::Result<std::string> MaskedJSON(const Config& config) {
  return platform::config::MaskedJSON(config);
}

void PrintWithJSON(const Config& config) {
  if (config.PrintConfig) platform::config::WriteJSON(MaskedJSON(config));
}

}  // namespace velmora::config
