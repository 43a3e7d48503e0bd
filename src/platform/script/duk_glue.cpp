// The interpreter: Duktape's amalgamated source (configured with duk_overrides.h, see
// CMakeLists.txt) compiled in this unit, followed by the operations of duk_hooks.h that need its
// internal structures.

// NOLINTBEGIN
#include "duktape.c"
// NOLINTEND

#include "duk_hooks.h"

extern "C" void velmora_duk_seed_random(duk_context* ctx, duk_uint64_t seed) {
#if !defined(DUK_USE_GET_RANDOM_DOUBLE)
  duk_hthread* thr = reinterpret_cast<duk_hthread*>(ctx);
#if defined(DUK_USE_PREFER_SIZE) || !defined(DUK_USE_64BIT_OPS)
  thr->heap->rnd_state = static_cast<duk_uint32_t>(seed ^ (seed >> 32));
#else
  thr->heap->rnd_state[0] = seed;
  thr->heap->rnd_state[1] = 0;
#endif
  duk_util_tinyrandom_prepare_seed(thr);
#else
  (void)ctx;
  (void)seed;
#endif
}

extern "C" void velmora_duk_collect_after(duk_context* ctx, duk_int_t allocations) {
#if defined(DUK_USE_VOLUNTARY_GC)
  reinterpret_cast<duk_hthread*>(ctx)->heap->ms_trigger_counter = allocations;
#else
  (void)ctx;
  (void)allocations;
#endif
}

extern "C" int velmora_duk_exec_timeout_check(void* udata) {
  auto* hooks = static_cast<velmora_duk_hooks*>(udata);
  if (hooks == nullptr || hooks->timed_out == nullptr) return 0;
  return hooks->timed_out(udata);
}
