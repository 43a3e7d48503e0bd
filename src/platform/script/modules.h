#pragma once
// The Node-style parts of the script environment: `console` (log, error, warn) written as
// diagnostic lines of the process logger, and `require` with the built-in "util" and "console"
// modules and modules from the module directory only (module_dir.h).

#include <duktape.h>

namespace platform::script {

// Installs `console` and `require`, and keeps the original Date constructor in the global stash
// under "Date".
void InstallEnvironment(duk_context* c);

// Loads the "util" module (used by console and require('util')) into the global stash now instead
// of on first use.
void LoadUtil(duk_context* c);

}  // namespace platform::script
