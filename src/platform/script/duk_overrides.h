/* velmora: every evaluation must be stoppable when its job's deadline passes. The interrupt
 * counter makes the executor call the check below every so many bytecode instructions; a true
 * answer throws a RangeError that keeps being rethrown until the evaluation has unwound. The
 * check is defined in duk_glue.cpp and reads the hooks at the start of the heap's user data. */
#define DUK_USE_INTERRUPT_COUNTER
#undef DUK_USE_EXEC_TIMEOUT_CHECK
#if defined(__cplusplus)
extern "C" {
#endif
int velmora_duk_exec_timeout_check(void* udata);
#if defined(__cplusplus)
}
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) velmora_duk_exec_timeout_check((udata))
/* velmora: Duktape is compiled as C++ and throws C++ exceptions for script errors, so that the
 * native functions we give scripts (require, console) may hold C++ objects with destructors
 * across calls into the interpreter. */
#define DUK_USE_CPP_EXCEPTIONS
/* velmora: an evaluation starts from a copy of a prepared heap and pays for every page of it that
 * it writes. Reference counts would write to every object a script merely reads (the global
 * object, prototypes, library functions, interned strings); without them garbage is left to the
 * mark-and-sweep collector, which a short evaluation never runs (see heap.cpp). */
#undef DUK_USE_REFERENCE_COUNTING
#undef DUK_USE_DOUBLE_LINKED_HEAP
