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
