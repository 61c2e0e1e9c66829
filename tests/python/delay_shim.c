/* Preloaded into a Python process (LD_PRELOAD) to hold back each write
 * (write, writev) whose bytes hold the text QEL_DELAY_WRITES_WITH by
 * QEL_DELAY_WRITES_MS milliseconds before making it. A browser command of
 * the kind named (its method's name is in what goes down the pipe) then
 * reaches the browser that much later: what the page queued before it has
 * run by then, whatever the machine's load. The browser's own processes
 * inherit the shim and are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

extern char* program_invocation_short_name;

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void hold_back(const void* buf, size_t len) {
  const char* with = getenv("QEL_DELAY_WRITES_WITH");
  const char* ms = getenv("QEL_DELAY_WRITES_MS");
  if (!with || !*with || !ms || strncmp(program_invocation_short_name, "python", 6) != 0) return;
  if (!memmem(buf, len, with, strlen(with))) return;
  long n = atol(ms);
  struct timespec t = {n / 1000, (n % 1000) * 1000000L};
  int saved = errno;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = saved;
}

ssize_t write(int fd, const void* buf, size_t len) {
  hold_back(buf, len);
  return NEXT(write)(fd, buf, len);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  for (int i = 0; i < count; ++i) hold_back(iov[i].iov_base, iov[i].iov_len);
  return NEXT(writev)(fd, iov, count);
}
