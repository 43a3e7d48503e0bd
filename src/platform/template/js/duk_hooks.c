/*
 * Asks the heap's own callback whether to stop; without one, never.
 */
#include "duk_hooks.h"

int velmora_duk_exec_timeout_check(void* udata) {
  struct velmora_duk_hooks* hooks = (struct velmora_duk_hooks*)udata;
  if (hooks == 0 || hooks->timed_out == 0) return 0;
  return hooks->timed_out(udata);
}
