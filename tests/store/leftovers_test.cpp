#include "store/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "fs/files.h"
#include "support/file_checks.h"
#include "support/launch_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/ui.h"

namespace pq {
namespace {

using pqtest::exists;
using pqtest::writeFile;

// What a run of ours leaves of each kind, under the random part `tag`.
struct Left {
  std::string name;
  bool directory;
};
Left leftover(Made kind, const std::string& tag) {
  switch (kind) {
    case Made::RootTemporary: return {".write-" + tag, false};
    case Made::SharedTemporary: return {".pinelark-write-" + tag, false};
    case Made::ProbeDir: return {".pinelark-check-" + tag, true};
    case Made::ScriptScratch: return {".pinelark-run." + tag + "00", true};
    case Made::ReservedPackage: return {"quill-" + std::to_string(tag[0]) + ".tar.gz", false};
    case Made::PartialDownload: return {"quill-" + std::to_string(tag[0]) + ".tar.gz.partial", false};
    case Made::Staging: return {".install-" + std::to_string(tag[0]), true};
    default: return {"", false};
  }
}

// The user's own files and folders with names like ours, in every folder.
const std::vector<std::pair<std::string, bool>> kUsersLookalikes = {
    {".write-drafts", false},          {".write-abc123", false},        {".pinelark-check-abc123", true},
    {".pinelark-write-notes", false},  {"quill-9.tar.gz.partial", false}, {".install-9", true},
    {".pinelark-run.abcd1234", true},  {"budget.bak-1", false},
};

// A home with every kind of folder a run writes in: a desktop folder named
// by user-dirs.dirs, ZDOTDIR, fish's conf.d, a start-up file linked into a
// dotfiles folder, a menu folder under XDG_DATA_HOME, TMPDIR.
class RunLeftovers : public ::testing::Test {
 protected:
  RunLeftovers() {
    for (const std::string& d : {home + "/桌面", home + "/zdot", home + "/.config/fish/conf.d", home + "/dotfiles",
                                 t / "data/applications", t / "tmp", home + "/.local/bin", root + "/tmp",
                                 root + "/profiles", root + "/launchers", root + "/programs/1.1.5-0123456789ab",
                                 root + "/downloads", root + "/runtimes", quillHome + "/pinelark-backups/20261214-1",
                                 home + "/work"}) {
      pqtest::makeDirs(d);
    }
    pqtest::makeDirs(home + "/.config");
    writeFile(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", 0600);
    writeFile(home + "/dotfiles/bashrc", "# mine\n", 0600);
    EXPECT_EQ(::symlink((home + "/dotfiles/bashrc").c_str(), (home + "/.bashrc").c_str()), 0);
  }

  pqtest::TempDir t;
  const std::string home = t / "home";
  const std::string root = home + "/.config/PineLarkQuill";
  const std::string quillHome = home + "/.quill";
  pqtest::ScopedEnv env{{{"XDG_DATA_HOME", t / "data"},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"TMPDIR", t / "tmp"},
                         {"ZDOTDIR", home + "/zdot"},
                         {"HOME", home}}};
  UI ui{-1, -1, false};
  App app{home, root, quillHome, home + "/work", pq::OS("linux"), "amd64", ui, {}, false};
};

TEST_F(RunLeftovers, TheFolderListIsWhereRunsWrite) {
  std::vector<std::string> dirs;
  for (const SweptFolder& f : sweptFolders(app, quillHome)) dirs.push_back(f.dir);
  for (const std::string& d : {home, home + "/桌面", home + "/zdot", home + "/.config/fish/conf.d", home + "/dotfiles",
                               t / "data/applications", t / "tmp", home + "/.local/bin", root, root + "/tmp",
                               root + "/programs/1.1.5-0123456789ab", quillHome,
                               quillHome + "/pinelark-backups/20261214-1", home + "/work"}) {
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << d;
  }
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), home + "/Desktop"), dirs.end());
}

// Every folder × every kind made there: a killed run's temporary goes, a
// living run's stays, and the user's files named like ours all stay.
TEST_F(RunLeftovers, KilledRunsTemporariesGoAndNothingElse) {
  const auto folders = sweptFolders(app, quillHome);
  std::vector<std::string> killed, living, users;
  for (const SweptFolder& f : folders) {
    if (!exists(f.dir)) pqtest::makeDirs(f.dir);
    for (Made k : f.kinds) {
      for (const char* tag : {"k1ll3d", "l1v1ng"}) {
        Left l = leftover(k, tag);
        const std::string path = f.dir + "/" + l.name;
        if (l.directory) {
          pqtest::makeDirs(path);
          if (k == Made::ProbeDir) writeFile(path + "/probe", "#!/bin/sh\nexit 0\n", 0700);
          if (k == Made::Staging) writeFile(path + "/bin-quill", "half", 0700);
        } else {
          writeFile(path, "partial", 0600);
        }
        if (k == Made::ScriptScratch && tag[0] == 'k') {
          const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        }
        (tag[0] == 'k' ? killed : living).push_back(path);
      }
    }
    for (const auto& [name, directory] : kUsersLookalikes) {
      const std::string path = f.dir + "/" + name;
      const bool ours = std::any_of(f.kinds.begin(), f.kinds.end(), [&](Made k) { return madeName(k, name); });
      if (ours || exists(path)) continue;  // where the table makes it, the name is ours
      if (directory) {
        pqtest::makeDirs(path);
        writeFile(path + "/notes.txt", "mine", 0600);
      } else {
        writeFile(path, "mine", 0600);
      }
      users.push_back(path);
    }
  }

  // A living run holds each of its temporaries.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    std::vector<int> fds;
    for (const std::string& p : living) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      fds.push_back(fd);
    }
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  sweepRunLeftovers(app, quillHome);
  for (const auto& p : killed) EXPECT_FALSE(exists(p)) << "killed: " << p;
  for (const auto& p : living) EXPECT_TRUE(exists(p)) << p;
  for (const auto& p : users) EXPECT_TRUE(exists(p)) << p;
  for (const auto& p : users) {
    if (exists(p + "/notes.txt") || !std::filesystem::is_directory(p)) continue;
    ADD_FAILURE() << "emptied: " << p;
  }
  ::kill(run, SIGKILL);
  ::waitpid(run, nullptr, 0);
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);

  // Once the run is gone, what it held goes at the next run.
  sweepRunLeftovers(app, quillHome);
  for (const auto& p : living) {
    if (p.find(".pinelark-run.") == std::string::npos) {
      EXPECT_FALSE(exists(p)) << "after: " << p;
    }
  }
  for (const auto& p : users) EXPECT_TRUE(exists(p)) << p;
}

// Another user who may write in the folder that holds TMPDIR or QuillHome
// renames the user's results folder to a probe directory's name, and a
// file to a temporary's: the run removes nothing of them.
TEST_F(RunLeftovers, RenamedFoldersInAFolderAnotherUserCanWriteStay) {
  if (pqtest::otherUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and the nobody account";
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string shared = t / "shared";
  pqtest::makeDirs(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  struct Case {
    const char* name;
    std::string tmp, quill;
  } cases[] = {
      {"TMPDIR", shared, quillHome},
      {"QUILL_HOME", t / "tmp", shared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::ScopedEnv tmp({{"TMPDIR", c.tmp}});
    pqtest::makeDirs(shared + "/results");
    for (const char* f : {"a", "b", "c"}) writeFile(shared + "/results/" + f, "result", 0644);
    writeFile(shared + "/draft", "mine", 0644);
    ASSERT_EQ(pqtest::asOtherUser([&] {
                return ::rename((shared + "/results").c_str(), (shared + "/.pinelark-check-abc123").c_str()) ||
                       ::rename((shared + "/draft").c_str(), (shared + "/.pinelark-write-abc123").c_str());
              }),
              0);
    const auto before = pqtest::listTree(shared);
    sweepRunLeftovers(app, c.quill);
    EXPECT_EQ(pqtest::listTree(shared), before);
    pqtest::removeTree(shared + "/.pinelark-check-abc123");
    ASSERT_EQ(::unlink((shared + "/.pinelark-write-abc123").c_str()), 0);
  }
}

}  // namespace
}  // namespace pq
