#include "fs/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/text.h"
#include "fs/atomic_file.h"
#include "support/file_checks.h"
#include "support/pattern.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pq {
namespace {

using pqtest::countPrefix;
using pqtest::exists;
using pqtest::fileMode;
using pqtest::asOtherUser;
using pqtest::inChild;
using pqtest::otherGid;
using pqtest::otherUid;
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
      EXPECT_TRUE(pqtest::fullMatch(backups[0], "file\\.bak-[0-9]{19}"));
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

// A start-up file found through a link is read, replaced and removed in the
// directory the walk checked, even when a folder on the way is renamed and
// another put in its place between the check and the write.
TEST(OwnFile, ReadWriteAndRemovalGoWhereTheCheckLooked) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "dots").c_str(), 0700), 0);
  writeFile(t / "dots/bashrc", "mine\n", 0600);
  ASSERT_EQ(::symlink("dots/bashrc", (t / ".bashrc").c_str()), 0);
  Resolved r = resolveOwnFile(t / ".bashrc");
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  ASSERT_TRUE(r.file.exists && r.file.linked);
  EXPECT_EQ(r.file.path, t / "dots/bashrc");

  ASSERT_EQ(::rename((t / "dots").c_str(), (t / "checked").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "dots").c_str(), 0700), 0);
  writeFile(t / "dots/bashrc", "swapped in\n", 0600);

  auto read = readOwnFile(r.file, 1024);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "mine\n");
  ASSERT_TRUE(replaceOwnFile(r.file, "mine\nblock\n", 0600, true));
  EXPECT_EQ(readFile(t / "checked/bashrc"), "mine\nblock\n");
  EXPECT_EQ(countPrefix(t / "checked", "bashrc.bak-"), 1);
  EXPECT_EQ(listDir(t / "dots"), std::vector<std::string>{"bashrc"});
  EXPECT_EQ(readFile(t / "dots/bashrc"), "swapped in\n");
  EXPECT_EQ(countPrefix(t / "checked", ".pinelark-write-"), 0);

  ASSERT_TRUE(removeOwnFile(r.file));
  EXPECT_FALSE(exists(t / "checked/bashrc"));
  EXPECT_EQ(readFile(t / "dots/bashrc"), "swapped in\n");

  // What stands in the checked place by then is still only replaced when
  // it is a regular file.
  ASSERT_EQ(::symlink("elsewhere", (t / "checked/bashrc").c_str()), 0);
  auto refused = replaceOwnFile(r.file, "x", 0600, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "拒绝覆盖链接或特殊文件");
}

// A missing name of the path itself is a file to make, also below a folder
// reached through a link (a HOME under a linked folder); a name that a link
// points to and that is missing is a dangling link, never made.
TEST(OwnFile, MissingNamesAreMadeUnlessALinkNamesThem) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "real/home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (t / "linked").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/bashrc", (t / "real/home/.bashrc").c_str()), 0);
  ASSERT_EQ(::symlink("missing-dir", (t / "real/home/.config").c_str()), 0);
  struct Case {
    std::string path;
    Refusal refusal;
    std::string made;  // where the file would be made
  } cases[] = {
      {t / "linked/home/.profile", Refusal::None, t / "real/home/.profile"},
      {t / "linked/home/.config-real/fish/conf.d/x.fish", Refusal::None,
       t / "real/home/.config-real/fish/conf.d/x.fish"},
      {t / "linked/home/.bashrc", Refusal::NotOurs, ""},
      {t / "real/home/.bashrc", Refusal::NotOurs, ""},
      {t / "linked/home/.config/fish/conf.d/x.fish", Refusal::NotOurs, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Resolved r = resolveOwnFile(c.path);
    EXPECT_EQ(r.refusal, c.refusal) << r.message;
    if (c.refusal != Refusal::None) continue;
    EXPECT_FALSE(r.file.exists);
    EXPECT_EQ(r.file.path, c.made);
  }
  EXPECT_FALSE(exists(t / "real/home/nowhere"));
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
    // The operation and the temporary file are named, in both modes.
    const std::string& text = r.error().text();
    return text.starts_with("写入临时文件 " + t.path() + "/.") && text.ends_with("：" + systemErrorText(EFBIG))
               ? 0
               : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(countPrefix(t.path(), ".write-"), 0);
  EXPECT_EQ(countPrefix(t.path(), "file.bak-"), 1);
}

TEST(PrivateDir, MakesRealDirectoriesOwnerOnly) {
  TempDir t;
  // One that was there keeps its mode: it may be shared on purpose.
  ASSERT_EQ(::mkdir((t / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "open").c_str(), 0755), 0);
  ASSERT_TRUE(privateDir(t / "open"));
  EXPECT_EQ(fileMode(t / "open"), 0755);
  {
    ScopedUmask closed(0777);
    ASSERT_TRUE(privateDir(t / "made"));
  }
  EXPECT_EQ(fileMode(t / "made"), 0700);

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
        ::mount("none", dir.c_str(), "tmpfs", MS_NOEXEC, "mode=0700") != 0)
      return 77;
    if (!probeDirectory(dir, false)) return 1;
    if (probeDirectory(dir, true)) return 2;
    return listDir(dir).empty() ? 0 : 3;
  });
  if (status == 77) GTEST_SKIP() << "cannot mount a file system here";
  EXPECT_EQ(status, 0);
}

// Directories another user could change are refused before anything is
// made in them, and their mode is left alone: the probe would otherwise run
// a script the other user swapped in, and privateDir would lock a shared
// directory's users out.
TEST(OwnDirectory, RefusesDirectoriesAnotherUserControls) {
  if (otherUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and the nobody account";
  TempDir t;
  const uid_t other = otherUid();
  const std::string refused = "可被其他用户更改，为安全起见不会在其中写入；请改用只属于当前用户的目录。";
  struct Case {
    const char* name;
    std::function<void(const std::string& parent, const std::string& dir)> make;
    bool parentNamed;  // the parent, not the directory itself, is to blame
  } cases[] = {
      {"owned by another user",
       [&](const std::string&, const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chown(d.c_str(), other, otherGid()), 0);
       },
       false},
      {"writable by everyone",
       [](const std::string&, const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
       },
       false},
      {"writable by the group",
       [](const std::string&, const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
       },
       false},
      {"shared with the sticky bit, as a root's shared folder",
       [](const std::string&, const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
       },
       false},
      {"inside another user's directory",
       [&](const std::string& p, const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chown(p.c_str(), other, otherGid()), 0);
       },
       true},
      {"missing, inside a directory everyone may write to",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::chmod(p.c_str(), 0777), 0); }, true},
      {"inside a directory everyone may write to",
       [](const std::string& p, const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = t / ("p" + std::to_string(n++));
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    const std::string dir = parent + "/data";
    c.make(parent, dir);
    const bool existed = exists(dir);
    const int modeBefore = existed ? fileMode(dir) : -1;
    const std::string named = c.parentNamed ? parent : dir;
    for (int which = 0; which < 3; ++which) {
      Status r = which == 0 ? probeDirectory(dir, true) : which == 1 ? probeDirectory(dir, false) : privateDir(dir);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "目录 " + named + " " + refused);
    }
    EXPECT_EQ(exists(dir), existed);
    if (existed) {
      EXPECT_TRUE(listDir(dir).empty());
      EXPECT_EQ(fileMode(dir), modeBefore);
    }
  }

  // A shared sticky directory is fine to make a directory of our own in,
  // and, for temporary files only, to use itself.
  const std::string sticky = t / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_TRUE(probeDirectory(sticky + "/mine", true));
  EXPECT_EQ(fileMode(sticky + "/mine"), 0700);
  EXPECT_TRUE(probeDirectory(sticky, false, Sharing::StickyShared));
  EXPECT_EQ(fileMode(sticky), 01777);
}

// The attack itself: another user who may rename entries of the directory
// swaps the check directory for one of their own holding a script of theirs.
// The directory is refused, so the script never runs.
TEST(OwnDirectory, ProbeNeverRunsAScriptAnotherUserSwappedIn) {
  if (otherUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and the nobody account";
  TempDir t;
  const std::string dir = t / "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string stop = dir + "/stop";
  const std::string ran = dir + "/ran";

  pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    ::_exit(asOtherUser([&] {
      const std::string script = "#!/bin/sh\n: > '" + ran + "'\nexit 0\n";
      int round = 0;
      while (!exists(stop)) {
        for (const std::string& name : listDir(dir)) {
          if (!startsWith(name, ".pinelark-check-") || endsWith(name, ".old")) continue;
          const std::string path = dir + "/" + name;
          const std::string aside = path + "." + std::to_string(round++) + ".old";
          if (::rename(path.c_str(), aside.c_str()) != 0 || ::mkdir(path.c_str(), 0777) != 0) continue;
          writeFile(path + "/probe", script, 0777);
        }
      }
      return 0;
    }));
  }
  int refusals = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = probeDirectory(dir, true);
    if (!r && contains(r.error().text(), "可被其他用户更改")) ++refusals;
  }
  writeFile(stop, "", 0600);
  int status = 0;
  ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
  EXPECT_EQ(refusals, 200);
  EXPECT_FALSE(exists(ran));
}

// A check directory that a killed run left behind goes with the next probe,
// however young; one a living run holds (its lock) stays, however old.
TEST(ProbeDirectory, SweepsCheckDirectoriesOfKilledRuns) {
  TempDir t;
  const std::string killed = t / ".pinelark-check-kil123";
  const std::string live = t / ".pinelark-check-liv123";
  for (const std::string& d : {killed, live}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    writeFile(d + "/probe", "#!/bin/sh\nexit 0\n", 0700);
  }
  const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, live.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  Fd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  ASSERT_TRUE(probeDirectory(t.path(), true));
  EXPECT_FALSE(exists(killed));
  EXPECT_TRUE(exists(live + "/probe"));
  // Nothing of the probe itself is left either.
  for (const std::string& name : listDir(t.path())) EXPECT_TRUE(name == ".pinelark-check-liv123") << name;
}

// A system error says what was being done and to which path, in Chinese,
// with or without the diagnostic mode.
TEST(AtomicFile, SystemErrorsNameTheOperationAndThePath) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  writeFile(t / "dir/inside", "x", 0600);
  writeFile(t / "taken", "x", 0600);
  const struct {
    const char* name;
    std::function<Status(AtomicFile&)> step;
    std::string text;  // the whole error text; "*" stands for the temporary name's suffix
  } cases[] = {
      {"no such directory", [&](AtomicFile& f) { return f.create(t / "missing", Made::RootTemporary); },
       "创建临时文件 " + t.path() + "/missing/.write-*：" + systemErrorText(ENOENT)},
      {"onto a directory",
       [&](AtomicFile& f) {
         if (auto st = f.create(t.path(), Made::RootTemporary); !st) return st;
         return f.commit(t / "dir", false);
       },
       "重命名 " + t.path() + "/.write-* → " + t.path() + "/dir：" + systemErrorText(EISDIR)},
      {"onto a file that must not be replaced",
       [&](AtomicFile& f) {
         if (auto st = f.create(t.path(), Made::RootTemporary); !st) return st;
         return f.commitNew(t / "taken");
       },
       "重命名 " + t.path() + "/.write-* → " + t.path() + "/taken：" + systemErrorText(EEXIST)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFile f;
    Status st = c.step(f);
    ASSERT_FALSE(st);
    const std::string& got = st.error().text();
    const size_t star = c.text.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(got, c.text);
    } else {
      EXPECT_TRUE(got.starts_with(c.text.substr(0, star)) && got.ends_with(c.text.substr(star + 1))) << got;
    }
  }
}

}  // namespace
}  // namespace pq
