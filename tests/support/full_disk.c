/* Preloaded into a program under test: a disk that fills up. Writes to
 * regular files may add PQ_DISK_FREE bytes in all; the write that crosses
 * the limit is cut short where it does, and every later one (and every new
 * directory) fails with ENOSPC, as a full file system answers. Without
 * PQ_DISK_FREE nothing is limited. With PQ_DISK_LOG, every write to a
 * regular file appends "<bytes> <path>" to that file, so that a test can
 * find where each file's writes begin and end. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long long remaining = -2; /* -2: unlimited */
static char logPath[PATH_MAX];

/* Read once by the program named PQ_DISK_PROGRAM (any program when it is
 * unset), then taken out of its environment: its children (a shell, Quill)
 * write to a disk of their own. A program in between, such as setsid,
 * passes everything on untouched. */
__attribute__((constructor)) static void start(void) {
  const char* only = getenv("PQ_DISK_PROGRAM");
  if (only != NULL && *only != '\0' && strcmp(only, program_invocation_short_name) != 0) return;
  const char* v = getenv("PQ_DISK_FREE");
  if (v != NULL && *v != '\0') remaining = atoll(v);
  const char* log = getenv("PQ_DISK_LOG");
  if (log != NULL) snprintf(logPath, sizeof logPath, "%s", log);
  unsetenv("PQ_DISK_FREE");
  unsetenv("PQ_DISK_LOG");
  unsetenv("PQ_DISK_PROGRAM");
  unsetenv("LD_PRELOAD");
}

static long long budget(void) { return remaining; }

static ssize_t realWrite(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  return real(fd, buf, n);
}

static int regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static void logWrite(int fd, size_t n) {
  if (logPath[0] == '\0') return;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, path, sizeof path - 1);
  if (len < 0) len = 0;
  path[len] = '\0';
  int out = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return;
  char line[PATH_MAX + 32];
  int k = snprintf(line, sizeof line, "%zu %s\n", n, path);
  if (k > 0) (void)!realWrite(out, line, (size_t)k < sizeof line ? (size_t)k : sizeof line - 1);
  close(out);
}

/* How many of n bytes may go to fd: n when not limited, else what is left
 * (0 sets ENOSPC for the caller to return). */
static ssize_t allowed(int fd, size_t n) {
  if (n == 0 || !regular(fd)) return (ssize_t)n;
  logWrite(fd, n);
  long long left = budget();
  if (left == -2) return (ssize_t)n;
  if (left == 0) {
    errno = ENOSPC;
    return 0;
  }
  size_t take = (unsigned long long)left < n ? (size_t)left : n;
  remaining -= (long long)take;
  return (ssize_t)take;
}

ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t take = allowed(fd, n);
  if (take == 0 && n != 0) return -1;
  return realWrite(fd, buf, (size_t)take);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  ssize_t take = allowed(fd, n);
  if (take == 0 && n != 0) return -1;
  return real(fd, buf, (size_t)take, off);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (real == NULL) real = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  if (!regular(fd)) return real(fd, iov, count);
  /* Gathered writes to a file are written one piece at a time through the
   * limit, which keeps a short count exact. */
  ssize_t done = 0;
  for (int i = 0; i < count; ++i) {
    ssize_t n = write(fd, iov[i].iov_base, iov[i].iov_len);
    if (n < 0) return done > 0 ? done : -1;
    done += n;
    if ((size_t)n < iov[i].iov_len) break;
  }
  return done;
}

/* A new directory needs a block of its own; a name that is taken is
 * refused as taken first, as the kernel does. */
int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  if (real == NULL) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  struct stat st;
  if (budget() == 0 && lstat(path, &st) != 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static int (*real)(int, const char*, mode_t);
  if (real == NULL) real = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  struct stat st;
  if (budget() == 0 && fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(dirfd, path, mode);
}
