#include "platform/template/script_libraries.h"

#include <fmt/format.h>
#include <sources.h>

#include <iterator>
#include <string_view>

#include "platform/template/script_heap.h"

namespace platform::templates::script {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace platform::templates::script
