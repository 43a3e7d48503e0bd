#pragma once
// The heap of one script evaluation: an accounting allocator over a per-evaluation arena, the
// heap cap and the deadline check that stop a script.

#include <duk_hooks.h>
#include <duktape.h>

#include <chrono>
#include <cstddef>

#include "platform/base/context.h"
#include "platform/template/script_arena.h"

namespace platform::templates::script {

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
  Evaluation(const Context& context, std::size_t heap_limit);
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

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

// A new interpreter whose heap is `eval`'s. Null when it cannot be made. No duk_destroy_heap is
// needed: nothing in the heap owns memory outside the arena and no finalizer of a script runs
// after its evaluation, so the arena is released in one piece when `eval` ends.
duk_context* NewHeap(Evaluation& eval);

// The fatal-error handler of every heap: only reached for errors outside every protected call.
void HeapFatal(void* udata, const char* msg);

}  // namespace platform::templates::script
