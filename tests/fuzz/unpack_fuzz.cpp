// Fuzz target for unpack: arbitrary bytes as the package, extracted into a
// fresh directory. Invariant: nothing is ever written outside that
// directory, and nothing but plain files and directories is made in it.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/unpack.h"

namespace {

const std::string& baseDir() {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pq-unpack-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return base;
}

std::string runDir;
std::string stageDir;
std::string archivePath;

int checkEntry(const char* path, const struct stat* st, int type, FTW*) {
  const std::string p = path;
  if (p == baseDir() || p == runDir || p == archivePath) return 0;
  if (p != stageDir && p.rfind(stageDir + "/", 0) != 0) {
    std::fprintf(stderr, "written outside the destination: %s\n", path);
    std::abort();
  }
  if (type == FTW_SL || type == FTW_SLN || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
    std::fprintf(stderr, "not a plain file or directory: %s\n", path);
    std::abort();
  }
  return 0;
}

int removeEntry(const char* path, const struct stat*, int, FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runDir = baseDir() + "/run";
  stageDir = runDir + "/stage";
  archivePath = runDir + "/in.tar.gz";
  if (::mkdir(runDir.c_str(), 0700) != 0 || ::mkdir(stageDir.c_str(), 0700) != 0) std::abort();
  FILE* f = std::fopen(archivePath.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

  // Small limits keep a compressed bomb from filling the disk between runs.
  (void)pq::unpack(archivePath, stageDir, {.MaxFile = 1 << 20, .MaxTotal = 4 << 20});

  // Walk from the base, so a file that escaped anywhere below it is seen.
  ::nftw(baseDir().c_str(), checkEntry, 16, FTW_PHYS);
  ::nftw(runDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
