/* Linked into portable release builds only.
 *
 * The static libgcc and libstdc++ of the build machine were made against
 * a newer C library and call _dl_find_object (2.35) from the unwinder and
 * arc4random (2.36) from std::random_device. Linking those calls to the C
 * library would stop the program from starting on systems with glibc 2.34
 * (Ubuntu 22.04, RHEL 9). Local, hidden definitions built only on
 * interfaces older than 2.34 take their place; nothing outside the program
 * sees them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#define PQ_HIDDEN __attribute__((visibility("hidden")))

struct pq_find {
  uintptr_t pc;
  struct dl_find_object* out;
  int found;
};

static int pq_find_cb(struct dl_phdr_info* info, size_t size, void* data) {
  struct pq_find* f = data;
  (void)size;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  int inside = 0;
  const void* eh = NULL;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* p = &info->dlpi_phdr[i];
    if (p->p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + p->p_vaddr;
      uintptr_t end = start + p->p_memsz;
      if (start < lo) lo = start;
      if (end > hi) hi = end;
      if (f->pc >= start && f->pc < end) inside = 1;
    } else if (p->p_type == PT_GNU_EH_FRAME) {
      eh = (const void*)(info->dlpi_addr + p->p_vaddr);
    }
  }
  if (!inside) return 0;
  memset(f->out, 0, sizeof *f->out);
  f->out->dlfo_map_start = (void*)lo;
  f->out->dlfo_map_end = (void*)hi;
  f->out->dlfo_eh_frame = (void*)eh;
  f->found = 1;
  return 1;
}

/* Same contract as the C library's: 0 and the object's unwind table
 * header when pc lies in a loaded object, -1 otherwise. */
PQ_HIDDEN int _dl_find_object(void* pc, struct dl_find_object* result) {
  struct pq_find f = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(pq_find_cb, &f);
  return f.found ? 0 : -1;
}

static void pq_random(void* buf, size_t n) {
  unsigned char* p = buf;
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got > 0) {
      p += got;
      n -= (size_t)got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (n == 0) return;
  /* Kernels without getrandom: the device the call replaced. */
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && n > 0) {
    ssize_t got = read(fd, p, n);
    if (got > 0) {
      p += got;
      n -= (size_t)got;
    } else if (!(got < 0 && errno == EINTR)) {
      break;
    }
  }
  if (fd >= 0) close(fd);
  /* Like the C library's arc4random, never return predictable bytes. */
  if (n != 0) abort();
}

PQ_HIDDEN void arc4random_buf(void* buf, size_t n) { pq_random(buf, n); }

PQ_HIDDEN uint32_t arc4random(void) {
  uint32_t v;
  pq_random(&v, sizeof v);
  return v;
}

PQ_HIDDEN uint32_t arc4random_uniform(uint32_t bound) {
  if (bound < 2) return 0;
  /* Reject the low values that would make the modulo uneven. */
  uint32_t floor = (uint32_t)(-bound) % bound;
  for (;;) {
    uint32_t v = arc4random();
    if (v >= floor) return v % bound;
  }
}
