#include "platform/template/script_heap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform::templates::script {
namespace {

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

}  // namespace

Evaluation::Evaluation(const Context& context, std::size_t heap_limit)
    : ctx(&context), limit(heap_limit), reserve(heap_limit / 4) {
  hooks.timed_out = TimedOut;
}

duk_context* NewHeap(Evaluation& eval) {
  return duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &eval, HeapFatal);
}

void HeapFatal(void*, const char* msg) {
  std::fprintf(stderr, "script interpreter fatal error: %s\n", msg ? msg : "");
  std::abort();
}

}  // namespace platform::templates::script
