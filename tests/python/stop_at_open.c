/* Preloaded into a child by tests: stops the process (SIGSTOP) just before
   its STOP_AT_OPEN_NTH-th open of a path ending in STOP_AT_OPEN_SUFFIX, counted
   from the moment the file STOP_AT_OPEN_ARM exists, so that a test can change
   files between two reads of one call and then let it go on (SIGCONT). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int seen;

static void maybe_stop(const char* path) {
  const char* suffix = getenv("STOP_AT_OPEN_SUFFIX");
  const char* arm = getenv("STOP_AT_OPEN_ARM");
  const char* nth = getenv("STOP_AT_OPEN_NTH");
  if (!suffix || !arm || !nth || !path) return;
  size_t a = strlen(path), b = strlen(suffix);
  if (a < b || strcmp(path + a - b, suffix) != 0 || access(arm, F_OK) != 0) return;
  if (atomic_fetch_add(&seen, 1) + 1 == atoi(nth)) kill(getpid(), SIGSTOP);
}

#define OPEN_LIKE(name, ...)                                            \
  int name(__VA_ARGS__, int flags, ...) {                              \
    mode_t mode = 0;                                                   \
    if (flags & (O_CREAT | O_TMPFILE)) {                               \
      va_list v;                                                       \
      va_start(v, flags);                                              \
      mode = va_arg(v, int);                                           \
      va_end(v);                                                       \
    }                                                                  \
    maybe_stop(path);                                                  \
    static int (*real)(ARGS, int, ...);                                \
    if (!real) real = dlsym(RTLD_NEXT, #name);                         \
    return real(CALL, flags, mode);                                    \
  }

#define ARGS const char*
#define CALL path
OPEN_LIKE(open, const char* path)
OPEN_LIKE(open64, const char* path)
#undef ARGS
#undef CALL
#define ARGS int, const char*
#define CALL dir, path
OPEN_LIKE(openat, int dir, const char* path)
OPEN_LIKE(openat64, int dir, const char* path)
