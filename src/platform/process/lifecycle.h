#pragma once
// The process lifecycle of a service: start-up, the wait for a stop signal, and the orderly
// shutdown.

#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/process/service.h"

namespace platform::process {

// Start-up: applies the options, loads the configuration (program.load ends the process when it
// cannot be read or decoded), logs the start-up line with the logger's initial settings,
// configures logging, builds the object graph and starts it. Returns the clean-up that drains and
// closes the graph and then the logger.
Result<CleanupFunc> Init(const Context& ctx, const Program& program,
                         const std::vector<Option>& options);

// Takes SIGHUP, SIGINT, SIGTERM and SIGQUIT into a queue that never drops a stop signal
// (SignalQueue), runs Init, and waits: SIGHUP is logged and ignored; a stop signal runs the
// clean-up, logs "服务退出", waits one second and ends the process with status 0; a fatal stop
// (RequestFatalStop) runs the clean-up too (the jobs being handled finish first), then writes its
// fatal line and ends the process with status 1. Returns only when Init fails, with its error. Call
// it before any other thread exists (see SignalQueue::Subscribe).
Status Run(const Context& ctx, const Program& program, const std::vector<Option>& options);

// Asks the running lifecycle to stop as a stop signal would, and then to end with the fatal line
// `line` and status 1: for a fault after which the process must not go on (a lost broker
// connection), without cutting off the jobs being handled. Outside Run (or a second time while the
// stop is under way) the line is written at once and the process ends with status 1 as a fatal
// log line does.
void RequestFatalStop(std::string line);

}  // namespace platform::process
