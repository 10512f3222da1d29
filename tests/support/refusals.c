/* Preloaded into a program under test: a system that refuses what systems
 * may refuse. With PQ_REFUSE_FLOCK=N every flock fails with errno N, as a
 * file system that keeps no locks answers. With PQ_REFUSE_FOLDER=DIR,
 * opening DIR or anything below it, or making a folder there, fails with
 * EPERM, as macOS answers for a privacy-protected folder (the Desktop) that
 * the user closed to the program; looking at it (stat) still works, as
 * there. DIR is absolute and
 * matched as written. Only the program named PQ_REFUSE_PROGRAM (any when it
 * is unset) is refused; its children (a shell, Quill) are not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int flockError;
static char folder[PATH_MAX];

__attribute__((constructor)) static void start(void) {
  const char* only = getenv("PQ_REFUSE_PROGRAM");
  if (only != NULL && *only != '\0' && strcmp(only, program_invocation_short_name) != 0) return;
  const char* err = getenv("PQ_REFUSE_FLOCK");
  if (err != NULL) flockError = atoi(err);
  const char* dir = getenv("PQ_REFUSE_FOLDER");
  if (dir != NULL) snprintf(folder, sizeof folder, "%s", dir);
  unsetenv("PQ_REFUSE_FLOCK");
  unsetenv("PQ_REFUSE_FOLDER");
  unsetenv("PQ_REFUSE_PROGRAM");
  unsetenv("LD_PRELOAD");
}

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (flockError != 0) {
    errno = flockError;
    return -1;
  }
  if (real == NULL) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}

/* Whether `path`, taken in the directory open as `dirFd`, is the refused
 * folder or lies below it. */
static int refused(int dirFd, const char* path) {
  if (folder[0] == '\0' || path == NULL) return 0;
  char full[PATH_MAX * 2];
  if (path[0] == '/') {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char base[PATH_MAX];
    ssize_t n;
    if (dirFd == AT_FDCWD) {
      n = getcwd(base, sizeof base) != NULL ? (ssize_t)strlen(base) : -1;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
      n = readlink(link, base, sizeof base - 1);
    }
    if (n < 0) return 0;
    base[n] = '\0';
    snprintf(full, sizeof full, "%s/%s", base, path);
  }
  size_t len = strlen(folder);
  return strncmp(full, folder, len) == 0 && (full[len] == '\0' || full[len] == '/');
}

static mode_t modeOf(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; }

#define REFUSING_OPEN(name, params, dirFd, path, call)               \
  int name params {                                                  \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    mode_t mode = modeOf(flags, ap);                                 \
    va_end(ap);                                                      \
    if (refused(dirFd, path)) {                                      \
      errno = EPERM;                                                 \
      return -1;                                                     \
    }                                                                \
    static int(*real) params;                                        \
    if (real == NULL) real = (int(*) params)dlsym(RTLD_NEXT, #name); \
    return real call;                                                \
  }

REFUSING_OPEN(open, (const char* path, int flags, ...), AT_FDCWD, path, (path, flags, mode))
REFUSING_OPEN(open64, (const char* path, int flags, ...), AT_FDCWD, path, (path, flags, mode))
REFUSING_OPEN(openat, (int dirFd, const char* path, int flags, ...), dirFd, path, (dirFd, path, flags, mode))
REFUSING_OPEN(openat64, (int dirFd, const char* path, int flags, ...), dirFd, path, (dirFd, path, flags, mode))

int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  if (refused(AT_FDCWD, path)) {
    errno = EPERM;
    return -1;
  }
  if (real == NULL) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  return real(path, mode);
}

int mkdirat(int dirFd, const char* path, mode_t mode) {
  static int (*real)(int, const char*, mode_t);
  if (refused(dirFd, path)) {
    errno = EPERM;
    return -1;
  }
  if (real == NULL) real = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  return real(dirFd, path, mode);
}

/* The C library makes the folder of mkdtemp without passing through mkdir. */
char* mkdtemp(char* pathTemplate) {
  static char* (*real)(char*);
  if (refused(AT_FDCWD, pathTemplate)) {
    errno = EPERM;
    return NULL;
  }
  if (real == NULL) real = (char* (*)(char*))dlsym(RTLD_NEXT, "mkdtemp");
  return real(pathTemplate);
}
