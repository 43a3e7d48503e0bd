#include "platform/script/heap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace platform::script {
namespace {

// How long the instruction check gets to stop a script before allocations fail.
constexpr auto kAllocationGrace = std::chrono::milliseconds(200);

int TimedOut(void* udata) {
  auto* e = static_cast<HeapState*>(udata);
  if (!e->ctx) return 0;
  // Once true it stays true, so that the error keeps being rethrown until the script has unwound
  // even when the script catches it.
  if (!e->timed_out && e->ctx->Done()) {
    e->timed_out = true;
    e->timed_out_at = std::chrono::steady_clock::now();
  }
  return (e->timed_out || e->memory_exceeded) ? 1 : 0;
}

bool RefuseForDeadline(HeapState* e) {
  if (e->refuse_all) return true;
  if ((++e->allocations & 63) != 0) return false;
  if (TimedOut(e) && e->timed_out &&
      std::chrono::steady_clock::now() - e->timed_out_at > kAllocationGrace) {
    e->refuse_all = true;
  }
  return e->refuse_all;
}

// Whether `grow` more bytes may be allocated (see HeapState).
bool Fits(HeapState* e, std::size_t grow) {
  // What the arena holds may exceed what is in use (freed memory is not always reusable for the
  // next request): it is bounded too, so that no pattern of allocations escapes the limit.
  if (e->arena.Footprint() > 2 * (e->limit + e->reserve)) e->memory_exceeded = true;
  const std::size_t used = e->arena.Live();
  if (used > e->collect_at && e->heap) {
    velmora_duk_collect_after(e->heap, 0);
    e->collect_at = SIZE_MAX;
  }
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

// The arena's range is sized for the limit (HeapRange::ArenaBytesFor); running out of it counts as
// passing the limit.
void* Granted(HeapState* e, void* p, std::size_t size) {
  if (!p && size > 0) e->memory_exceeded = true;
  return p;
}

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* e = static_cast<HeapState*>(udata);
  if (RefuseForDeadline(e) || !Fits(e, size)) return nullptr;
  return Granted(e, e->arena.Allocate(size), size);
}

void HeapFree(void* udata, void* ptr) { static_cast<HeapState*>(udata)->arena.Free(ptr); }

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return HeapAlloc(udata, size);
  auto* e = static_cast<HeapState*>(udata);
  std::size_t old = ScriptArena::SizeOf(ptr);
  if (size > old && (RefuseForDeadline(e) || !Fits(e, size - old))) return nullptr;
  return Granted(e, e->arena.Reallocate(ptr, size), size);
}

}  // namespace

HeapState::HeapState(char* arena_begin, std::size_t arena_size) : arena(arena_begin, arena_size) {
  hooks.timed_out = TimedOut;
}

void HeapState::Begin(const Context& context, std::size_t heap_limit) {
  ctx = &context;
  limit = heap_limit;
  reserve = heap_limit / 4;
  memory_exceeded = false;
  refused_last = false;
  timed_out = false;
  refuse_all = false;
  allocations = 0;
  collect_at = arena.Live() + std::max(heap_limit / 8, std::size_t{1} << 20);
}

std::unique_ptr<HeapRange> HeapRange::Reserve(std::size_t size) {
  if (size > SIZE_MAX / 2) return nullptr;
  size = (size + kStateBytes - 1) / kStateBytes * kStateBytes;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* base = static_cast<char*>(p);
  static_assert(sizeof(HeapState) <= kStateBytes);
  new (base) HeapState(base + kStateBytes, size - kStateBytes);
  return std::unique_ptr<HeapRange>(new HeapRange(base, size));
}

HeapRange::~HeapRange() {
  ScriptArena::Unpoison(base_, base_ + size_);
  munmap(base_, size_);
}

std::size_t HeapRange::ArenaBytesFor(std::size_t heap_limit) {
  // Twice the limit and its reserve (the footprint bound of Fits), one more allocation of at most
  // that much, and room for rounding.
  if (heap_limit > SIZE_MAX / 8) return SIZE_MAX;
  return 3 * (heap_limit + heap_limit / 4) + (std::size_t{16} << 20);
}

duk_context* NewHeap(HeapState& state) {
  duk_context* c = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &state, HeapFatal);
  state.heap = c;
  return c;
}

void HeapFatal(void*, const char* msg) {
  std::fprintf(stderr, "script interpreter fatal error: %s\n", msg ? msg : "");
  std::abort();
}

}  // namespace platform::script
