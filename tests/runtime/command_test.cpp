#include "runtime/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/text.h"
#include "fs/files.h"
#include "support/file_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/process.h"
#include "ui/ui.h"

namespace pq {
namespace {

using pqtest::countPrefix;
using pqtest::exists;
using pqtest::fileMode;
using pqtest::listDir;
using pqtest::readFile;
using pqtest::writeFile;

const char* const kStartupFiles[] = {".profile", ".bashrc", ".zprofile", ".zshrc"};

ino_t inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Paths that break any script that forgets to quote them.
class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string odd = "it's \"a\" $HOME \\dir";
    ASSERT_EQ(::mkdir((t / odd).c_str(), 0700), 0);
    home = t / (odd + "/home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    app.Home = home;
    app.Root = t / (odd + "/root");
    app.QuillHome = t / (odd + "/quill home");
    app.Workspace = home + "/Documents/PineLark-Quill";
    ASSERT_EQ(::mkdir((t / "bin").c_str(), 0700), 0);
    executable = t / "bin/it's quill";
    writeFile(executable,
              "#!/bin/sh\n"
              "printf 'QUILL_HOME=%s\\nTMPDIR=%s\\n' \"$QUILL_HOME\" \"$TMPDIR\"\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n",
              0755);
    env.set("PATH", "/usr/bin:/bin");
  }

  std::string said() { return readFile(t / "out"); }
  std::string entry() const { return home + "/.local/bin/quill"; }
  std::string record() const { return app.Root + "/cli-command.json"; }

  pqtest::TempDir t;
  int outFd = ::open((t / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  UI ui{-1, outFd, false};
  App app{"", "", "", "", pq::OS("linux"), "amd64", ui, {}, false};
  std::string home;
  std::string executable;
  pqtest::ScopedEnv env;

  void TearDown() override { ::close(outFd); }
};

TEST_F(Command, FreshHomeGetsRecordEntryAndFourStartupFiles) {
  ASSERT_TRUE(installCommand(app, executable));

  EXPECT_EQ(readFile(record()), "{\"Profile\":\"\",\"Executable\":\"" + jsonText(executable) + "\",\"QuillHome\":\"" +
                                    jsonText(app.QuillHome) + "\",\"Workspace\":\"\",\"KeyFile\":\"\"}");
  EXPECT_EQ(fileMode(record()), 0600);
  EXPECT_EQ(readFile(entry()),
            "#!/bin/sh\n# PineLark managed CLI command\n[ -z \"${PINELARK_QUILL_PROBE:-}\" ] || exit 97\nexport QUILL_HOME=" + shellQuote(app.QuillHome) + "\n" +
                temporaryShell(app.Root) + "exec " + shellQuote(executable) + " \"$@\"\n");
  EXPECT_EQ(fileMode(entry()), 0700);

  const std::string dir = home + "/.local/bin";
  const std::string block =
      "\n# >>> PineLark Quill CLI >>>\nexport PATH=" + shellQuote(dir) + ":\"$PATH\"\n# <<< PineLark Quill CLI <<<\n";
  // fish on the search path gets its own file, in fish's syntax.
  const bool fish = lookPath("fish").has_value();
  EXPECT_EQ(listDir(home), fish ? (std::vector<std::string>{".bashrc", ".config", ".local", ".profile", ".zprofile",
                                                             ".zshrc"})
                                : (std::vector<std::string>{".bashrc", ".local", ".profile", ".zprofile", ".zshrc"}));
  if (fish) {
    EXPECT_EQ(readFile(home + "/.config/fish/conf.d/pinelark-quill.fish"), fishPathBlock(dir));
  }
  for (const char* name : kStartupFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFile(home + "/" + name), block);
    EXPECT_EQ(fileMode(home + "/" + name), 0600);
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), dir + ":/usr/bin:/bin");
  EXPECT_EQ(said(), "");

  // Every POSIX shell that sources the block searches the entry's directory
  // first, however odd the home path.
  for (const char* shell : {"/bin/sh", "/usr/bin/dash"}) {
    SCOPED_TRACE(shell);
    ProcessOptions o;
    o.Args = {shell, "-c", ". \"$1\"; printf %s \"$PATH\"", "sh", home + "/.profile"};
    o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    ProcessResult r = runProcess(o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.Output, dir + ":/usr/bin:/bin");
  }
}

TEST_F(Command, EntrySetsQuillHomePassesArgumentsAndKeepsTmpdirUsable) {
  ASSERT_TRUE(installCommand(app, executable));
  const std::vector<std::string> args = {"a b", "it's", "\"q\"", "$HOME", "", "--flag=x y"};
  std::string argLines;
  for (const std::string& a : args) argLines += "[" + a + "]\n";

  pqtest::TempDir tmp;
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string seen;
  } cases[] = {
      {"usable TMPDIR stays", tmp.path(), tmp.path()},
      {"missing TMPDIR falls back", t / "no/such/dir", app.Root + "/tmp"},
      {"relative TMPDIR falls back", "relative", app.Root + "/tmp"},
  };
  for (const char* shell : {"/bin/sh", "/usr/bin/dash"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      ProcessOptions o;
      o.Args = {shell, entry()};
      o.Args.insert(o.Args.end(), args.begin(), args.end());
      o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + c.tmpdir, "QUILL_HOME=/elsewhere"};
      o.Dir = t.path();
      ProcessResult r = runProcess(o);
      ASSERT_TRUE(r.succeeded());
      EXPECT_EQ(r.Output, "QUILL_HOME=" + app.QuillHome + "\nTMPDIR=" + c.seen + "\n" + argLines);
      EXPECT_TRUE(listDir(tmp.path()).empty());
    }
  }
  EXPECT_EQ(fileMode(app.Root + "/tmp"), 0700);
  EXPECT_FALSE(exists(t / "relative"));
}

TEST_F(Command, SecondRunLeavesStartupFilesByteIdenticalAndUnwritten) {
  for (const char* before : {"", "alias ll='ls -l'", "alias ll='ls -l'\n", "alias ll='ls -l'\n\n\n"}) {
    SCOPED_TRACE(std::string("content: ") + before);
    for (const char* name : kStartupFiles) writeFile(home + "/" + name, before, 0600);
    writeFile(home + "/.bash_profile", before, 0600);
    ASSERT_TRUE(installCommand(app, executable));

    std::map<std::string, std::string> first;
    std::map<std::string, ino_t> nodes;
    for (std::string name : {".profile", ".bashrc", ".zprofile", ".zshrc", ".bash_profile"}) {
      first[name] = readFile(home + "/" + name);
      nodes[name] = inode(home + "/" + name);
      EXPECT_TRUE(endsWith(first[name], "# <<< PineLark Quill CLI <<<\n"));
    }
    const int backups = countPrefix(home, ".");
    ASSERT_TRUE(installCommand(app, executable));
    for (auto& [name, content] : first) {
      SCOPED_TRACE(name);
      EXPECT_EQ(readFile(home + "/" + name), content);
      EXPECT_EQ(inode(home + "/" + name), nodes[name]);
    }
    EXPECT_EQ(countPrefix(home, "."), backups);
    EXPECT_FALSE(exists(home + "/.bash_login"));
    // The entry and the record are rewritten each time, each with a copy.
    EXPECT_EQ(countPrefix(home + "/.local/bin", "quill.bak-"), countPrefix(app.Root, "cli-command.json.bak-"));
  }
}

TEST_F(Command, BlockInTheMiddleMovesToTheEnd) {
  const std::string old =
      "first\n\n# >>> PineLark Quill CLI >>>\nexport PATH='/old':\"$PATH\"\n# <<< PineLark Quill CLI <<<\nafter\n";
  writeFile(home + "/.zshrc", old, 0644);
  ASSERT_TRUE(installCommand(app, executable));
  EXPECT_EQ(readFile(home + "/.zshrc"), "first\n\n\nafter" + pathBlock(home + "/.local/bin"));
  EXPECT_EQ(countPrefix(home, ".zshrc.bak-"), 1);
}

// Every start-up file is judged before anything is written: one that would
// be refused leaves the record, the entry and every other start-up file
// as they were.
TEST_F(Command, ABadStartupFileStopsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;
  } cases[] = {
      {"begin marker without end",
       [](const std::string& p) { writeFile(p, "x\n# >>> PineLark Quill CLI >>>\nexport PATH=/x\n", 0600); },
       "终端配置标记不完整：.bashrc"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "无法更新终端 PATH：.bashrc"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "无法更新终端 PATH：.bashrc"},
      {"dangling link", [this](const std::string& p) { ASSERT_EQ(::symlink((t / "gone").c_str(), p.c_str()), 0); },
       "无法更新终端 PATH：.bashrc（它是链接，指向的不是当前用户的普通文件）"},
      {"link to a directory", [this](const std::string& p) { ASSERT_EQ(::symlink(t.path().c_str(), p.c_str()), 0); },
       "无法更新终端 PATH：.bashrc（它是链接，指向的不是当前用户的普通文件）"},
      {"huge",
       [](const std::string& p) {
         writeFile(p, "", 0600);
         ASSERT_EQ(::truncate(p.c_str(), 64 << 20), 0);
       },
       "无法更新终端 PATH：.bashrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(home);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    c.make(home + "/.bashrc");
    struct stat before;
    ASSERT_EQ(::lstat((home + "/.bashrc").c_str(), &before), 0);

    auto r = installCommand(app, executable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(listDir(home), std::vector<std::string>{".bashrc"});
    EXPECT_FALSE(exists(record()));
    struct stat after;
    ASSERT_EQ(::lstat((home + "/.bashrc").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin");
    EXPECT_FALSE(checkStartupFiles(app).has_value());
  }
}

// Start-up files kept as links into a dotfiles repository are read through
// the link; a change replaces the link's target in its own directory and
// keeps the link; a target that is not a regular file of ours is refused.
TEST_F(Command, LinkedStartupFilesAreUpdatedThroughTheLink) {
  const std::string repo = t / "dotfiles";
  ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
  const std::string block = pathBlock(home + "/.local/bin");
  writeFile(repo + "/bashrc", "alias ll='ls -l'\n", 0644);
  writeFile(repo + "/profile", "umask 022" + block, 0644);
  ASSERT_EQ(::symlink((repo + "/bashrc").c_str(), (home + "/.bashrc").c_str()), 0);
  ASSERT_EQ(::symlink("../../dotfiles/profile", (home + "/.profile").c_str()), 0);
  const ino_t profileInode = inode(repo + "/profile");

  { auto first = installCommand(app, executable); ASSERT_TRUE(first.has_value()) << first.error().text(); }
  EXPECT_EQ(readFile(repo + "/bashrc"), "alias ll='ls -l'" + block);
  EXPECT_EQ(readFile(repo + "/profile"), "umask 022" + block);
  EXPECT_EQ(inode(repo + "/profile"), profileInode);  // already right: not written
  EXPECT_EQ(countPrefix(repo, "profile.bak-"), 0);
  EXPECT_EQ(countPrefix(repo, "bashrc.bak-"), 1);
  EXPECT_EQ(countPrefix(repo, ".write-"), 0);
  struct stat st;
  ASSERT_EQ(::lstat((home + "/.bashrc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((home + "/.profile").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Another user's file behind the link is not ours to change.
  if (pqtest::otherUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and the nobody account";
  writeFile(repo + "/zshrc", "setopt autocd\n", 0644);
  ASSERT_EQ(::chown((repo + "/zshrc").c_str(), pqtest::otherUid(), pqtest::otherGid()), 0);
  ASSERT_EQ(::unlink((home + "/.zshrc").c_str()), 0);
  ASSERT_EQ(::symlink((repo + "/zshrc").c_str(), (home + "/.zshrc").c_str()), 0);
  writeFile(home + "/.zprofile", "", 0600);
  auto r = installCommand(app, executable);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "无法更新终端 PATH：.zshrc（它是链接，指向的不是当前用户的普通文件）");
  EXPECT_EQ(readFile(repo + "/zshrc"), "setopt autocd\n");
  EXPECT_EQ(readFile(home + "/.zprofile"), "");
}

// A hard-linked start-up file would be split in two by a replacement: it
// is refused, by name, before anything is written.
TEST_F(Command, AHardLinkedStartupFileIsRefusedBeforeAnyWrite) {
  writeFile(t / "dotfiles-bashrc", "alias ll='ls -l'\n", 0644);
  ASSERT_EQ(::link((t / "dotfiles-bashrc").c_str(), (home + "/.bashrc").c_str()), 0);
  auto r = installCommand(app, executable);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "无法更新终端 PATH：.bashrc 有多个硬链接，改写会把它们分成两个文件；请先把它改为普通文件或符号链接。");
  EXPECT_EQ(listDir(home), std::vector<std::string>{".bashrc"});
  EXPECT_EQ(readFile(t / "dotfiles-bashrc"), "alias ll='ls -l'\n");
  EXPECT_FALSE(exists(record()));
}

// ~/.bashrc links into a folder another user may write in. That user swaps
// the file there for a link to another file of the victim's, 200 times
// while saves run: every save is refused and no other file is touched.
TEST_F(Command, ALinkThroughAFolderAnotherUserCanChangeIsNeverFollowed) {
  if (pqtest::otherUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and the nobody account";
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string team = t / "team";
  ASSERT_EQ(::mkdir(team.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
  writeFile(team + "/bashrc", "# team\n", 0644);
  ASSERT_EQ(::symlink((team + "/bashrc").c_str(), (home + "/.bashrc").c_str()), 0);
  const std::string gitconfig = home + "/.gitconfig";
  writeFile(gitconfig, "[user]\n\tname = me\n", 0644);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);

  // The other user's loop: their own link to the victim's file, and the
  // team file renamed away and back (the folder lets them).
  pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    const gid_t groups[] = {pqtest::otherGid()};
    if (::setgroups(1, groups) != 0 || ::setgid(pqtest::otherGid()) != 0 || ::setuid(pqtest::otherUid()) != 0)
      ::_exit(126);
    (void)::symlink(gitconfig.c_str(), (team + "/evil").c_str());
    for (;;) {
      (void)::rename((team + "/bashrc").c_str(), (team + "/kept").c_str());
      (void)::symlink(gitconfig.c_str(), (team + "/evil").c_str());
      (void)::rename((team + "/evil").c_str(), (team + "/bashrc").c_str());
      (void)::rename((team + "/bashrc").c_str(), (team + "/evil").c_str());
      (void)::rename((team + "/kept").c_str(), (team + "/bashrc").c_str());
    }
  }
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    if (installCommand(app, executable).has_value()) ++accepted;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(readFile(gitconfig), "[user]\n\tname = me\n");
  EXPECT_EQ(fileMode(gitconfig), 0644);
  EXPECT_EQ(countPrefix(home, ".gitconfig.bak-"), 0);
  EXPECT_FALSE(exists(record()));
  for (const std::string& name : listDir(team)) EXPECT_TRUE(name == "bashrc" || name == "evil" || name == "kept") << name;
}

// Markers count only as whole lines: a home path holding the end marker's
// text must not end the block early.
TEST(StartupBlock, MarkersMatchWholeLinesOnly) {
  const std::string odd = "/home/# <<< PineLark Quill CLI <<</x";
  const std::string block = pathBlock(odd);
  auto once = updateStartupBlock("umask 022\n", block);
  ASSERT_TRUE(once.has_value());
  auto twice = updateStartupBlock(*once, block);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, *once);
  // Quoted inside a line, the markers are no markers at all.
  const std::string inline_ = "echo '# >>> PineLark Quill CLI >>>'\n";
  auto kept = updateStartupBlock(inline_, block);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "echo '# >>> PineLark Quill CLI >>>'" + block);
}

TEST_F(Command, ForeignEntryIsLeftAloneAndNothingIsWritten) {
  writeFile(t / "other-quill", "#!/bin/sh\necho other\n", 0755);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link to another tool",
       [this](const std::string& p) { ASSERT_EQ(::symlink((t / "other-quill").c_str(), p.c_str()), 0); }},
      {"script without the marker",
       [](const std::string& p) { writeFile(p, "#!/bin/sh\nexec /opt/quill \"$@\"\n", 0755); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(home);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/.local/bin").c_str(), 0700), 0);
    c.make(entry());
    ASSERT_EQ(::ftruncate(outFd, 0), 0);
    ASSERT_EQ(::lseek(outFd, 0, SEEK_SET), 0);

    auto installed = installCommand(app, executable);
    ASSERT_TRUE(installed);
    EXPECT_FALSE(*installed) << "reported as written";
    EXPECT_EQ(said(), "现有 ~/.local/bin/quill 由其他工具管理，保持原样；可使用生成的启动入口。\n");
    EXPECT_EQ(listDir(home), std::vector<std::string>{".local"});
    EXPECT_EQ(listDir(home + "/.local/bin"), std::vector<std::string>{"quill"});
    EXPECT_FALSE(exists(record()));
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin");
  }
  EXPECT_EQ(readFile(t / "other-quill"), "#!/bin/sh\necho other\n");
}

// "dir:" would add an empty element, which searches the current directory.
TEST_F(Command, UnsetOrEmptyPathGetsOnlyTheCommandDirectory) {
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    if (unset) {
      env.unset("PATH");
    } else {
      env.set("PATH", "");
    }
    ASSERT_TRUE(installCommand(app, executable));
    EXPECT_EQ(std::string(std::getenv("PATH")), home + "/.local/bin");
  }
}

TEST_F(Command, EntryAsExecutableNeedsARecordNamingAnotherProgram) {
  auto r = installCommand(app, entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "原 CLI 启动入口无效，请重新运行向导安装");
  EXPECT_FALSE(exists(home + "/.profile"));

  // A managed entry installed before passes its recorded program on.
  ASSERT_TRUE(installCommand(app, executable));
  ASSERT_TRUE(installCommand(app, entry()));
  EXPECT_TRUE(contains(readFile(record()), jsonText(executable)));
  EXPECT_TRUE(contains(readFile(entry()), "exec " + shellQuote(executable) + " \"$@\"\n"));
}

// What is ours is decided by identity, not by the text of the path: the
// entry reached through a linked folder or another spelling, or a file
// carrying our marker, maps to the recorded Quill; a record that names the
// entry under any spelling is no record, since the entry would run itself.
TEST_F(Command, ResolveCommandKnowsTheEntryByIdentity) {
  const std::string linked = t / "linked-bin";  // a link to the entry's folder
  const std::string copy = t / "copy/quill";    // our entry, copied elsewhere
  auto recordNaming = [this](const std::string& exe) {
    writeFile(record(), "{\"Executable\":\"" + jsonText(exe) + "\"}", 0600);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;  // empty: the entry's own path
    std::string want;
  } cases[] = {
      {"other path unchanged", [] {}, "/opt/quill/bin/quill", "/opt/quill/bin/quill"},
      {"another program unchanged", [&] { recordNaming(executable); }, executable, executable},
      {"record missing", [] {}, "", ""},
      {"record garbage", [this] { writeFile(record(), "{not json", 0600); }, "", ""},
      {"record a directory", [this] { ASSERT_EQ(::mkdir(record().c_str(), 0700), 0); }, "", ""},
      {"record a fifo", [this] { ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0); }, "", ""},
      {"record names the entry", [&] { recordNaming(entry()); }, "", ""},
      {"record a link",
       [this] {
         writeFile(t / "elsewhere.json", "{\"Executable\":\"/opt/q\"}", 0600);
         ASSERT_EQ(::symlink((t / "elsewhere.json").c_str(), record().c_str()), 0);
       },
       "", ""},
      {"record found", [this] { writeFile(record(), "{\"executable\":\"" + jsonText(executable) + "\"}", 0600); }, "",
       executable},
      {"the entry through a linked folder", [&] { recordNaming(executable); }, linked + "/quill", executable},
      {"the entry by another spelling", [&] { recordNaming(executable); }, home + "//.local/bin/./quill", executable},
      {"a copy of the entry", [&] { recordNaming(executable); }, copy, executable},
      {"record names the entry through the linked folder", [&] { recordNaming(linked + "/quill"); }, "", ""},
      {"record names a copy of the entry", [&] { recordNaming(copy); }, linked + "/quill", ""},
  };
  ASSERT_TRUE(installCommand(app, executable));
  ASSERT_EQ(::symlink((home + "/.local/bin").c_str(), linked.c_str()), 0);
  ASSERT_TRUE(makeDirs(t / "copy"));
  writeFile(copy, readFile(entry()), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(app.Root);
    ASSERT_EQ(::mkdir(app.Root.c_str(), 0700), 0);
    c.arrange();
    EXPECT_EQ(resolveCommand(app, c.path.empty() ? entry() : c.path), c.want);
  }
  // The entry by another spelling passed as the executable is never
  // written to run itself.
  recordNaming(linked + "/quill");
  auto r = installCommand(app, linked + "/quill");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "原 CLI 启动入口无效，请重新运行向导安装");

  // A link in the entry's place is another tool's: the Quill it leads to is
  // no entry of ours.
  ASSERT_EQ(::unlink(entry().c_str()), 0);
  ASSERT_EQ(::symlink(executable.c_str(), entry().c_str()), 0);
  EXPECT_EQ(resolveCommand(app, executable), executable);
}

TEST(PathContains, CleansElementsButNotThroughEmptyOrRelativeOnes) {
  struct Case {
    std::string list;
    std::string dir;
    bool want;
  } cases[] = {
      {"", "/h/.local/bin", false},
      {"/usr/bin:/h/.local/bin", "/h/.local/bin", true},
      {"/usr/bin:/h/.local/bin/", "/h/.local/bin", true},
      {"/h//.local/bin:/usr/bin", "/h/.local/bin", true},
      {"/h/./x/../.local/bin", "/h/.local/bin/", true},
      {"::/usr/bin:", "/h/.local/bin", false},
      {".local/bin:h/.local/bin", "/h/.local/bin", false},
      {"/h/.local/bin2:/h/.local", "/h/.local/bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(pathContains(c.list, c.dir), c.want);
  }
}


// With ZDOTDIR elsewhere, zsh reads its start-up files there; fish reads
// conf.d in its configuration directory. Each gets the block, and a real
// shell of each kind then finds the command entry first. A second run
// changes nothing. Shells that are not installed are skipped.
TEST_F(Command, ZshWithZdotdirAndFishFindTheCommand) {
  const std::string zdot = t / "zsh dir";
  const std::string config = t / "config";
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((config + "/fish").c_str(), 0700), 0);
  env.set("ZDOTDIR", zdot);
  env.set("XDG_CONFIG_HOME", config);
  ASSERT_TRUE(installCommand(app, executable));

  const std::string dir = home + "/.local/bin";
  const std::string fishFile = config + "/fish/conf.d/pinelark-quill.fish";
  EXPECT_EQ(readFile(zdot + "/.zshrc"), pathBlock(dir));
  EXPECT_EQ(readFile(zdot + "/.zprofile"), pathBlock(dir));
  EXPECT_EQ(readFile(fishFile), fishPathBlock(dir));
  EXPECT_EQ(fileMode(fishFile), 0600);

  const std::vector<std::string> written = {zdot + "/.zshrc", zdot + "/.zprofile", fishFile, home + "/.zshrc"};
  std::vector<ino_t> inodes;
  for (const std::string& f : written) inodes.push_back(inode(f));
  ASSERT_TRUE(installCommand(app, executable));
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(inode(written[i]), inodes[i]) << written[i];
  EXPECT_EQ(countPrefix(zdot, ".zshrc.bak-"), 0);

  const std::vector<std::string> shellEnv = {"HOME=" + home, "ZDOTDIR=" + zdot, "XDG_CONFIG_HOME=" + config,
                                             "PATH=/usr/bin:/bin", "TERM=dumb"};
  struct Shell {
    const char* name;
    std::vector<std::string> args;
  } shells[] = {
      {"zsh", {"-i", "-c", "command -v quill"}},
      {"zsh", {"-l", "-c", "command -v quill"}},
      {"fish", {"-c", "command -v quill"}},
  };
  int ran = 0;
  for (const Shell& sh : shells) {
    auto path = lookPath(sh.name);
    if (!path) continue;
    SCOPED_TRACE(std::string(sh.name) + " " + sh.args[0]);
    std::vector<std::string> args = {*path};
    args.insert(args.end(), sh.args.begin(), sh.args.end());
    ProcessResult r = runProcess({.Args = args, .Env = shellEnv, .Limit = std::chrono::seconds(20)});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(trimSpace(r.Output), entry());
    ++ran;
  }
  if (ran < 3) GTEST_SKIP() << "zsh or fish is not installed; only the files were checked";
}

}  // namespace
}  // namespace pq
