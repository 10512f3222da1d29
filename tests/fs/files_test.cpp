#include "fs/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>

#include "base/text.h"
#include "support/file_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pq {
namespace {

using pqtest::countPrefix;
using pqtest::exists;
using pqtest::fileMode;
using pqtest::inChild;
using pqtest::listDir;
using pqtest::readFile;
using pqtest::TempDir;
using pqtest::writeFile;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, RefusesLinksAndSpecialFilesTouchingNothing) {
  TempDir t;
  writeFile(t / "real", "keep", 0640);
  ASSERT_EQ(::mkdir((t / "realdir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link-file").c_str()), 0);
  ASSERT_EQ(::symlink((t / "realdir").c_str(), (t / "link-dir").c_str()), 0);
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "link-dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = t / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto before = listDir(t.path());

  for (const char* name : {"link-file", "link-dir", "link-dangling", "realdir", "fifo", "sock"}) {
    SCOPED_TRACE(name);
    for (bool backup : {false, true}) {
      auto r = atomicFile(t / name, "new", 0600, backup);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "拒绝覆盖链接或特殊文件");
    }
  }
  ::close(sock);
  EXPECT_EQ(listDir(t.path()), before);
  EXPECT_EQ(readFile(t / "real"), "keep");
  EXPECT_EQ(fileMode(t / "real"), 0640);
  EXPECT_TRUE(listDir(t / "realdir").empty());
  char target[4096];
  ssize_t n = ::readlink((t / "link-file").c_str(), target, sizeof target);
  EXPECT_EQ(std::string(target, n > 0 ? n : 0), t / "real");
}

TEST(AtomicFile, ExactModeAndByteIdenticalBackupUnderAnyUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{000}}) {
    for (mode_t mode : {mode_t{0600}, mode_t{0700}}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + " mode " + std::to_string(mode));
      TempDir t;
      ScopedUmask um(mask);
      const std::string old = std::string("old\0bytes\n", 10) + "\xff";
      writeFile(t / "file", old, 0644);

      ASSERT_TRUE(atomicFile(t / "file", "new content", mode, true));
      EXPECT_EQ(readFile(t / "file"), "new content");
      EXPECT_EQ(fileMode(t / "file"), static_cast<int>(mode));

      std::vector<std::string> backups;
      for (const std::string& name : listDir(t.path()))
        if (startsWith(name, "file.bak-")) backups.push_back(name);
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_TRUE(std::regex_match(backups[0], std::regex("file\\.bak-[0-9]{19}")));
      EXPECT_EQ(readFile(t / backups[0]), old);
      EXPECT_EQ(fileMode(t / backups[0]), 0600);
      EXPECT_EQ(countPrefix(t.path(), ".write-"), 0);
    }
  }
}

TEST(AtomicFile, MissingTargetGetsParentsAndNoBackup) {
  TempDir t;
  const std::string target = t / "a/b/c/file";
  ASSERT_TRUE(atomicFile(target, "x", 0600, true));
  EXPECT_EQ(readFile(target), "x");
  EXPECT_EQ(fileMode(t / "a/b"), 0700);
  EXPECT_EQ(listDir(t / "a/b/c"), std::vector<std::string>{"file"});
}

TEST(AtomicFile, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  TempDir t;
  writeFile(t / "file", "old", 0600);
  const std::string path = t / "file";
  int status = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = atomicFile(path, std::string(100000, 'x'), 0600, true);
    if (r) return 1;
    return r.error().text() == systemErrorText(EFBIG) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(countPrefix(t.path(), ".write-"), 0);
  EXPECT_EQ(countPrefix(t.path(), "file.bak-"), 1);
}

TEST(PrivateDir, MakesRealDirectoriesOwnerOnly) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "open").c_str(), 0755), 0);
  ASSERT_TRUE(privateDir(t / "open"));
  EXPECT_EQ(fileMode(t / "open"), 0700);

  ASSERT_TRUE(privateDir(t / "new/deeper"));
  EXPECT_EQ(fileMode(t / "new/deeper"), 0700);

  ASSERT_EQ(::mkdir((t / "target").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  auto r = privateDir(t / "link");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "目标配置目录不是普通目录");
  EXPECT_EQ(fileMode(t / "target"), 0755);

  writeFile(t / "file", "", 0600);
  EXPECT_FALSE(privateDir(t / "file").has_value());
}

TEST(ProbeDirectory, RelativePathCreatesNothing) {
  TempDir t;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  for (const char* dir : {"", "rel", "rel/deeper", "./x"}) {
    SCOPED_TRACE(dir);
    for (bool run : {false, true}) {
      auto r = probeDirectory(dir, run);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "目录必须为绝对路径");
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(listDir(t.path()).empty());
}

TEST(ProbeDirectory, LeavesNoCheckDirectoryInAnyOutcome) {
  TempDir t;
  ASSERT_TRUE(probeDirectory(t / "made/here", false));
  ASSERT_TRUE(probeDirectory(t / "made/here", true));
  EXPECT_EQ(fileMode(t / "made/here"), 0700);
  EXPECT_TRUE(listDir(t / "made/here").empty());

  // The probe script cannot be written: the check directory still goes.
  const std::string dir = t / "limited";
  int status = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    return probeDirectory(dir, true) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(listDir(dir).empty());

  // A regular file in the way of the directory.
  writeFile(t / "file", "", 0600);
  EXPECT_FALSE(probeDirectory(t / "file/sub", false).has_value());
  EXPECT_EQ(readFile(t / "file"), "");
}

// A file system that forbids running programs, mounted in a private mount
// namespace of a forked child (skipped where that is not permitted): the run
// probe fails there, the plain probe passes, and neither leaves anything.
TEST(ProbeDirectory, NoexecFileSystemFailsOnlyTheRunProbe) {
  TempDir t;
  const std::string dir = t / "noexec";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  int status = inChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", dir.c_str(), "tmpfs", MS_NOEXEC, nullptr) != 0)
      return 77;
    if (!probeDirectory(dir, false)) return 1;
    if (probeDirectory(dir, true)) return 2;
    return listDir(dir).empty() ? 0 : 3;
  });
  if (status == 77) GTEST_SKIP() << "cannot mount a file system here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace pq
