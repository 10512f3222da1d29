// The package's inflation alone, as `make release-check` compares it:
//   pq_inflate_child ARCHIVE OUT
// inflates the gzip file ARCHIVE into OUT through the program's own reader
// (runtime/inflate.cpp) and prints one line: the engine, the bytes it
// produced, and the seconds and CPU seconds the inflation took (reading
// and writing included, start-up not). pq_inflate_child inflates with the
// build's engine, pq_inflate_child_zlib with zlib, so the two outputs of
// one package can be compared byte for byte and their times put side by
// side in the same run (under qemu-user for the ARM64 files, where only
// such a ratio means anything).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/fd.h"
#include "runtime/inflate.h"

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE OUT\n", argv[0]);
    return 2;
  }
  pq::Fd in(::open(argv[1], O_RDONLY | O_CLOEXEC));
  pq::Fd out(::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!in || !out) {
    std::perror("open");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  pq::GzipReader reader(in.get());
  if (auto st = reader.init(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  // The unpacker's own read size.
  std::vector<char> buf(256 * 1024);
  unsigned long long total = 0;
  while (true) {
    auto got = reader.read(buf.data(), buf.size());
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().text().c_str());
      return 1;
    }
    if (*got == 0) break;
    if (!writeAll(out.get(), buf.data(), *got)) {
      std::perror("write");
      return 1;
    }
    total += *got;
  }
  if (auto st = out.close(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s\t%llu\t%.3f\t%.3f\n", pq::GzipReader::engine(), total, seconds, cpuSeconds() - cpu0);
  return 0;
}
