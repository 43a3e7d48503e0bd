#pragma once

namespace velmora::app {

// Process entry: command line, start-up, signals, shutdown. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace velmora::app
