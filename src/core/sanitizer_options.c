#define _GNU_SOURCE /* program_invocation_short_name */
/* Linked into every program of a sanitizer build (and only there): the
 * options and suppression lists hold whoever starts the program, including
 * tests that start our programs with a scrubbed environment. The variables
 * (ASAN_OPTIONS, TSAN_OPTIONS...) still override them. */
#define QV_VISIBLE __attribute__((visibility("default"), used))

/* A report of undefined behaviour fails the program as other reports do. */
QV_VISIBLE const char* __ubsan_default_options(void) {
  return "halt_on_error=1:print_stacktrace=1";
}

QV_VISIBLE const char* __lsan_default_options(void) {
  return "suppressions=" QV_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

QV_VISIBLE const char* __tsan_default_options(void) {
  return "suppressions=" QV_SANITIZER_DIR "/tsan.supp:print_suppressions=0:second_deadlock_stack=1";
}

#if defined(__SANITIZE_THREAD__)
#include <errno.h>
#include <string.h>

/* A race matched by a suppression is symbolized first, and the first
 * symbolization reads the program's debug information: close to a second
 * in which the reporting thread stands still. When that thread is a sound
 * server connection's, a recording loses that second. Reading it at the
 * start of the programs that record keeps the pause out of their threads;
 * the test programs, which only drive them, skip the cost. */
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out, unsigned long size);
__attribute__((constructor)) static void qv_read_symbols_at_start(void) {
  char text[256];
  if (strncmp(program_invocation_short_name, "quillovox", 9) != 0) return;
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%F %L", text, sizeof text);
}
#endif
