#pragma once
// The Node-style parts of the script environment: `console` (log, error, warn) written as
// diagnostic lines of the process logger, and `require` with the built-in "util" and "console"
// modules and modules from the local file system.

#include <duktape.h>

namespace platform::templates::script {

// Installs `console`, `require` and, when `lazy_libraries` is set, the lazy library globals, and
// keeps the original Date constructor in the global stash under "Date".
void InstallEnvironment(duk_context* c, bool lazy_libraries);

}  // namespace platform::templates::script
