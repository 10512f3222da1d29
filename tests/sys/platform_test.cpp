// The system-specific calls behind the seam, with the system's answers
// replaced: the atomic no-replace rename is wrapped in this test program
// (the renameat2 system call on Linux, renameatx_np on macOS), which the
// platform library is linked into, so that every answer a system or file
// system may give reaches the seam's decision. The macOS side is compiled
// by `make portability`.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "support/file_checks.h"
#include "support/temp_dir.h"
#include "sys/platform.h"

namespace {

int refusal = 0;  // what the atomic rename answers; 0: the system's own answer
int atomicCalls = 0;

}  // namespace

#if defined(__linux__)
extern "C" long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (long& a : args) a = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2) {
    ++atomicCalls;
    if (refusal != 0) {
      errno = refusal;
      return -1;
    }
  }
  static auto real = reinterpret_cast<long (*)(long, ...)>(::dlsym(RTLD_NEXT, "syscall"));
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
#elif defined(__APPLE__)
extern "C" int renameatx_np(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  ++atomicCalls;
  if (refusal != 0) {
    errno = refusal;
    return -1;
  }
  static auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(::dlsym(RTLD_NEXT, "renameatx_np"));
  return real(fromDir, from, toDir, to, flags);
}
#endif

namespace pq {
namespace {

// macOS answers "not supported" with two values, ENOTSUP (45: flock where
// a file system keeps no locks, renameatx_np on a volume without
// RENAME_EXCL) and EOPNOTSUPP (102); both must count, which only the macOS
// compile of this file can show, since they are one value on Linux.
static_assert(platform::locksUnsupported(ENOTSUP) && platform::locksUnsupported(EOPNOTSUPP));
static_assert(platform::noReplaceUnsupported(ENOTSUP) && platform::noReplaceUnsupported(EOPNOTSUPP));
#if defined(__APPLE__)
static_assert(ENOTSUP == 45 && EOPNOTSUPP == 102);
#endif

// Where the atomic form is missing (no such call, no such flag, a volume
// without it), the rename is checked and done all the same, and still
// never replaces anything; every other failure is passed on with nothing
// renamed.
TEST(RenameNoReplace, FallsBackOnlyWhereTheAtomicFormIsMissing) {
  struct Case {
    const char* name;
    int answer;
    bool fallsBack;
  } cases[] = {
      {"the system's own call", 0, false},
      {"no such call (Linux before 3.15)", ENOSYS, true},
      {"a file system without the flag (Linux)", EINVAL, true},
      {"a volume without RENAME_EXCL (macOS)", ENOTSUP, true},
      {"EOPNOTSUPP", EOPNOTSUPP, true},
      {"not allowed", EACCES, false},
      {"another file system", EXDEV, false},
      {"read-only", EROFS, false},
  };
  pqtest::TempDir t;
  const std::string from = t / "from";
  const std::string to = t / "to";
  for (const Case& c : cases) {
    for (bool taken : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (taken ? ", target taken" : ", target free"));
      ::unlink(to.c_str());
      pqtest::writeFile(from, "new", 0600);
      if (taken) pqtest::writeFile(to, "mine", 0600);
      refusal = c.answer;
      atomicCalls = 0;
      errno = 0;
      const int rc = platform::renameNoReplace(from, to);
      const int err = errno;
      refusal = 0;
#if defined(__linux__) || defined(__APPLE__)
      EXPECT_EQ(atomicCalls, 1);
#endif
      // The system's own call and a fallback both refuse a taken target.
      const bool renames = !taken && (c.answer == 0 || c.fallsBack);
      if (renames) {
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(pqtest::exists(from));
        EXPECT_EQ(pqtest::readFile(to), "new");
        continue;
      }
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, c.answer == 0 || c.fallsBack ? EEXIST : c.answer);
      EXPECT_EQ(pqtest::readFile(from), "new");
      if (taken) {
        EXPECT_EQ(pqtest::readFile(to), "mine");
      } else {
        EXPECT_FALSE(pqtest::exists(to));
      }
    }
  }
}

}  // namespace
}  // namespace pq
