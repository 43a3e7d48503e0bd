#pragma once
// The contract between the process lifecycle and the object graph that does the work.

#include <functional>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "velmora/config/config.h"

namespace velmora::app {

// What the object graph hands back to the process lifecycle.
struct Service {
  std::function<void()> start;    // opens the job worker; does not block
  std::function<void()> drain;    // stop activating and wait for jobs being handled (may be empty)
  platform::CleanupFunc cleanup;  // closes connections in reverse order of creation
};

using ServiceBuilder = std::function<platform::Result<Service>(const platform::Context&,
                                                               const velmora::config::Config&)>;

}  // namespace velmora::app
