#include "velmora/config/config.h"

#include "platform/config/load/loader.h"
#include "velmora/config/fields.h"

namespace velmora::config {

Config& C() {
  static Config* config = new Config();  // read by background threads until the process ends
  return *config;
}

platform::Result<Config> Load(const std::vector<std::string>& paths) {
  return platform::config::Load<Config>(paths);
}

void MustLoad(const std::vector<std::string>& paths) {
  platform::config::LoadOnceOrExit(C(), paths);
}

platform::Result<std::string> MaskedJSON(const Config& config) {
  return platform::config::MaskedJSON(config);
}

void PrintWithJSON(const Config& config) {
  if (config.PrintConfig) platform::config::WriteJSON(MaskedJSON(config));
}

}  // namespace velmora::config
