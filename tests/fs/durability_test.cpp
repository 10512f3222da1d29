// A durable replacement forces the new content to disk before the rename
// and the directory after it: otherwise a crash can leave the target empty
// or the rename undone. The calls are watched by wrapping fsync and renameat
// in this test program, which the file library is linked into.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/atomic_file.h"
#include "fs/files.h"
#include "support/file_checks.h"
#include "support/temp_dir.h"

namespace {

bool watching = false;
std::vector<std::string> calls;
ino_t syncedFile = 0;

}  // namespace

extern "C" int fsync(int fd) {
  if (watching) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      calls.push_back(S_ISDIR(st.st_mode) ? "fsync directory" : "fsync file");
      if (S_ISREG(st.st_mode)) syncedFile = st.st_ino;
    }
  }
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  if (watching) calls.push_back("rename");
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  return real(fromDir, from, toDir, to);
}

namespace pq {
namespace {

TEST(Durability, TheDataIsForcedBeforeTheRenameAndTheDirectoryAfter) {
  pqtest::TempDir t;
  const std::string target = t / "config.toml";
  pqtest::writeFile(target, "old", 0600);
  AtomicFile tmp;
  ASSERT_TRUE(tmp.create(t.path(), Made::SharedTemporary, 0600));
  ASSERT_TRUE(tmp.write("new"));
  calls.clear();
  watching = true;
  auto done = tmp.commit(target, true);
  watching = false;
  ASSERT_TRUE(done);
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync file", "rename", "fsync directory"}));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(syncedFile, st.st_ino);
  EXPECT_EQ(pqtest::readFile(target), "new");

  // The whole-file replacement of our own files is not forced (a kill never
  // tears it; only a crash of the machine could).
  calls.clear();
  watching = true;
  ASSERT_TRUE(atomicFile(target, "newer", 0600, false));
  watching = false;
  EXPECT_EQ(calls, std::vector<std::string>{"rename"});
}

}  // namespace
}  // namespace pq
