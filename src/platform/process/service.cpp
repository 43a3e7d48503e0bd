/*
 * Builds start-up options as closures that own their string, so one Option can be applied
 * repeatedly.
 */
#include "platform/process/service.h"

namespace platform::process {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

}  // namespace platform::process
