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

// Without TZ the C library looks at /etc/localtime again on every mktime (a file status call
// under a process-wide lock), and scripts convert dates through it many times per evaluation.
// When TZ is not set, sets it to ":/etc/localtime": the same zone, read once (a changed system
// zone then takes a restart). A TZ that is set, even to nothing, stays. Main does this first,
// before any thread starts.
void ReadTimeZoneOnce();

}  // namespace platform::process
