#include "fs/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs/atomic_file.h"
#include "fs/files.h"
#include "support/file_checks.h"
#include "support/temp_dir.h"

namespace pq {
namespace {

using pqtest::countPrefix;
using pqtest::inChild;
using pqtest::listDir;
using pqtest::readFile;
using pqtest::TempDir;
using pqtest::writeFile;

Leftover writeTemporary(std::string_view name) {
  return randomName(name, ".write-", 6) ? Leftover::File : Leftover::No;
}

Leftover stagingTree(std::string_view name) {
  return numberedName(name, ".install-", "") ? Leftover::Tree : Leftover::No;
}

TEST(Leftovers, OnlyAbandonedRegularFilesOfOursAndOfThisUserGo) {
  TempDir t;
  writeFile(t / "target", "secret", 0600);
  writeFile(t / ".write-abc123", "left by a killed run", 0600);
  writeFile(t / ".write-abc12", "not our pattern", 0600);
  writeFile(t / ".write-abc1234", "not our pattern", 0600);
  writeFile(t / "write-abc123", "not our pattern", 0600);
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / ".write-link01").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / ".write-fifo01").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((t / ".write-dir001").c_str(), 0700), 0);
  writeFile(t / ".write-other1", "another user's", 0600);
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody != nullptr && ::geteuid() == 0) {
    ASSERT_EQ(::chown((t / ".write-other1").c_str(), nobody->pw_uid, 0), 0);
  }

  EXPECT_EQ(sweepLeftovers(t.path(), writeTemporary), 1u);
  EXPECT_FALSE(pqtest::exists(t / ".write-abc123"));
  EXPECT_EQ(readFile(t / "target"), "secret");
  for (const char* n : {".write-abc12", ".write-abc1234", "write-abc123", ".write-link01", ".write-fifo01",
                        ".write-dir001"}) {
    EXPECT_TRUE(pqtest::exists(t / n)) << n;
  }
  if (::geteuid() == 0 && nobody != nullptr) {
    EXPECT_TRUE(pqtest::exists(t / ".write-other1"));
  }
  EXPECT_EQ(sweepLeftovers(t / "missing", writeTemporary), 0u);
}

TEST(Leftovers, ATemporaryOfALiveRunStaysUntilItsRunIsKilled) {
  TempDir t;
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A run in the middle of writing a file and of unpacking into staging.
    AtomicFile tmp;
    if (!tmp.create(t.path(), ".write-", 0600) || !tmp.write("half")) ::_exit(1);
    const std::string staging = t / ".install-42";
    if (::mkdir(staging.c_str(), 0700) != 0) ::_exit(1);
    Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY));
    auto lock = holdTemporary(dir.get());
    if (!lock) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(countPrefix(t.path(), ".write-"), 1);
  EXPECT_EQ(sweepLeftovers(t.path(), writeTemporary), 0u);
  EXPECT_EQ(sweepLeftovers(t.path(), stagingTree), 0u);
  EXPECT_EQ(countPrefix(t.path(), ".write-"), 1);
  EXPECT_TRUE(pqtest::exists(t / ".install-42"));

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(sweepLeftovers(t.path(), writeTemporary), 1u);
  EXPECT_EQ(sweepLeftovers(t.path(), stagingTree), 1u);
  EXPECT_TRUE(listDir(t.path()).empty());
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
}

// A full disk or a kill while the backup copy is written: the target stays,
// and no empty or partial copy sits under the backup's name.
TEST(Leftovers, BackupCutShortLeavesNoBackupUnderItsName) {
  const std::string old(20000, 'o');
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed by the file-size limit" : "write fails");
    TempDir t;
    const std::string path = t / "profile.json";
    writeFile(path, old, 0600);
    int status = inChild([&] {
      ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      rlimit small{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &small);
      auto r = atomicFile(path, "new", 0600, true);
      if (r) return 1;
      const std::string& text = r.error().text();
      return text.find(t.path()) != std::string::npos && text.ends_with("：" + pq::osError(EFBIG).text()) ? 0 : 2;
    });
    EXPECT_EQ(status, killed ? 128 + SIGXFSZ : 0);
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(countPrefix(t.path(), "profile.json.bak-"), 0);
    // What the killed run left is a temporary, which the next run sweeps.
    sweepLeftovers(t.path(), writeTemporary);
    EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"profile.json"});
  }
}

TEST(Leftovers, ScriptScratchDirectoriesGoOnlyWhenOldAndEmpty) {
  TempDir t;
  auto scratch = [](std::string_view name) {
    return randomName(name, ".pinelark-run.", 8) ? Leftover::EmptyDirectory : Leftover::No;
  };
  for (const char* n : {".pinelark-run.oldEmpt1", ".pinelark-run.oldFull1", ".pinelark-run.newEmpt1"})
    ASSERT_EQ(::mkdir((t / n).c_str(), 0700), 0);
  writeFile(t / ".pinelark-run.oldFull1/f", "x");
  const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  for (const char* n : {".pinelark-run.oldEmpt1", ".pinelark-run.oldFull1"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / n).c_str(), old, 0), 0);

  EXPECT_EQ(sweepLeftovers(t.path(), scratch), 1u);
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{".pinelark-run.newEmpt1", ".pinelark-run.oldFull1"}));
}

TEST(Leftovers, NamePatterns) {
  EXPECT_TRUE(randomName(".write-aB3xY9", ".write-", 6));
  EXPECT_FALSE(randomName(".write-aB3x-9", ".write-", 6));
  EXPECT_FALSE(randomName(".pinelark-write-aB3xY9", ".write-", 6));
  EXPECT_TRUE(numberedName("quill-123.tar.gz.partial", "quill-", ".tar.gz.partial"));
  EXPECT_FALSE(numberedName("quill-.tar.gz", "quill-", ".tar.gz"));
  EXPECT_FALSE(numberedName("quill-12a.tar.gz", "quill-", ".tar.gz"));
  EXPECT_FALSE(numberedName("quill-" + std::string(21, '1') + ".tar.gz", "quill-", ".tar.gz"));
}

}  // namespace
}  // namespace pq
