#pragma once
// The process: command line, start-up, the wait for a stop signal, and the orderly shutdown.

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "velmora/app/service.h"

namespace velmora::app {

inline constexpr const char* kName = "velmora";
inline constexpr const char* kVersion = "v3.0.34";

// Start-up options, filled by Option functions in the order given.
struct Options {
  std::string ConfigFile;
  std::string Version;
  std::string Dir;  // declared for the platform's other services; not used here
};
using Option = std::function<void(Options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Start-up: loads the configuration (ending the process when it cannot be read or decoded),
// prints it when asked, logs the start-up line, configures logging, builds the object graph and
// starts it. Returns the clean-up that drains and closes the graph and then the logger.
platform::Result<platform::CleanupFunc> Init(const platform::Context& ctx,
                                             const ServiceBuilder& build,
                                             const std::vector<Option>& options);

// Takes SIGHUP, SIGINT, SIGTERM and SIGQUIT into a one-slot queue, runs Init, and waits: SIGHUP is
// logged and ignored; a stop signal runs the clean-up, logs "服务退出", waits one second and ends
// the process with status 0. Returns only when Init fails, with its error. Call it before any
// other thread exists (see SignalQueue::Subscribe).
platform::Status Run(const platform::Context& ctx, const ServiceBuilder& build,
                     const std::vector<Option>& options);

// Process entry. Returns the exit status: 0 after help or version, 1 after a usage error or a
// failed start-up (logged at error level).
int Main(int argc, char** argv, ServiceBuilder build);

}  // namespace velmora::app
