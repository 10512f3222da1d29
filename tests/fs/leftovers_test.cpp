#include "fs/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "fs/atomic_file.h"
#include "fs/files.h"
#include "fs/made.h"
#include "support/file_checks.h"
#include "support/temp_dir.h"

namespace pq {
namespace {

using pqtest::countPrefix;
using pqtest::inChild;
using pqtest::listDir;
using pqtest::otherGid;
using pqtest::otherUid;
using pqtest::readFile;
using pqtest::TempDir;
using pqtest::writeFile;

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
  if (otherUid() != static_cast<uid_t>(-1)) {
    ASSERT_EQ(::chown((t / ".write-other1").c_str(), otherUid(), otherGid()), 0);
  }

  EXPECT_EQ(sweepLeftovers(t.path(), {Made::RootTemporary}), 1u);
  EXPECT_FALSE(pqtest::exists(t / ".write-abc123"));
  EXPECT_EQ(readFile(t / "target"), "secret");
  for (const char* n : {".write-abc12", ".write-abc1234", "write-abc123", ".write-link01", ".write-fifo01",
                        ".write-dir001"}) {
    EXPECT_TRUE(pqtest::exists(t / n)) << n;
  }
  if (otherUid() != static_cast<uid_t>(-1)) {
    EXPECT_TRUE(pqtest::exists(t / ".write-other1"));
  }
  EXPECT_EQ(sweepLeftovers(t / "missing", {Made::RootTemporary}), 0u);
}

TEST(Leftovers, ATemporaryOfALiveRunStaysUntilItsRunIsKilled) {
  TempDir t;
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A run in the middle of writing a file, of a probe and of unpacking
    // into staging.
    AtomicFile tmp;
    if (!tmp.create(t.path(), Made::SharedTemporary, 0600) || !tmp.write("half")) ::_exit(1);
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
  EXPECT_EQ(countPrefix(t.path(), ".pinelark-write-"), 1);
  EXPECT_EQ(sweepLeftovers(t.path(), {Made::SharedTemporary, Made::Staging}), 0u);
  EXPECT_EQ(countPrefix(t.path(), ".pinelark-write-"), 1);
  EXPECT_TRUE(pqtest::exists(t / ".install-42"));

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(sweepLeftovers(t.path(), {Made::SharedTemporary, Made::Staging}), 2u);
  EXPECT_TRUE(listDir(t.path()).empty());
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
}

// A sweep never sees a temporary between its creation and its lock: a run
// making temporaries as fast as it can next to a run sweeping as fast as it
// can never loses one.
TEST(Leftovers, ASweepNeverTakesATemporaryBeingMade) {
  TempDir t;
  const std::string dir = t / "shared";
  ASSERT_TRUE(makeDirs(dir));
  pid_t sweeper = ::fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    for (;;) {
      sweepLeftovers(dir, {Made::SharedTemporary});
      sweepLeftovers(t.path(), {Made::ProbeDir});
    }
  }
  int lost = 0;
  for (int i = 0; i < 200; ++i) {
    AtomicFile tmp;
    if (!tmp.create(dir, Made::SharedTemporary, 0600) || !tmp.write("x") || !tmp.commit(dir + "/f", false)) ++lost;
    if (!probeDirectory(t.path(), false)) ++lost;
  }
  ::kill(sweeper, SIGKILL);
  ::waitpid(sweeper, nullptr, 0);
  EXPECT_EQ(lost, 0);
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
    sweepLeftovers(t.path(), {Made::SharedTemporary});
    EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"profile.json"});
  }
}

TEST(Leftovers, ScriptScratchDirectoriesGoOnlyWhenOldAndEmpty) {
  TempDir t;
  for (const char* n : {".pinelark-run.oldEmpt1", ".pinelark-run.oldFull1", ".pinelark-run.newEmpt1"})
    ASSERT_EQ(::mkdir((t / n).c_str(), 0700), 0);
  writeFile(t / ".pinelark-run.oldFull1/f", "x");
  const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  for (const char* n : {".pinelark-run.oldEmpt1", ".pinelark-run.oldFull1"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / n).c_str(), old, 0), 0);

  EXPECT_EQ(sweepLeftovers(t.path(), {Made::ScriptScratch}), 1u);
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{".pinelark-run.newEmpt1", ".pinelark-run.oldFull1"}));
}

// A probe directory goes only as a killed probe leaves it: empty, or with
// its probe script alone. Anything more is someone's folder of that name.
TEST(Leftovers, AProbeDirectoryGoesOnlyWhenItHoldsNothingButItsProbe) {
  TempDir t;
  const std::vector<std::pair<std::string, std::vector<std::string>>> dirs = {
      {".pinelark-check-empty1", {}},
      {".pinelark-check-probe1", {"probe"}},
      {".pinelark-check-notes1", {"notes.txt"}},
      {".pinelark-check-more01", {"probe", "results.csv"}},
  };
  for (const auto& [name, files] : dirs) {
    ASSERT_EQ(::mkdir((t / name).c_str(), 0700), 0);
    for (const auto& f : files) writeFile(t / name + "/" + f, "data", 0700);
  }
  ASSERT_EQ(::mkdir((t / ".pinelark-check-linked/").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / ".pinelark-check-linked/probe").c_str()), 0);
  writeFile(t / "target", "keep", 0600);

  EXPECT_EQ(sweepLeftovers(t.path(), {Made::ProbeDir}), 2u);
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{".pinelark-check-linked", ".pinelark-check-more01",
                                                         ".pinelark-check-notes1", "target"}));
  EXPECT_EQ(readFile(t / ".pinelark-check-notes1/notes.txt"), "data");
  EXPECT_EQ(readFile(t / "target"), "keep");
}

// A folder another user can change: what lies there under a name of ours
// may be the user's own folder renamed by the other user, so nothing goes.
TEST(Leftovers, NothingGoesWhereAnotherUserCanRenameEntries) {
  if (otherUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and the nobody account";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t mode;
    bool othersOwn;  // else only the other user's group
  } cases[] = {
      {"writable by everyone, no sticky bit", 0777, false},
      {"writable by the other user's group", 0770, false},
      {"owned by the other user", 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shared = t / "shared";
    pqtest::removeTree(shared);
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The user's results and what a killed run of ours would have left.
    ASSERT_EQ(::mkdir((shared + "/results").c_str(), 0700), 0);
    for (const char* f : {"a", "b", "c"}) writeFile(shared + "/results/" + f, "result", 0600);
    ASSERT_EQ(::mkdir((shared + "/.pinelark-check-empty1").c_str(), 0700), 0);
    writeFile(shared + "/.pinelark-write-abc123", "", 0600);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.othersOwn ? otherUid() : ::geteuid(), otherGid()), 0);
    ASSERT_EQ(pqtest::asOtherUser([&] {
                return ::rename((shared + "/results").c_str(), (shared + "/.pinelark-check-abc123").c_str());
              }),
              0);
    const auto before = pqtest::listTree(shared);
    EXPECT_EQ(sweepLeftovers(shared, {Made::ProbeDir, Made::SharedTemporary, Made::ScriptScratch}), 0u);
    EXPECT_EQ(pqtest::listTree(shared), before);
  }
}

TEST(Leftovers, TheTableNamesEachKindByItsRule) {
  struct Case {
    Made kind;
    std::string name;
    bool ours;
  } cases[] = {
      {Made::RootTemporary, ".write-aB3xY9", true},
      {Made::RootTemporary, ".write-aB3x-9", false},
      {Made::RootTemporary, ".write-drafts", true},  // why it stays inside the data directory
      {Made::RootTemporary, ".pinelark-write-aB3xY9", false},
      {Made::SharedTemporary, ".pinelark-write-aB3xY9", true},
      {Made::SharedTemporary, ".write-aB3xY9", false},
      {Made::ProbeDir, ".pinelark-check-abc123", true},
      {Made::ProbeDir, ".pinelark-check-abc1234", false},
      {Made::ScriptScratch, ".pinelark-run.abcd1234", true},
      {Made::ScriptScratch, ".pinelark-run.abc123", false},
      {Made::PartialDownload, "quill-123.tar.gz.partial", true},
      {Made::ReservedPackage, "quill-.tar.gz", false},
      {Made::ReservedPackage, "quill-12a.tar.gz", false},
      {Made::ReservedPackage, "quill-" + std::string(21, '1') + ".tar.gz", false},
      {Made::ResumablePartial, "quill-" + std::string(64, 'a') + ".tar.gz.partial", true},
      {Made::ResumablePartial, "quill-" + std::string(64, 'A') + ".tar.gz.partial", false},
      {Made::ResumablePartial, "quill-" + std::string(63, 'a') + ".tar.gz.partial", false},
      {Made::ResumeValidator, "quill-" + std::string(64, '0') + ".tar.gz.partial.validator", true},
      {Made::ReleaseDownload, "quill-" + std::string(64, 'f') + ".tar.gz", true},
      {Made::PartialValidator, "quill-7.tar.gz.partial.validator", true},
      {Made::Staging, ".install-42", true},
      {Made::Staging, ".install-", false},
      {Made::BakCopy, "profile.json.bak-1765700000123456789", true},
      {Made::BakCopy, ".bak-1", false},
      {Made::SaveLock, ".pinelark-save.lock", true},
  };
  for (const Case& c : cases) EXPECT_EQ(madeName(c.kind, c.name), c.ours) << c.name;
  // Outside the data directory every name carries the maker's word.
  for (const MadeKind& k : madeKinds()) {
    EXPECT_EQ(&made(k.kind), &k);
    const bool insideRoot = k.where.starts_with("the data directory's") || k.kind == Made::RootTemporary;
    if (!insideRoot && k.sweep != Sweep::Never) {
      EXPECT_TRUE(k.prefix.starts_with(".pinelark-")) << k.prefix;
    }
  }
}

// Where the system has no random source (a static file in a root without
// /dev/urandom), the generator still makes names: each of the table's
// rule, different from one another within a run and between threads, and
// the creators that use it still create.
TEST(FreshNames, WithoutARandomSourceNamesStayFreshAndCreatorsWork) {
  setRandomSource([]() -> std::optional<uint64_t> { return std::nullopt; });
  struct Restore {
    ~Restore() { setRandomSource(nullptr); }
  } restore;

  for (Made kind : {Made::RootTemporary, Made::SharedTemporary, Made::ProbeDir, Made::ReservedPackage,
                    Made::Staging}) {
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
      const std::string name = freshName(kind);
      EXPECT_TRUE(madeName(kind, name)) << name;
      names.insert(name);
    }
    EXPECT_GT(names.size(), 190u) << made(kind).prefix;
  }
  std::string other;
  std::thread([&other] { other = freshName(Made::SharedTemporary); }).join();
  std::set<std::string> here;
  for (int i = 0; i < 50; ++i) here.insert(freshName(Made::SharedTemporary));
  EXPECT_EQ(here.count(other), 0u);

  pqtest::TempDir t;
  for (int i = 0; i < 20; ++i) {
    AtomicFile f;
    ASSERT_TRUE(f.create(t.path(), Made::SharedTemporary, 0600));
  }
  auto dir = claimFreshName(t.path(), Made::Staging, [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; });
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(madeName(Made::Staging, dir->substr(t.path().size() + 1)));
  EXPECT_TRUE(probeDirectory(t.path(), false));
  EXPECT_TRUE(canWriteIn(t.path()));

  // The whole-file temporary takes its name from this generator, not from
  // a random source of its own that could throw: from the same seed it
  // gets the name the generator gives.
  setRandomSource([]() -> std::optional<uint64_t> { return 42; });
  const std::string expected = freshName(Made::SharedTemporary);
  setRandomSource([]() -> std::optional<uint64_t> { return 42; });
  AtomicFile seeded;
  ASSERT_TRUE(seeded.create(t.path(), Made::SharedTemporary, 0600));
  EXPECT_EQ(seeded.path(), t.path() + "/" + expected);
}

}  // namespace
}  // namespace pq
