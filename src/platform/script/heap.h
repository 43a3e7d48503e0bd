#pragma once
// The heap of one script interpreter: an address range of its own holding the heap's state record
// and its arena, the accounting allocator with the heap cap, and the deadline check that stop a
// script.

#include <duktape.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/base/context.h"
#include "platform/script/arena.h"
#include "platform/script/duk_hooks.h"

namespace platform::script {

// The state of a heap, kept at the start of the heap's range (the arena's memory follows it), so
// that the range holds everything of the heap and a copy of it is a complete heap. It is the
// interpreter's user data.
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
//
// Collection: the interpreter has no reference counts (duk_overrides.h), so garbage waits for the
// mark-and-sweep collector, which marks every object of the heap. An evaluation asks for its first
// collection only once it has allocated an eighth of its limit (at least 1 MB) more than it
// started with; most evaluations end long before and never write to the objects they did not use.
// After that first collection the interpreter's own interval applies.
struct HeapState {
  HeapState(char* arena_begin, std::size_t arena_size);
  HeapState(const HeapState&) = delete;
  HeapState& operator=(const HeapState&) = delete;

  // Starts an evaluation under `context` with a heap of at most `heap_limit` bytes in use.
  void Begin(const Context& context, std::size_t heap_limit);

  velmora_duk_hooks hooks;  // first: read by the interpreter's execution-time check
  duk_context* heap = nullptr;
  const Context* ctx = nullptr;
  std::size_t limit = 0;
  std::size_t reserve = 0;
  bool memory_exceeded = false;
  bool refused_last = false;  // the previous allocation was refused for the limit
  bool timed_out = false;
  bool refuse_all = false;
  std::chrono::steady_clock::time_point timed_out_at;
  unsigned allocations = 0;
  std::size_t collect_at = 0;  // live bytes at which the first collection is asked for
  ScriptArena arena;
};

// An address range for one heap: a HeapState at its start, the arena's memory after it. Address
// space is reserved, memory is used only where written.
class HeapRange {
 public:
  // Null when the address space cannot be reserved.
  static std::unique_ptr<HeapRange> Reserve(std::size_t size);
  ~HeapRange();
  HeapRange(const HeapRange&) = delete;
  HeapRange& operator=(const HeapRange&) = delete;

  char* base() const { return base_; }
  std::size_t size() const { return size_; }
  HeapState& state() const { return *reinterpret_cast<HeapState*>(base_); }

  // The bytes before the arena's memory, holding the HeapState.
  static constexpr std::size_t kStateBytes = 4096;
  // The range an evaluation with a heap limit of `heap_limit` bytes needs for its arena: the
  // arena's footprint is bounded by a multiple of the limit (see heap.cpp).
  static std::size_t ArenaBytesFor(std::size_t heap_limit);

 private:
  HeapRange(char* base, std::size_t size) : base_(base), size_(size) {}
  char* base_;
  std::size_t size_;
};

// A new interpreter on `state`'s heap. Null when it cannot be made. No duk_destroy_heap is ever
// needed: nothing in the heap owns memory outside its range, and no finalizer of a script runs
// after its evaluation, so the heap ends with its range (or with the next copy of its image).
duk_context* NewHeap(HeapState& state);

// The fatal-error handler of every heap: only reached for errors outside every protected call.
void HeapFatal(void* udata, const char* msg);

}  // namespace platform::script
