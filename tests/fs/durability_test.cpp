// A durable replacement forces the new content to the storage device before
// the rename and the directory after it: otherwise a crash or a power loss
// can leave the target empty or the rename undone. The calls are watched by
// wrapping fsync, renameat and (where the system has it) fcntl's
// F_FULLFSYNC in this test program, which the file library is linked into.
// macOS's side is compiled by `make portability`.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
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

// "file" or "directory", and notes a synced file's inode.
std::string kindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "?";
  if (S_ISREG(st.st_mode)) syncedFile = st.st_ino;
  return S_ISDIR(st.st_mode) ? "directory" : "file";
}

}  // namespace

extern "C" int fsync(int fd) {
  if (watching) calls.push_back("fsync " + kindOf(fd));
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

// glibc declares renameat as throwing nothing; macOS's C library does not.
#if defined(__GLIBC__)
#define PQ_LIBC_NOTHROW noexcept
#else
#define PQ_LIBC_NOTHROW
#endif

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) PQ_LIBC_NOTHROW {
  if (watching) calls.push_back("rename");
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  return real(fromDir, from, toDir, to);
}

#if defined(F_FULLFSYNC)
namespace {
int fullSyncAnswer = 0;  // what F_FULLFSYNC answers; 0: the system's own answer
}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_FULLFSYNC && watching) {
    calls.push_back("full sync " + kindOf(fd) + (fullSyncAnswer != 0 ? " refused" : ""));
    if (fullSyncAnswer != 0) {
      errno = fullSyncAnswer;
      return -1;
    }
  }
  static auto real = reinterpret_cast<int (*)(int, int, ...)>(::dlsym(RTLD_NEXT, "fcntl"));
  return real(fd, cmd, arg);
}
#endif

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
#if defined(F_FULLFSYNC)
  // fsync(2) on macOS leaves the data in the drive's cache; F_FULLFSYNC
  // (fcntl(2)) asks the drive to write it.
  EXPECT_EQ(calls, (std::vector<std::string>{"full sync file", "rename", "full sync directory"}));
#else
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync file", "rename", "fsync directory"}));
#endif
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

#if defined(F_FULLFSYNC)
// Where the file system cannot ask the drive (SMB answers ENOTSUP, WebDAV
// EINVAL, others ENOTTY) a plain fsync still forces the data before the
// rename; any other failure is the disk's and stops the replacement.
TEST(Durability, WithoutFullSyncAPlainSyncStillComesFirst) {
  struct Case {
    const char* name;
    int answer;
    bool fallsBack;
  } cases[] = {{"ENOTSUP", ENOTSUP, true}, {"EINVAL", EINVAL, true}, {"ENOTTY", ENOTTY, true}, {"EIO", EIO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::TempDir t;
    const std::string target = t / "config.toml";
    pqtest::writeFile(target, "old", 0600);
    AtomicFile tmp;
    ASSERT_TRUE(tmp.create(t.path(), Made::SharedTemporary, 0600));
    ASSERT_TRUE(tmp.write("new"));
    calls.clear();
    fullSyncAnswer = c.answer;
    watching = true;
    auto done = tmp.commit(target, true);
    watching = false;
    fullSyncAnswer = 0;
    if (!c.fallsBack) {
      EXPECT_FALSE(done);
      EXPECT_EQ(calls, std::vector<std::string>{"full sync file refused"});
      EXPECT_EQ(pqtest::readFile(target), "old");
      continue;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(calls, (std::vector<std::string>{"full sync file refused", "fsync file", "rename",
                                               "full sync directory refused", "fsync directory"}));
    EXPECT_EQ(pqtest::readFile(target), "new");
  }
}
#endif

}  // namespace
}  // namespace pq
