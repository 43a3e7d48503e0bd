#include "platform/script/modules.h"

#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "platform/script/libraries.h"
#include "platform/script/module_dir.h"

namespace platform::script {
namespace {

namespace fs = std::filesystem;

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

// console.log, console.error and console.warn: util.format of the arguments, one diagnostic line
// (nothing at all below the debug level, where the arguments are not even formatted).
duk_ret_t ConsoleWrite(duk_context* c) {
  if (!log::DiagnosticsEnabled()) return 0;
  duk_idx_t n = duk_get_top(c);
  PushUtil(c);
  duk_get_prop_string(c, -1, "format");
  duk_remove(c, -2);
  duk_insert(c, 0);
  duk_call(c, n);
  duk_size_t len = 0;
  const char* text = duk_to_lstring(c, -1, &len);
  log::Diagnostic(std::string_view(text, len));
  return 0;
}

// ---- require.

// A module's text. Bounded: the interpreter's heap could not hold more anyway.
constexpr std::size_t kMaxModuleBytes = std::size_t{16} << 20;

// The directory of the module a require function belongs to, from the module directory; a
// script's own require has none (the module directory itself).
constexpr const char* kRequireDir = DUK_HIDDEN_SYMBOL("dir");

duk_ret_t Require(duk_context* c);

// Pushes a require function resolving relative paths against `dir` (see kRequireDir).
void PushRequire(duk_context* c, const char* dir) {
  duk_push_c_function(c, Require, 1);
  if (dir) {
    duk_push_string(c, dir);
    duk_put_prop_string(c, -2, kRequireDir);
  }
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
  std::string from = duk_get_prop_string(c, -1, kRequireDir) ? duk_get_string(c, -1) : "";
  duk_pop_2(c);
  ModuleFile module_file = ResolveModule(from, id);
  if (module_file.kind() == ModuleFile::Kind::kOutside) {
    // The same words whatever lies outside: a flow's author learns nothing of it.
    return duk_error(c, DUK_ERR_ERROR, "Cannot load module '%s': outside the module directory",
                     id.c_str());
  }
  if (module_file.kind() != ModuleFile::Kind::kFound) {
    return duk_error(c, DUK_ERR_ERROR, "Cannot find module '%s'", id.c_str());
  }
  const std::string file = module_file.path();

  duk_push_global_stash(c);
  duk_get_prop_string(c, -1, "modules");
  duk_idx_t modules = duk_get_top_index(c);
  if (duk_get_prop_string(c, modules, file.c_str())) {
    duk_get_prop_string(c, -1, "exports");
    return 1;
  }
  duk_pop(c);

  Result<std::string> source = module_file.Read(kMaxModuleBytes);
  if (!source.ok()) return duk_error(c, DUK_ERR_ERROR, "Cannot read module '%s'", file.c_str());
  const std::string dir = fs::path(file).parent_path().string();
  const std::string relative_dir = module_file.relative_dir();

  duk_push_object(c);
  duk_idx_t module = duk_get_top_index(c);
  duk_push_object(c);
  duk_put_prop_string(c, module, "exports");
  duk_push_string(c, file.c_str());
  duk_put_prop_string(c, module, "id");
  duk_push_string(c, file.c_str());
  duk_put_prop_string(c, module, "filename");
  duk_push_false(c);
  duk_put_prop_string(c, module, "loaded");
  // Cached before it runs, so that a module cycle sees the exports made so far (as node does).
  duk_dup(c, module);
  duk_put_prop_string(c, modules, file.c_str());

  auto forget_and_rethrow = [&]() {
    duk_del_prop_string(c, modules, file.c_str());
    (void)duk_throw(c);
  };
  if (file.ends_with(".json")) {
    duk_push_lstring(c, source->data(), source->size());
    if (duk_safe_call(c, DecodeJSONTop, nullptr, 1, 1) != DUK_EXEC_SUCCESS) forget_and_rethrow();
    duk_put_prop_string(c, module, "exports");
  } else {
    std::string wrapped = "function (exports, require, module, __filename, __dirname) {";
    wrapped += *source;
    wrapped += "\n}";
    duk_push_string(c, file.c_str());
    if (duk_pcompile_lstring_filename(c, DUK_COMPILE_FUNCTION, wrapped.data(), wrapped.size())) {
      forget_and_rethrow();
    }
    duk_get_prop_string(c, module, "exports");  // this
    duk_get_prop_string(c, module, "exports");
    PushRequire(c, relative_dir.c_str());
    duk_dup(c, module);
    duk_push_string(c, file.c_str());
    duk_push_string(c, dir.c_str());
    if (duk_pcall_method(c, 5) != DUK_EXEC_SUCCESS) forget_and_rethrow();
    duk_pop(c);
  }
  duk_push_true(c);
  duk_put_prop_string(c, module, "loaded");
  duk_get_prop_string(c, module, "exports");
  return 1;
}

}  // namespace

void InstallEnvironment(duk_context* c) {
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
}

void LoadUtil(duk_context* c) {
  PushUtil(c);
  duk_pop(c);
}

}  // namespace platform::script
