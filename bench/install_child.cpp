// One step of an installation, as the benchmark's child process:
//   pq_install_child --download URL DEST SIZE SHA256
//   pq_install_child --unpack ARCHIVE DEST
//   pq_install_child --engine          (prints the gzip inflater)
// Built by every build, the release builds included, so the benchmark
// compares the install path of the development build with that of a
// release file (its C library, allocator and inflater) on the same package.
#include <cstdio>
#include <string>

#include "runtime/download.h"
#include "runtime/inflate.h"
#include "runtime/unpack.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  pq::Status st;
  if (mode == "--download" && argc == 6) {
    long long size = 0;
    if (std::sscanf(argv[4], "%lld", &size) != 1) return 2;
    pq::Asset asset{.Name = "quill.tar.gz", .URL = argv[2], .SHA256 = argv[5], .Size = size};
    pq::UI ui(-1, 1, false);
    pq::TransferContext ctx;
    st = pq::download(ctx, argv[3], ui, asset);
  } else if (mode == "--unpack" && argc == 4) {
    st = pq::unpack(argv[2], argv[3]);
  } else if (mode == "--engine" && argc == 2) {
    std::puts(pq::GzipReader::engine());
    return 0;
  } else {
    std::fprintf(stderr, "usage: %s --download URL DEST SIZE SHA256 | --unpack ARCHIVE DEST | --engine\n", argv[0]);
    return 2;
  }
  if (!st) std::fprintf(stderr, "%s\n", st.error().text().c_str());
  return st ? 0 : 1;
}
