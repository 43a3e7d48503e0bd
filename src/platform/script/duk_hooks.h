#pragma once
/* Per-heap hooks of the Duktape build, and the operations on a heap that Duktape's public API does
 * not offer (defined in duk_glue.cpp, which compiles the interpreter). A heap's user data must
 * begin with the hooks record. */

#include <duktape.h>

#if defined(__cplusplus)
extern "C" {
#endif

struct velmora_duk_hooks {
  /* Returns non-zero once the evaluation must stop, and keeps doing so until it has unwound. */
  int (*timed_out)(void* udata);
};

int velmora_duk_exec_timeout_check(void* udata);

/* Seeds Math.random of the heap that `ctx` belongs to, as Duktape seeds a new heap from the time.
 */
void velmora_duk_seed_random(duk_context* ctx, duk_uint64_t seed);

/* Makes the heap's next voluntary garbage collection come after `allocations` more allocations
 * (0: at the next one). Duktape sets its own interval again after every collection. */
void velmora_duk_collect_after(duk_context* ctx, duk_int_t allocations);

#if defined(__cplusplus)
}
#endif
