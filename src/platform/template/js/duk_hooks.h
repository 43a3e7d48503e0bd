#pragma once
/* Per-heap hooks of the Duktape build. A heap's user data must begin with this record. */

#if defined(__cplusplus)
extern "C" {
#endif

struct velmora_duk_hooks {
  /* Returns non-zero once the evaluation must stop, and keeps doing so until it has unwound. */
  int (*timed_out)(void* udata);
};

int velmora_duk_exec_timeout_check(void* udata);

#if defined(__cplusplus)
}
#endif
