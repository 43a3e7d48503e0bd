#pragma once
// The command line every service of the platform shares: -c/--conf names the configuration file,
// -h/--help and -v/--version are the parser's own.

#include "platform/process/service.h"

namespace platform::process {

// Process entry: names the metrics after the program (metrics::SetPrefix), parses the command
// line and runs the program (Run). Returns the exit status: 0
// after help or version, 1 after a usage error or a failed start-up. The failure is logged at
// error level with the start-up context (tag "__main__"); when the configured log level drops
// that line, it is written to standard error by the plain logger instead, so that a start-up
// failure is never silent.
int Main(int argc, char** argv, const Program& program);

}  // namespace platform::process
