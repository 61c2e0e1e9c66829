/* Preloaded into a process (LD_PRELOAD) to end it with SIGKILL at one chosen
 * change it makes to the file system: the n-th call, counted from
 * qel_kill_arm(n), of write (to a regular file), pwrite, rename, renameat,
 * renameat2, unlink, unlinkat, remove, fsync, fdatasync, mkdir, mkdirat,
 * rmdir, symlink, symlinkat, link or linkat. The call is not made. Python
 * arms it through ctypes; qel_kill_count() tells how many calls were counted
 * since, so a caller knows when a call ran to its end without reaching n. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long armed_at;
static long counted;

void qel_kill_arm(long n) {
  __atomic_store_n(&counted, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&armed_at, n, __ATOMIC_SEQ_CST);
}

long qel_kill_count(void) { return __atomic_load_n(&counted, __ATOMIC_SEQ_CST); }

static void count(void) {
  long at = __atomic_load_n(&armed_at, __ATOMIC_SEQ_CST);
  if (at <= 0) return;
  long n = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  if (n == at) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (regular(fd)) count();
  return NEXT(write)(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  count();
  return NEXT(pwrite)(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  count();
  return NEXT(pwrite64)(fd, buf, n, off);
}
ssize_t writev(int fd, const struct iovec* iov, int n) {
  if (regular(fd)) count();
  return NEXT(writev)(fd, iov, n);
}
int rename(const char* a, const char* b) {
  count();
  return NEXT(rename)(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
  count();
  return NEXT(renameat)(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  count();
  return NEXT(renameat2)(da, a, db, b, flags);
}
int unlink(const char* p) {
  count();
  return NEXT(unlink)(p);
}
int unlinkat(int d, const char* p, int flags) {
  count();
  return NEXT(unlinkat)(d, p, flags);
}
int remove(const char* p) {
  count();
  return NEXT(remove)(p);
}
int fsync(int fd) {
  count();
  return NEXT(fsync)(fd);
}
int fdatasync(int fd) {
  count();
  return NEXT(fdatasync)(fd);
}
int mkdir(const char* p, mode_t m) {
  count();
  return NEXT(mkdir)(p, m);
}
int mkdirat(int d, const char* p, mode_t m) {
  count();
  return NEXT(mkdirat)(d, p, m);
}
int rmdir(const char* p) {
  count();
  return NEXT(rmdir)(p);
}
int symlink(const char* a, const char* b) {
  count();
  return NEXT(symlink)(a, b);
}
int symlinkat(const char* a, int d, const char* b) {
  count();
  return NEXT(symlinkat)(a, d, b);
}
int link(const char* a, const char* b) {
  count();
  return NEXT(link)(a, b);
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
  count();
  return NEXT(linkat)(da, a, db, b, flags);
}
