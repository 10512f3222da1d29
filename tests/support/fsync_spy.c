/* Preloaded into a program under test: every call that forces data to
 * stable storage appends its name to the file named by PQ_FSYNC_SPY_LOG,
 * then does what it was asked. A test reads the file to tell whether a run
 * cost any forced write. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* name) {
  const char* log = getenv("PQ_FSYNC_SPY_LOG");
  if (log == NULL || *log == '\0') return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  size_t n = strlen(name);
  memcpy(line, name, n);
  line[n] = '\n';
  (void)!write(fd, line, n + 1);
  close(fd);
}

#define SPY(name, ret, params, args)                            \
  ret name params {                                             \
    note(#name);                                                \
    ret(*real) params = (ret(*) params)dlsym(RTLD_NEXT, #name); \
    return real args;                                           \
  }

SPY(fsync, int, (int fd), (fd))
SPY(fdatasync, int, (int fd), (fd))
SPY(syncfs, int, (int fd), (fd))
SPY(sync_file_range, int, (int fd, off64_t off, off64_t len, unsigned int flags), (fd, off, len, flags))

void sync(void) {
  note("sync");
  void (*real)(void) = (void (*)(void))dlsym(RTLD_NEXT, "sync");
  real();
}
