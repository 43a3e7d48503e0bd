#pragma once
// Script placeholders: a JavaScript expression over process variables, run in a pristine
// interpreter for every evaluation.
//
// The environment of an evaluation: `require` (built-in "util" and "console", and node-style
// modules from the module directory only, module_dir.h), `console.log/error/warn` written as
// diagnostic lines of the process logger (only at debug level), and the globals `moment`
// (Moment.js 2.29.1) and `_` (Lodash 4.17.15), evaluated before the script. An evaluation starts
// from an image of an interpreter in which all of that was done once (image.h) and the interpreter
// goes back to that image afterwards: nothing survives from one evaluation to the next.
//
// Every evaluation stops when the context is done (deadline passed or cancelled) and when its heap
// would grow beyond ScriptOptions::heap_limit.

#include <cstddef>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::script {

// What a script returned, in two forms.
struct ScriptValue {
  // Texts, numbers (integral values as integers), booleans, null (for null and undefined), objects
  // and arrays as JSON values; a Date as its RFC 3339 local time text with milliseconds.
  json::Value typed;
  // The JavaScript conversion to text ("undefined", "[object Object]", "3", ...).
  std::string text;
};

struct ScriptOptions {
  // Largest heap of one interpreter, in bytes (the libraries included).
  std::size_t heap_limit = std::size_t{64} << 20;
  // Where the interpreter comes from.
  enum class Start {
    // A copy of a prepared interpreter image (image.h); a new interpreter as with kFresh
    // when no image can be had.
    kImage,
    // A new interpreter with the environment installed and the libraries' compiled form loaded.
    kFresh,
    // A new interpreter, with both library sources evaluated before the script in the same
    // program. Slow; kept to measure what the others save.
    kParse,
  };
  Start start = Start::kImage;
};

// Runs `script` in a pristine interpreter and calls its global function `handler` with the elements
// of `args` (a JSON array; objects become objects, arrays arrays), `this` undefined.
// Writes the diagnostic lines "脚本处理的值 <args as JSON>" and "脚本 <script>" first (debug
// level). Errors: "脚本执行错误,<reason>" when the program does not run (syntax error, top-level
// exception), "脚本函数获取错误" when `handler` is no function, "脚本函数执行错误,<reason>" when
// the call throws. A stop at the deadline or at the heap limit gives the message of the stage it
// happened in with the reason "执行超时,<context error>" or "内存超过上限<n>MB".
Result<ScriptValue> DoScript(const Context& ctx, const std::string& script, const json::Value& args,
                             const ScriptOptions& options = {});

// Writes the start-up line naming how interpreter images are brought back after an evaluation on
// this host ("script images restored in mode tracked|fallback|remap (...)", image.h), with
// why the kernel's write tracking is not used where it is not. The environment variable
// VELMORA_SCRIPT_RESTORE chooses a mode ("fallback" or "remap"; "tracked", the default, falls
// back where the kernel refuses it).
void LogScriptRestoreMode();

// Makes `dir` (the setting Script.ModuleDir; empty: the directory the bundled libraries come
// from) the one directory whose modules `require` reads, for every evaluation and interpreter
// image from now on, and writes the start-up line that names it ("script modules read from
// <dir>"). A directory that cannot be used is a warning, and `require` then finds its built-in
// modules only.
void UseModuleDirectory(const std::string& dir);

// Sizes what evaluations running at the same time use (the interpreter images) for `jobs` jobs
// handled at once: each may run one evaluation at a time, but no more than four per CPU run at
// once, so the heaps are bounded by that (never below 8); an evaluation past the bound waits for
// a heap briefly (AcquireImageHeap).
void SizeForConcurrentJobs(int jobs);

}  // namespace platform::script
