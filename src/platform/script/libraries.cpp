/*
 * Compiles the library sources to Duktape bytecode once, in a temporary heap, and keeps the bytes
 * for the life of the process. Interpreters load their own functions from those bytes instead of
 * parsing the sources again. A compile error is stored beside them and thrown when a function is
 * pushed.
 */
#include "platform/script/libraries.h"

#include <fmt/format.h>

#include <string_view>

#include "platform/script/heap.h"
#include "platform/script/sources.h"

namespace platform::script {
namespace {

std::string CompileToBytecode(duk_context* c, std::string_view source, const char* name,
                              std::string& error) {
  duk_push_string(c, name);
  if (duk_pcompile_lstring_filename(c, 0, source.data(), source.size()) != 0) {
    // Keeps the first failure; a later one does not replace it.
    if (error.empty()) error = fmt::format("{}: {}", name, duk_safe_to_string(c, -1));
    duk_pop(c);
    return {};
  }
  duk_dump_function(c);
  duk_size_t size = 0;
  void* data = duk_get_buffer_data(c, -1, &size);
  // Copied before the pop, because the Duktape heap owns the buffer.
  std::string code(static_cast<const char*>(data), size);
  duk_pop(c);
  return code;
}

}  // namespace

const Compiled& Libraries() {
  // Concurrent first callers wait here for a single compilation.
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
  // duk_error does not return, so empty bytecode is never loaded.
  if (!libs.error.empty()) (void)duk_error(c, DUK_ERR_ERROR, "%s", libs.error.c_str());
  duk_push_external_buffer(c);
  duk_config_buffer(c, -1, const_cast<char*>(code.data()), code.size());
  duk_load_function(c);
}

void LoadLibraries(duk_context* c) {
  for (const std::string* code : {&Libraries().moment, &Libraries().lodash}) {
    PushCompiled(c, *code);
    // Unprotected: a library's error unwinds to the caller's protected call.
    duk_call(c, 0);
    duk_pop(c);
  }
}

}  // namespace platform::script
