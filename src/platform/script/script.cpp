// One script evaluation: an interpreter from an image (image.h) or a new one on a heap of
// its own (heap.h) with the environment of modules.h, the program run, its
// `handler` called, and the result exported.

#include "platform/script/script.h"

#include <duktape.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/script/bytecode.h"
#include "platform/script/export.h"
#include "platform/script/heap.h"
#include "platform/script/image.h"
#include "platform/script/libraries.h"
#include "platform/script/module_dir.h"
#include "platform/script/modules.h"
#include "platform/script/sources.h"

namespace platform::script {
namespace {

struct Run {
  enum Stage { kProgram, kHandler, kCall };
  std::string_view program;
  std::string_view args_json;   // a JSON array
  bool fresh = false;           // a new interpreter: the environment is installed first
  bool load_libraries = false;  // ... and the libraries' compiled form loaded
  Stage stage = kProgram;
  bool no_handler = false;
  ScriptValue value;
};

duk_ret_t RunSteps(duk_context* c, void* udata) {
  Run& run = *static_cast<Run*>(udata);
  run.stage = Run::kProgram;
  if (run.fresh) {
    script::InstallEnvironment(c);
    if (run.load_libraries) script::LoadLibraries(c);
  }
  script::PushProgram(c, run.program, "script");
  duk_call(c, 0);
  duk_pop(c);

  run.stage = Run::kHandler;
  duk_get_global_string(c, "handler");
  if (!duk_is_function(c, -1)) {
    run.no_handler = true;
    return 0;
  }
  duk_idx_t handler = duk_get_top_index(c);

  run.stage = Run::kCall;
  duk_push_lstring(c, run.args_json.data(), run.args_json.size());
  duk_json_decode(c, -1);
  duk_idx_t args = duk_get_top_index(c);
  auto n = static_cast<duk_idx_t>(duk_get_length(c, args));
  duk_require_stack(c, n + 2);
  duk_dup(c, handler);
  duk_push_undefined(c);
  for (duk_idx_t i = 0; i < n; ++i) duk_get_prop_index(c, args, static_cast<duk_uarridx_t>(i));
  duk_call_method(c, n);

  std::vector<const void*> path;
  script::Export(c, -1, run.value.typed, path);
  duk_size_t len = 0;
  duk_dup(c, -1);
  const char* text = duk_to_lstring(c, -1, &len);
  run.value.text.assign(text, len);
  return 0;
}

// The arguments and the source of a script, as two diagnostic lines.
void WriteScriptLines(const json::Value& args, const std::string& script) {
  if (!log::DiagnosticsEnabled()) return;
  log::Diagnostic("脚本处理的值 " + json::Dump(args));
  log::Diagnostic("脚本 " + script);
}

// The evaluation's duration since `started`, and why it was stopped, if it was.
void CountEvaluation(std::chrono::steady_clock::time_point started, const script::HeapState& heap) {
  const metrics::Instruments& m = metrics::Global();
  m.script_duration.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (heap.memory_exceeded) {
    m.stopped(metrics::ScriptStop::kHeapLimit).Inc();
  } else if (heap.timed_out) {
    m.stopped(metrics::ScriptStop::kDeadline).Inc();
  }
}

// Runs `run` on the interpreter `c`, whose heap is `heap`, and reports its outcome; the
// evaluation, begun at `started`, is counted.
Result<ScriptValue> Evaluate(const Context& ctx, duk_context* c, const script::HeapState& heap,
                             Run& run, std::chrono::steady_clock::time_point started) {
  constexpr ErrorCode kScript = ErrorCode::kInvalidArgument;
  duk_int_t rc = duk_safe_call(c, RunSteps, &run, 0, 1);
  CountEvaluation(started, heap);
  if (rc == DUK_EXEC_SUCCESS) {
    if (run.no_handler) return Errorf(kScript, "脚本函数获取错误");
    return std::move(run.value);
  }
  std::string reason;
  if (heap.memory_exceeded) {
    reason = fmt::format("内存超过上限{}MB", heap.limit >> 20);
  } else if (heap.timed_out) {
    std::string why = ctx.Err();
    reason = "执行超时," + (why.empty() ? std::string("context done") : why);
  } else {
    reason = duk_safe_to_string(c, -1);
  }
  // Whatever stops a script (its own error, the deadline, the heap cap) is the script's doing:
  // running it again gives the same end.
  if (run.stage == Run::kProgram) return Errorf(kScript, "脚本执行错误,{}", reason);
  if (run.stage == Run::kHandler) return Errorf(kScript, "脚本函数获取错误");
  return Errorf(kScript, "脚本函数执行错误,{}", reason);
}

}  // namespace

void LogScriptRestoreMode() {
  const char* chosen = std::getenv("VELMORA_SCRIPT_RESTORE");
  if (chosen && *chosen && !script::ParseRestoreMode(chosen)) {
    log::Write(log::kWarning,
               fmt::format("VELMORA_SCRIPT_RESTORE \"{}\" is none of tracked, fallback, remap: "
                           "ignored",
                           chosen));
  }
  log::Write(log::kInfo, script::DescribeRestoreMode(script::ProbeRestoreMode()));
}

void UseModuleDirectory(const std::string& dir) {
  Result<std::string> in_use = script::SetModuleDirectory(dir);
  if (in_use.ok()) {
    log::Write(log::kInfo, "script modules read from " + *in_use);
    return;
  }
  const std::string which =
      dir.empty() ? "the default module directory" : "Script.ModuleDir \"" + dir + "\"";
  log::Write(log::kWarning, fmt::format("{} cannot be used ({}): require finds the built-in "
                                        "modules only",
                                        which, in_use.error().message()));
}

void SizeForConcurrentJobs(int jobs) {
  // Evaluations run at once on the CPUs only; a handler preempted in the middle of one holds its
  // heap a little longer, for which four per CPU leave room. More jobs than that wait for a heap
  // for a moment rather than each keeping one of its own.
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  script::SetMaxImageHeaps(std::min(jobs, 4 * cpus));
}

Result<ScriptValue> DoScript(const Context& ctx, const std::string& script, const json::Value& args,
                             const ScriptOptions& options) {
  WriteScriptLines(args, script);
  static const json::Value kNoArgs = json::Value::array();
  Result<std::string> args_json = json::Encode(args.is_array() ? args : kNoArgs);
  if (!args_json.ok()) {
    return Wrapf(args_json.error(), "脚本函数执行错误,{}", args_json.error().message());
  }

  std::string program;
  Run run;
  run.args_json = *args_json;
  run.program = script;
  if (options.start == ScriptOptions::Start::kParse) {
    // A line break after each source: the minified Moment.js ends in a line comment.
    program.reserve(js::MomentSource().size() + js::LodashSource().size() + script.size() + 8);
    program.append(js::MomentSource()).append("\n;");
    program.append(js::LodashSource()).append("\n;");
    program.append(script).append("\n;");
    run.program = program;
  }

  // Timed from here: the interpreter's preparation is part of an evaluation's cost.
  const auto started = std::chrono::steady_clock::now();
  if (options.start == ScriptOptions::Start::kImage) {
    if (script::ImageHeap* heap = script::AcquireImageHeap(options.heap_limit)) {
      heap->state().Begin(ctx, options.heap_limit);
      script::SeedRandom(heap->context());
      Result<ScriptValue> result = Evaluate(ctx, heap->context(), heap->state(), run, started);
      script::ReleaseImageHeap(heap);
      return result;
    }
  }

  // A new interpreter. Its range goes, and the heap with it, when the evaluation ends.
  run.fresh = true;
  run.load_libraries = options.start != ScriptOptions::Start::kParse;
  std::unique_ptr<script::HeapRange> range = script::HeapRange::Reserve(
      script::HeapRange::kStateBytes + script::HeapRange::ArenaBytesFor(options.heap_limit));
  if (!range) return Errorf("脚本执行错误,cannot create an interpreter");
  range->state().Begin(ctx, options.heap_limit);
  duk_context* c = script::NewHeap(range->state());
  if (!c) return Errorf("脚本执行错误,cannot create an interpreter");
  script::SeedRandom(c);
  return Evaluate(ctx, c, range->state(), run, started);
}

}  // namespace platform::script
