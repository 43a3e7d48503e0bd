#pragma once
// Moment.js, Lodash and the "util" module, compiled to bytecode once per process, and their
// loading into an interpreter.

#include <duktape.h>

#include <string>

namespace platform::script {

// The compiled libraries. `error` is non-empty when a source did not compile.
struct Compiled {
  std::string moment;
  std::string lodash;
  std::string util;
  std::string error;
};
const Compiled& Libraries();

// Pushes the function compiled into `code` (one of Libraries()'s); throws a script error when the
// libraries did not compile.
void PushCompiled(duk_context* c, const std::string& code);

// Evaluates Moment.js and then Lodash, which make themselves the globals `moment` and `_`, as
// their sources evaluated before a script would. Throws a script error when one of them fails.
void LoadLibraries(duk_context* c);

}  // namespace platform::script
