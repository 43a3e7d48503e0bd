#pragma once
// Moment.js, Lodash and the "util" module, compiled to bytecode once per process, and the lazy
// globals `moment` and `_` that load a library into an interpreter on first read.

#include <duktape.h>

#include <string>

namespace platform::templates::script {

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

// Makes `moment` and `_` accessor properties of the global object that load their library on
// first read; a script's assignment before any read replaces them without loading anything.
void InstallLazyLibraries(duk_context* c);

}  // namespace platform::templates::script
