#pragma once
// This service as the platform's process lifecycle runs it: its name, version, configuration
// record and object graph.

#include "platform/process/service.h"

namespace velmora::app {

inline constexpr const char* kName = "velmora";
inline constexpr const char* kVersion = "v3.0.34";

// The program: loads velmora's configuration record (config::MustLoad, then PrintWithJSON) and
// builds its object graph (BuildService) from it.
platform::process::Program Program();

}  // namespace velmora::app
