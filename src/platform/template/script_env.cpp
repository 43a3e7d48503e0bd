// The script interpreter's environment and DoScript. Node's module loader and console do not
// exist for this interpreter, so `require`, `console` and the lazy library globals are written
// here on Duktape's C API.

#include <duk_hooks.h>
#include <duktape.h>
#include <sources.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/template/script.h"
#include "platform/template/script_arena.h"

namespace platform::templates {
namespace {

namespace fs = std::filesystem;

// ---- Heap: accounting allocator and the deadline check.

// Every evaluation's heap carries this record as its user data.
//
// Stopping: the interpreter calls TimedOut every so many bytecode instructions; a true answer
// throws an error that keeps being rethrown until the evaluation has unwound. It answers true once
// the context is done or the heap has grown beyond its limit.
//
// The heap limit: an allocation that would pass it is refused once, which makes the interpreter
// collect garbage and retry. If the retry still does not fit, the evaluation is over: it is
// marked, the allocation is granted from a reserve (a quarter of the limit) so that the
// interpreter can unwind without running out, and the next instruction check stops it. Refusing
// for good instead would send the interpreter through rounds of emergency collection for every
// further allocation, which takes minutes on a full heap.
//
// Slow instructions: when single instructions become slow (a heap full of long strings makes each
// new one expensive) the instruction check comes too seldom. Every 64th allocation also looks at
// the context, and once it has been done for a while all allocations fail so the script unwinds.
struct Evaluation {
  velmora_duk_hooks hooks;  // first: read by the interpreter's execution-time check
  const Context* ctx = nullptr;
  std::size_t limit = 0;
  std::size_t reserve = 0;
  bool memory_exceeded = false;
  bool refused_last = false;  // the previous allocation was refused for the limit
  bool timed_out = false;
  bool refuse_all = false;
  std::chrono::steady_clock::time_point timed_out_at;
  unsigned allocations = 0;
  ScriptArena arena;  // the heap's memory, released with the evaluation
};

// How long the instruction check gets to stop a script before allocations fail.
constexpr auto kAllocationGrace = std::chrono::milliseconds(200);

int TimedOut(void* udata) {
  auto* e = static_cast<Evaluation*>(udata);
  // Once true it stays true, so that the error keeps being rethrown until the script has unwound
  // even when the script catches it.
  if (!e->timed_out && e->ctx->Done()) {
    e->timed_out = true;
    e->timed_out_at = std::chrono::steady_clock::now();
  }
  return (e->timed_out || e->memory_exceeded) ? 1 : 0;
}

bool RefuseForDeadline(Evaluation* e) {
  if (e->refuse_all) return true;
  if ((++e->allocations & 63) != 0) return false;
  if (TimedOut(e) && e->timed_out &&
      std::chrono::steady_clock::now() - e->timed_out_at > kAllocationGrace) {
    e->refuse_all = true;
  }
  return e->refuse_all;
}

// Whether `grow` more bytes may be allocated (see Evaluation).
bool Fits(Evaluation* e, std::size_t grow) {
  // What the arena holds may exceed what is in use (blocks freed in one size class are not
  // reused for another): it is bounded too, so that no pattern of allocations escapes the limit.
  if (e->arena.Footprint() > 2 * (e->limit + e->reserve)) e->memory_exceeded = true;
  const std::size_t used = e->arena.Live();
  if (grow <= e->limit - std::min(used, e->limit) && !e->memory_exceeded) {
    e->refused_last = false;
    return true;
  }
  if (!e->memory_exceeded && !e->refused_last) {
    e->refused_last = true;
    return false;
  }
  e->memory_exceeded = true;
  return grow <= e->limit + e->reserve - std::min(used, e->limit + e->reserve);
}

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* e = static_cast<Evaluation*>(udata);
  if (RefuseForDeadline(e) || !Fits(e, size)) return nullptr;
  return e->arena.Allocate(size);
}

void HeapFree(void* udata, void* ptr) { static_cast<Evaluation*>(udata)->arena.Free(ptr); }

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return HeapAlloc(udata, size);
  auto* e = static_cast<Evaluation*>(udata);
  std::size_t old = ScriptArena::SizeOf(ptr);
  if (size > old && (RefuseForDeadline(e) || !Fits(e, size - old))) return nullptr;
  return e->arena.Reallocate(ptr, size);
}

// Only reached for errors outside every protected call, which DoScript never makes.
void HeapFatal(void*, const char* msg) {
  std::fprintf(stderr, "script interpreter fatal error: %s\n", msg ? msg : "");
  std::abort();
}

// ---- The library sources, compiled once per process.

struct Compiled {
  std::string moment;
  std::string lodash;
  std::string util;
  std::string error;  // non-empty when a source did not compile
};

std::string CompileToBytecode(duk_context* c, std::string_view source, const char* name,
                              std::string& error) {
  duk_push_string(c, name);
  if (duk_pcompile_lstring_filename(c, 0, source.data(), source.size()) != 0) {
    if (error.empty()) error = fmt::format("{}: {}", name, duk_safe_to_string(c, -1));
    duk_pop(c);
    return {};
  }
  duk_dump_function(c);
  duk_size_t size = 0;
  void* data = duk_get_buffer_data(c, -1, &size);
  std::string code(static_cast<const char*>(data), size);
  duk_pop(c);
  return code;
}

const Compiled& Libraries() {
  static const Compiled compiled = [] {
    Compiled out;
    duk_context* c = duk_create_heap(nullptr, nullptr, nullptr, nullptr, HeapFatal);
    if (!c) {
      out.error = "cannot create a heap to compile the libraries";
      return out;
    }
    out.moment = CompileToBytecode(c, js::MomentSource(), "moment.js", out.error);
    out.lodash = CompileToBytecode(c, js::LodashSource(), "lodash.js", out.error);
    out.util = CompileToBytecode(c, js::UtilSource(), "util.js", out.error);
    duk_destroy_heap(c);
    return out;
  }();
  return compiled;
}

// Pushes the function compiled into `code`; the bytes stay where they are.
void PushCompiled(duk_context* c, const std::string& code) {
  const Compiled& libs = Libraries();
  if (!libs.error.empty()) (void)duk_error(c, DUK_ERR_ERROR, "%s", libs.error.c_str());
  duk_push_external_buffer(c);
  duk_config_buffer(c, -1, const_cast<char*>(code.data()), code.size());
  duk_load_function(c);
}

// ---- Lazy library globals.
//
// `moment` and `_` start as accessor properties of the global object. The first read loads the
// library, whose own assignment to the global goes through the setter and replaces the accessor
// by an ordinary data property; a script's assignment before any read does the same without
// loading anything. A read during the library's own set-up (lodash reads `_` to remember a
// previous value) gives undefined, as it would before the library ran.

struct LazyLibrary {
  const char* global;
  std::string Compiled::*code;
  const char* state_key;     // global stash: 1 while loading, 2 once loaded
  const char* assigned_key;  // global stash: true once the global became a data property
};

const LazyLibrary kLazyLibraries[] = {
    {"moment", &Compiled::moment, "lib_moment_state", "lib_moment_assigned"},
    {"_", &Compiled::lodash, "lib_lodash_state", "lib_lodash_assigned"},
};
constexpr int kLoading = 1;
constexpr int kLoaded = 2;

int StashInt(duk_context* c, const char* key) {
  duk_push_global_stash(c);
  duk_get_prop_string(c, -1, key);
  int v = duk_is_number(c, -1) ? duk_get_int(c, -1) : (duk_to_boolean(c, -1) ? 1 : 0);
  duk_pop_2(c);
  return v;
}

void SetStashInt(duk_context* c, const char* key, int value) {
  duk_push_global_stash(c);
  duk_push_int(c, value);
  duk_put_prop_string(c, -2, key);
  duk_pop(c);
}

// Makes the global `name` an ordinary data property holding the value at `value_idx`.
void DefineGlobalData(duk_context* c, const char* name, duk_idx_t value_idx) {
  value_idx = duk_normalize_index(c, value_idx);
  duk_push_global_object(c);
  duk_push_string(c, name);
  duk_dup(c, value_idx);
  duk_def_prop(c, -3,
               DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                   DUK_DEFPROP_SET_CONFIGURABLE);
  duk_pop(c);
}

duk_ret_t LazyLibraryGet(duk_context* c) {
  const LazyLibrary& lib = kLazyLibraries[duk_get_current_magic(c)];
  int state = StashInt(c, lib.state_key);
  if (state == kLoading) return 0;
  if (state != kLoaded) {
    SetStashInt(c, lib.state_key, kLoading);
    PushCompiled(c, Libraries().*lib.code);
    duk_call(c, 0);
    duk_pop(c);
    SetStashInt(c, lib.state_key, kLoaded);
    if (!StashInt(c, lib.assigned_key)) {
      duk_push_undefined(c);
      DefineGlobalData(c, lib.global, -1);
      duk_pop(c);
      SetStashInt(c, lib.assigned_key, 1);
    }
  }
  duk_get_global_string(c, lib.global);
  return 1;
}

duk_ret_t LazyLibrarySet(duk_context* c) {
  const LazyLibrary& lib = kLazyLibraries[duk_get_current_magic(c)];
  DefineGlobalData(c, lib.global, 0);
  SetStashInt(c, lib.assigned_key, 1);
  return 0;
}

void InstallLazyLibraries(duk_context* c) {
  duk_push_global_object(c);
  for (int i = 0; i < static_cast<int>(std::size(kLazyLibraries)); ++i) {
    duk_push_string(c, kLazyLibraries[i].global);
    duk_push_c_function(c, LazyLibraryGet, 0);
    duk_set_magic(c, -1, i);
    duk_push_c_function(c, LazyLibrarySet, 1);
    duk_set_magic(c, -1, i);
    duk_def_prop(c, -4,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_ENUMERABLE |
                     DUK_DEFPROP_SET_CONFIGURABLE);
  }
  duk_pop(c);
}

// ---- util and console.

// Pushes the "util" module, loading it on first use.
void PushUtil(duk_context* c) {
  duk_push_global_stash(c);
  if (duk_get_prop_string(c, -1, "util")) {
    duk_remove(c, -2);
    return;
  }
  duk_pop(c);
  PushCompiled(c, Libraries().util);
  duk_call(c, 0);
  duk_dup(c, -1);
  duk_put_prop_string(c, -3, "util");
  duk_remove(c, -2);
}

// console.log, console.error and console.warn: util.format of the arguments, one plain line.
duk_ret_t ConsoleWrite(duk_context* c) {
  duk_idx_t n = duk_get_top(c);
  PushUtil(c);
  duk_get_prop_string(c, -1, "format");
  duk_remove(c, -2);
  duk_insert(c, 0);
  duk_call(c, n);
  duk_size_t len = 0;
  const char* text = duk_to_lstring(c, -1, &len);
  log::Plain(std::string_view(text, len));
  return 0;
}

// ---- require.

std::optional<std::string> RegularFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  fs::path canonical = fs::weakly_canonical(p, ec);
  return (ec ? p : canonical).string();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The "main" of a package.json in `dir`, if it names one.
std::optional<std::string> PackageMain(const fs::path& dir) {
  std::optional<std::string> text = ReadFile((dir / "package.json").string());
  if (!text) return std::nullopt;
  Result<json::Value> pkg = json::Decode(*text);
  if (!pkg.ok() || !pkg->is_object()) return std::nullopt;
  auto it = pkg->find("main");
  if (it == pkg->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Node's LOAD_AS_FILE and LOAD_AS_DIRECTORY.
std::optional<std::string> LoadAsFileOrDirectory(const fs::path& p) {
  for (const char* ext : {"", ".js", ".json"}) {
    if (auto f = RegularFile(fs::path(p.string() + ext))) return f;
  }
  if (std::optional<std::string> main = PackageMain(p)) {
    fs::path m = p / *main;
    for (const char* ext : {"", ".js", ".json"}) {
      if (auto f = RegularFile(fs::path(m.string() + ext))) return f;
    }
    if (auto f = RegularFile(m / "index.js")) return f;
  }
  for (const char* index : {"index.js", "index.json"}) {
    if (auto f = RegularFile(p / index)) return f;
  }
  return std::nullopt;
}

// The file `id` names when required from a module in `base`: a path ("/", "./", "../") taken
// from `base`, or a package name looked for in the node_modules directories from `base` upwards.
std::optional<std::string> ResolveModule(const std::string& base, const std::string& id) {
  if (id.empty()) return std::nullopt;
  bool is_path =
      id[0] == '/' || id == "." || id == ".." || id.starts_with("./") || id.starts_with("../");
  if (is_path) return LoadAsFileOrDirectory(id[0] == '/' ? fs::path(id) : fs::path(base) / id);
  for (fs::path dir = base;; dir = dir.parent_path()) {
    if (dir.filename() != "node_modules") {
      if (auto f = LoadAsFileOrDirectory(dir / "node_modules" / id)) return f;
    }
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return std::nullopt;
}

constexpr const char* kRequireDir = DUK_HIDDEN_SYMBOL("dir");

duk_ret_t Require(duk_context* c);

// Pushes a require function resolving relative paths against `dir` (the process's working
// directory when null).
void PushRequire(duk_context* c, const char* dir) {
  duk_push_c_function(c, Require, 1);
  if (dir) {
    duk_push_string(c, dir);
    duk_put_prop_string(c, -2, kRequireDir);
  }
}

std::string WorkingDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

duk_ret_t DecodeJSONTop(duk_context* c, void*) {
  duk_json_decode(c, -1);
  return 1;
}

duk_ret_t Require(duk_context* c) {
  std::string id = duk_require_string(c, 0);
  if (id == "util") {
    PushUtil(c);
    return 1;
  }
  if (id == "console") {
    duk_push_global_stash(c);
    duk_get_prop_string(c, -1, "console");
    return 1;
  }
  duk_push_current_function(c);
  std::string base =
      duk_get_prop_string(c, -1, kRequireDir) ? duk_get_string(c, -1) : WorkingDirectory();
  duk_pop_2(c);
  std::optional<std::string> file = ResolveModule(base, id);
  if (!file) return duk_error(c, DUK_ERR_ERROR, "Cannot find module '%s'", id.c_str());

  duk_push_global_stash(c);
  duk_get_prop_string(c, -1, "modules");
  duk_idx_t modules = duk_get_top_index(c);
  if (duk_get_prop_string(c, modules, file->c_str())) {
    duk_get_prop_string(c, -1, "exports");
    return 1;
  }
  duk_pop(c);

  std::optional<std::string> source = ReadFile(*file);
  if (!source) return duk_error(c, DUK_ERR_ERROR, "Cannot read module '%s'", file->c_str());
  std::string dir = fs::path(*file).parent_path().string();

  duk_push_object(c);
  duk_idx_t module = duk_get_top_index(c);
  duk_push_object(c);
  duk_put_prop_string(c, module, "exports");
  duk_push_string(c, file->c_str());
  duk_put_prop_string(c, module, "id");
  duk_push_string(c, file->c_str());
  duk_put_prop_string(c, module, "filename");
  duk_push_false(c);
  duk_put_prop_string(c, module, "loaded");
  // Cached before it runs, so that a module cycle sees the exports made so far (as node does).
  duk_dup(c, module);
  duk_put_prop_string(c, modules, file->c_str());

  auto forget_and_rethrow = [&]() {
    duk_del_prop_string(c, modules, file->c_str());
    (void)duk_throw(c);
  };
  if (file->ends_with(".json")) {
    duk_push_lstring(c, source->data(), source->size());
    if (duk_safe_call(c, DecodeJSONTop, nullptr, 1, 1) != DUK_EXEC_SUCCESS) forget_and_rethrow();
    duk_put_prop_string(c, module, "exports");
  } else {
    std::string wrapped = "function (exports, require, module, __filename, __dirname) {";
    wrapped += *source;
    wrapped += "\n}";
    duk_push_string(c, file->c_str());
    if (duk_pcompile_lstring_filename(c, DUK_COMPILE_FUNCTION, wrapped.data(), wrapped.size())) {
      forget_and_rethrow();
    }
    duk_get_prop_string(c, module, "exports");  // this
    duk_get_prop_string(c, module, "exports");
    PushRequire(c, dir.c_str());
    duk_dup(c, module);
    duk_push_string(c, file->c_str());
    duk_push_string(c, dir.c_str());
    if (duk_pcall_method(c, 5) != DUK_EXEC_SUCCESS) forget_and_rethrow();
    duk_pop(c);
  }
  duk_push_true(c);
  duk_put_prop_string(c, module, "loaded");
  duk_get_prop_string(c, module, "exports");
  return 1;
}

void InstallEnvironment(duk_context* c, bool lazy_libraries) {
  duk_push_global_stash(c);
  duk_push_object(c);
  duk_put_prop_string(c, -2, "modules");
  // The original Date constructor, to recognise dates in results even when a script replaced it.
  duk_get_global_string(c, "Date");
  duk_put_prop_string(c, -2, "Date");
  duk_push_object(c);
  for (const char* name : {"log", "error", "warn"}) {
    duk_push_c_function(c, ConsoleWrite, DUK_VARARGS);
    duk_put_prop_string(c, -2, name);
  }
  duk_dup(c, -1);
  duk_put_prop_string(c, -3, "console");
  duk_put_global_string(c, "console");
  duk_pop(c);
  PushRequire(c, nullptr);
  duk_put_global_string(c, "require");
  if (lazy_libraries) InstallLazyLibraries(c);
}

// ---- Results.

// Go's RFC 3339 form of a time with nanoseconds: local offset ("Z" at offset 0), the fraction
// without trailing zeros.
std::string FormatDate(double ms) {
  double secs = std::floor(ms / 1000.0);
  auto millis = static_cast<int>(ms - secs * 1000.0);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (millis != 0) {
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 60, offset % 60);
}

constexpr std::size_t kMaxResultDepth = 1000;

// The typed form of the value at `idx`. Throws (as a script error) on a cycle or too deep a
// nesting; getters of the result run and may throw.
void Export(duk_context* c, duk_idx_t idx, json::Value& out, std::vector<const void*>& path) {
  idx = duk_require_normalize_index(c, idx);
  duk_require_stack(c, 8);
  switch (duk_get_type(c, idx)) {
    case DUK_TYPE_BOOLEAN:
      out = static_cast<bool>(duk_get_boolean(c, idx));
      return;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(c, idx);
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        out = static_cast<int64_t>(d);
      } else {
        out = d;
      }
      return;
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(c, idx, &len);
      out = std::string(s, len);
      return;
    }
    case DUK_TYPE_OBJECT:
      break;
    default:  // undefined, null, buffers, pointers, light functions
      out = nullptr;
      return;
  }
  if (duk_is_function(c, idx)) {
    out = nullptr;
    return;
  }
  const void* self = duk_get_heapptr(c, idx);
  if (std::find(path.begin(), path.end(), self) != path.end()) {
    (void)duk_type_error(c, "result holds a circular reference");
  }
  if (path.size() >= kMaxResultDepth) (void)duk_range_error(c, "result nested too deeply");
  duk_push_global_stash(c);
  duk_get_prop_string(c, -1, "Date");
  bool is_date = duk_instanceof(c, idx, -1);
  duk_pop_2(c);
  if (is_date) {
    duk_push_string(c, "getTime");
    duk_call_prop(c, idx, 0);
    double ms = duk_get_number(c, -1);
    duk_pop(c);
    out = std::isfinite(ms) ? json::Value(FormatDate(ms)) : json::Value(nullptr);
    return;
  }
  path.push_back(self);
  if (duk_is_array(c, idx)) {
    out = json::Value::array();
    duk_size_t n = duk_get_length(c, idx);
    for (duk_size_t i = 0; i < n; ++i) {
      duk_get_prop_index(c, idx, static_cast<duk_uarridx_t>(i));
      out.push_back(nullptr);
      Export(c, -1, out.back(), path);
      duk_pop(c);
    }
  } else {
    out = json::Value::object();
    duk_enum(c, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(c, -1, 1)) {
      duk_size_t len = 0;
      const char* key = duk_to_lstring(c, -2, &len);
      Export(c, -1, out[std::string(key, len)], path);
      duk_pop_2(c);
    }
    duk_pop(c);
  }
  path.pop_back();
}

// ---- One evaluation.

struct Run {
  enum Stage { kProgram, kHandler, kCall };
  std::string_view program;
  std::string_view args_json;  // a JSON array
  bool lazy_libraries = true;
  Stage stage = kProgram;
  bool no_handler = false;
  ScriptValue value;
};

duk_ret_t RunSteps(duk_context* c, void* udata) {
  Run& run = *static_cast<Run*>(udata);
  run.stage = Run::kProgram;
  InstallEnvironment(c, run.lazy_libraries);
  duk_push_string(c, "script");
  duk_compile_lstring_filename(c, 0, run.program.data(), run.program.size());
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
  Export(c, -1, run.value.typed, path);
  duk_size_t len = 0;
  duk_dup(c, -1);
  const char* text = duk_to_lstring(c, -1, &len);
  run.value.text.assign(text, len);
  return 0;
}

void WriteScriptLines(const json::Value& args, const std::string& script) {
  std::string lines = "脚本处理的值 " + json::Dump(args) + "\n脚本 " + script + "\n";
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<ScriptValue> DoScript(const Context& ctx, const std::string& script, const json::Value& args,
                             const ScriptOptions& options) {
  WriteScriptLines(args, script);
  Result<std::string> args_json = json::Encode(args.is_array() ? args : json::Value::array());
  if (!args_json.ok()) return Errorf("脚本函数执行错误,{}", args_json.error().message());

  std::string program;
  Run run;
  if (options.parse_libraries) {
    // A line break after each source: the minified Moment.js ends in a line comment.
    program.reserve(js::MomentSource().size() + js::LodashSource().size() + script.size() + 8);
    program.append(js::MomentSource()).append("\n;");
    program.append(js::LodashSource()).append("\n;");
    program.append(script).append("\n;");
    run.program = program;
    run.lazy_libraries = false;
  } else {
    run.program = script;
  }
  run.args_json = *args_json;

  Evaluation eval;
  eval.hooks.timed_out = TimedOut;
  eval.ctx = &ctx;
  eval.limit = options.heap_limit;
  eval.reserve = options.heap_limit / 4;
  duk_context* c = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &eval, HeapFatal);
  if (!c) return Errorf("脚本执行错误,cannot create an interpreter");
  duk_int_t rc = duk_safe_call(c, RunSteps, &run, 0, 1);
  std::string reason;
  if (rc != DUK_EXEC_SUCCESS) {
    if (eval.memory_exceeded) {
      reason = fmt::format("内存超过上限{}MB", options.heap_limit >> 20);
    } else if (eval.timed_out) {
      std::string why = ctx.Err();
      reason = "执行超时," + (why.empty() ? std::string("context done") : why);
    } else {
      reason = duk_safe_to_string(c, -1);
    }
  }
  // No duk_destroy_heap: nothing in the heap owns memory outside it and no finalizer of a script
  // is run after its evaluation, so the arena is released in one piece when `eval` ends.
  c = nullptr;

  if (rc != DUK_EXEC_SUCCESS) {
    if (run.stage == Run::kProgram) return Errorf("脚本执行错误,{}", reason);
    if (run.stage == Run::kHandler) return Errorf("脚本函数获取错误");
    return Errorf("脚本函数执行错误,{}", reason);
  }
  if (run.no_handler) return Errorf("脚本函数获取错误");
  return std::move(run.value);
}

}  // namespace platform::templates
