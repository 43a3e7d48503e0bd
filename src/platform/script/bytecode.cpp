/*
 * Puts compiled programs on an interpreter's stack, compiling a text only when the shared cache
 * has no bytecode for it. PushProgram looks the text up first; on a miss it compiles and hands the
 * function to Keep, which stores a dump that other heaps can load. One mutex guards the map and
 * the queue, which must hold the same texts.
 */
#include "platform/script/bytecode.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform::script {

struct Bytecode::State {
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> code;
  std::deque<std::string> order;  // oldest first: the first to go when the cache is full
};

Bytecode::Bytecode() : state_(std::make_unique<State>()) {}

Bytecode& Bytecode::Shared() {
  // Never destroyed: evaluations may still run while the process exits.
  static auto* shared = new Bytecode;
  return *shared;
}

std::shared_ptr<const std::string> Bytecode::Find(std::string_view text) const {
  if (text.size() > kMaxScript) return nullptr;
  std::lock_guard lock(state_->mu);
  auto it = state_->code.find(std::string(text));
  return it == state_->code.end() ? nullptr : it->second;
}

void Bytecode::Keep(duk_context* c, std::string_view text) {
  if (text.size() > kMaxScript) return;
  // The dump replaces the function it is given, so a copy is dumped.
  duk_dup_top(c);
  duk_dump_function(c);
  duk_size_t size = 0;
  const auto* data = static_cast<const char*>(duk_get_buffer_data(c, -1, &size));
  auto code = std::make_shared<const std::string>(data, size);
  duk_pop(c);
  std::lock_guard lock(state_->mu);
  auto [it, added] = state_->code.try_emplace(std::string(text), std::move(code));
  // Another thread may have kept the same text since Find missed; its entry stays, and the text is
  // not queued twice.
  if (!added) return;
  state_->order.push_back(it->first);
  if (state_->order.size() > kMaxScripts) {
    // Lookups do not reorder the queue: the 513th text evicts the first one kept. A reader still
    // holding that bytecode keeps it alive.
    state_->code.erase(state_->order.front());
    state_->order.pop_front();
  }
}

void PushProgram(duk_context* c, std::string_view text, const char* name) {
  Bytecode& cache = Bytecode::Shared();
  if (std::shared_ptr<const std::string> code = cache.Find(text)) {
    // duk_load_function copies what it needs: the bytes may go once it returns.
    duk_push_external_buffer(c);
    duk_config_buffer(c, -1, const_cast<char*>(code->data()), code->size());
    duk_load_function(c);
    return;
  }
  duk_push_string(c, name);
  duk_compile_lstring_filename(c, 0, text.data(), text.size());
  cache.Keep(c, text);
}

}  // namespace platform::script
