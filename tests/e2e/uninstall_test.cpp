// `uninstall` after real wizard runs: every start-up file back to what it was
// byte for byte (the user's later edits kept), nothing of ours left outside
// Quill's own directory and the backups, and real shells no longer finding
// quill. What is the user's stays and is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <set>

#include "e2e/user_machine.h"
#include "support/file_checks.h"

namespace {

using pqtest::exists;
using pqtest::kKey;
using pqtest::readFile;
using pqtest::UserMachine;
using pqtest::writeFile;

const std::string kSystemPath = "/usr/bin:/bin";

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Machine {
  UserMachine m;
  std::string zdot = m.home() + "/zdot";

  explicit Machine(pqtest::FakeService s = {}) : m(std::move(s)) {}

  std::vector<std::string> env() const {
    auto e = m.env(kSystemPath);
    e.push_back("ZDOTDIR=" + zdot);
    return e;
  }
  pqtest::RunResult run(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> argv = {PQ_TEST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return pqtest::runProgram(argv, {.env = env(), .input = input, .cwd = m.home()});
  }
  // What `command -v quill` gives in a shell that read its start-up files.
  std::string found(const std::vector<std::string>& shell) const {
    std::vector<std::string> argv = shell;
    const bool fish = shell[0].ends_with("fish");
    argv.push_back("-c");
    argv.push_back(fish ? "command -v quill; or echo none" : "command -v quill || echo none");
    auto e = env();
    e.push_back("XDG_CONFIG_HOME=" + m.home() + "/.config");
    auto r = pqtest::runProgram(argv, {.env = e, .input = "", .cwd = m.home()});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// Appends a line of the user's to `path`; returns `path`.
std::string appendTo(const std::string& path) {
  writeFile(path, readFile(path) + "# added while the question waited\n", 0700);
  return path;
}

// The one installed Quill of the machine.
std::string onlyRuntime(const Machine& x) {
  const std::string runtimes = x.m.root() + "/runtimes";
  for (const auto& name : pqtest::listDir(runtimes)) {
    if (!name.starts_with(".")) return runtimes + "/" + name;
  }
  ADD_FAILURE() << "no runtime in " << runtimes;
  return runtimes;
}

const std::vector<std::vector<std::string>> kShells = {
    {"/usr/bin/bash", "-i"}, {"/usr/bin/bash", "-l"}, {"/usr/bin/zsh", "-l", "-i"}, {"/usr/bin/fish", "-l"}};

TEST(Uninstall, TakesBackEverythingOfOursAndRestoresStartupFilesByteForByte) {
  pqtest::FakeService s;
  s.models["custom.pinelark.test"] = {"zeta-chat"};
  s.keys.push_back("sk-custom-abcdefgh");
  Machine x(s);
  x.m.site().route("custom.pinelark.test");
  const std::string home = x.m.home();

  // The user's files before the wizard: a .bashrc linked into a dotfiles
  // folder, files with no, one and several final line feeds, zsh's own
  // directory and fish's.
  std::map<std::string, std::string> before = {
      {home + "/dotfiles/bashrc", "alias ll='ls -l'\n\n\n"},
      {home + "/.profile", "# profile\n"},
      {home + "/.bash_profile", "# login, no final line feed"},
      {x.zdot + "/.zshrc", "# zsh\n"},
  };
  ASSERT_EQ(::system(("mkdir -p '" + home + "/dotfiles' '" + x.zdot + "' '" + home + "/.config/fish/conf.d'").c_str()), 0);
  for (const auto& [path, text] : before) writeFile(path, text);
  ASSERT_EQ(::symlink((home + "/dotfiles/bashrc").c_str(), (home + "/.bashrc").c_str()), 0);
  std::set<std::string> untouched;
  for (const auto& rel : pqtest::listTree(home)) untouched.insert(rel);

  // A fresh machine: Quill is downloaded and installed; then a custom line.
  auto r = x.run({}, std::string("1\n\n1\n1\n") + kKey + "\n\n2\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = x.run({}, "1\n2\nhttps://custom.pinelark.test\nsk-custom-abcdefgh\n\n2\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& shell : kShells) EXPECT_EQ(x.found(shell), home + "/.local/bin/quill") << shell[0] << shell[1];

  // The user edits .profile after the wizard.
  writeFile(home + "/.profile", readFile(home + "/.profile") + "export EDITED=1\n");
  before[home + "/.profile"] += "export EDITED=1\n";

  // Without a terminal and without --yes: the list, and nothing removed.
  r = x.run({"uninstall"}, "");
  EXPECT_EQ(r.status, 1);
  for (const char* text : {"将删除：", "终端 PATH 设置（只去掉标记段，其余内容不变）：", "quill 命令入口：", "启动入口：",
                           "桌面和应用菜单入口：", "已安装的 Quill：", "下载的安装包：", "启动入口使用的程序副本：",
                           "启动配置：", "命令记录：", "数据目录（清空后删除）：", "将保留：",
                           "Quill 的配置目录，config.toml 和各线路的配置文件里有你的 API Key", " MB）"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  EXPECT_NE(r.err.find("没有终端可以确认；确认无误后请加上 --yes 重新运行"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(home + "/.local/bin/quill"));

  r = x.run({"uninstall", "--yes"}, "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("卸载完成。"), std::string::npos) << r.out;

  for (const auto& [path, text] : before) {
    EXPECT_EQ(readFile(path), text) << path;
    EXPECT_EQ(pqtest::fileMode(path), 0644) << path;
  }
  struct stat st;
  EXPECT_TRUE(::lstat((home + "/.bashrc").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  // Made by the wizard alone: gone again.
  for (const std::string& path : {home + "/.zprofile", home + "/.zshrc", x.zdot + "/.zprofile",
                                  home + "/.config/fish/conf.d/pinelark-quill.fish", home + "/.local/bin/quill",
                                  x.m.root(), home + "/Documents/PineLark-Quill"}) {
    EXPECT_FALSE(exists(path)) << path;
  }
  // Every other file is the user's, Quill's own or a backup copy; folders
  // the wizard made may stay empty.
  for (const auto& rel : pqtest::listTree(home)) {
    if (rel.starts_with(".quill") || rel.find(".bak-") != std::string::npos || untouched.count(rel) != 0) continue;
    if (isDirectory(home + "/" + rel)) continue;
    ADD_FAILURE() << "left behind: " << rel;
  }
  for (const auto& shell : kShells) EXPECT_EQ(x.found(shell), "none") << shell[0] << shell[1];

  // A second run finds nothing; a wizard run sets everything up again.
  r = x.run({"uninstall"}, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("没有找到本程序安装的内容，无需卸载。"), std::string::npos) << r.out;
  r = x.run({}, std::string("1\n\n1\n1\n") + kKey + "\n\n2\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& shell : kShells) EXPECT_EQ(x.found(shell), home + "/.local/bin/quill") << shell[0] << shell[1];
}

TEST(Uninstall, KeepsAndNamesAForeignCommandAndAHandEditedLauncher) {
  Machine x;
  const std::string home = x.m.home();
  const std::string foreign = "#!/bin/sh\necho another tool\n";
  ASSERT_EQ(::system(("mkdir -p '" + home + "/.local/bin'").c_str()), 0);
  writeFile(home + "/.local/bin/quill", foreign, 0755);
  x.m.installQuillOutsideHome();
  auto r = pqtest::runProgram({PQ_TEST_BINARY}, {.env = x.m.env(x.m.tools() + "/bin:" + kSystemPath),
                                                 .input = std::string("1\n1\n1\n") + kKey + "\n\n2\n",
                                                 .cwd = home});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string edited = x.m.root() + "/launchers/启动 Quill（备用线路）.sh";
  writeFile(edited, readFile(edited) + "# mine\n", 0700);

  r = x.run({"uninstall", "--yes"}, "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(home + "/.local/bin/quill"), foreign);
  EXPECT_NE(readFile(edited).find("# mine\n"), std::string::npos);
  EXPECT_FALSE(exists(x.m.root() + "/launchers/启动 Quill.sh"));
  EXPECT_FALSE(exists(x.m.root() + "/profiles"));
  for (const std::string& text :
       {home + "/.local/bin/quill：不是本程序写入的命令入口（没有本程序的标记），保留",
        edited + "：与本程序写入的内容不同（可能被手动修改过），保留", x.m.root() + " 中还有其他文件，保留。"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  // The Quill found on PATH is not ours and stays.
  EXPECT_TRUE(exists(x.m.tools() + "/bin/quill"));
}

TEST(Uninstall, OnATerminalAsksOnceWithCancelFirst) {
  Machine x;
  x.m.installQuillOutsideHome();
  auto r = pqtest::runProgram({PQ_TEST_BINARY}, {.env = x.m.env(x.m.tools() + "/bin:" + kSystemPath),
                                                 .input = std::string("1\n1\n1\n") + kKey + "\n\n2\n",
                                                 .cwd = x.m.home()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string entry = x.m.home() + "/.local/bin/quill";
  {
    // Enter alone takes the highlighted default: nothing is removed.
    pqtest::PtySession s({PQ_TEST_BINARY, "uninstall"}, x.env(), x.m.home());
    ASSERT_TRUE(s.expect("确认卸载")) << s.output();
    s.send("\r");
    ASSERT_TRUE(s.expect("✓ 确认卸载：取消")) << s.output();
    EXPECT_EQ(s.wait(), 1);
    EXPECT_NE(s.output().find("已取消，没有删除任何内容"), std::string::npos) << s.output();
    EXPECT_TRUE(exists(entry));
  }
  pqtest::PtySession s({PQ_TEST_BINARY, "uninstall"}, x.env(), x.m.home());
  ASSERT_TRUE(s.expect("确认卸载")) << s.output();
  s.send("\033[A");
  s.send("\r");
  ASSERT_TRUE(s.expect("✓ 确认卸载：删除以上内容")) << s.output();
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_FALSE(exists(entry));
  EXPECT_FALSE(exists(x.m.root()));
}

// A flag it does not know removes nothing and shows the forms it takes.
TEST(Uninstall, AnUnknownFlagShowsTheUsage) {
  Machine x;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"uninstall", "--force"}, {"uninstall", "--yes", "--yes"}, {"uninstall", "-y"}}) {
    auto r = x.run(args, "");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("卸载参数无效。用法：pinelark-quill-setup uninstall [--yes]"), std::string::npos) << r.err;
  }
}

// The user changes something of ours while the question is open: it was
// judged before the change, so it stays, is named, and the run does not
// say it is done. Each kind the plan judges: a start-up file the wizard
// made (only our block), a launcher, a menu entry, the installed Quill
// (a file added to it, its program changed in place keeping size and
// time), a linked start-up file turned to another file, and fish's folder
// replaced by a link to a copy.
TEST(Uninstall, SomethingChangedWhileTheQuestionWaitsStaysAndTheRunFails) {
  struct Case {
    const char* name;
    // What is named as changed, after the change has been made.
    std::string (*change)(const Machine&);
  } cases[] = {
      {"start-up file", [](const Machine& x) { return appendTo(x.zdot + "/.zshrc"); }},
      {"launcher", [](const Machine& x) { return appendTo(x.m.root() + "/launchers/启动 Quill.sh"); }},
      {"menu entry",
       [](const Machine& x) { return appendTo(x.m.home() + "/.local/share/applications/pinelark-quill.desktop"); }},
      {"a file added to the installed Quill",
       [](const Machine& x) {
         const std::string runtime = onlyRuntime(x);
         writeFile(runtime + "/notes.txt", "mine");
         return runtime;
       }},
      {"the installed Quill changed in place",
       [](const Machine& x) {
         const std::string runtime = onlyRuntime(x);
         const std::string quill = runtime + "/bin/quill";
         struct stat st;
         EXPECT_EQ(::stat(quill.c_str(), &st), 0);
         std::string text = readFile(quill);
         text[text.size() - 2] = text[text.size() - 2] == '#' ? '!' : '#';
         const int fd = ::open(quill.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         ::close(fd);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, quill.c_str(), times, 0), 0);
         return runtime;
       }},
      {"a linked start-up file turned elsewhere",
       [](const Machine& x) {
         const std::string dots = x.m.home() + "/dots";
         EXPECT_EQ(::system(("cp -p '" + dots + "/zshrc' '" + dots + "/other' && ln -sfn '" + dots + "/other' '" +
                             x.zdot + "/.zshrc'").c_str()),
                   0);
         return dots + "/zshrc";
       }},
      {"fish's folder replaced by a link to a copy",
       [](const Machine& x) {
         const std::string confd = x.m.home() + "/.config/fish/conf.d";
         EXPECT_EQ(::system(("cp -a '" + confd + "' '" + x.m.home() + "/confd-copy' && rm -rf '" + confd + "' && ln -s '" +
                             x.m.home() + "/confd-copy' '" + confd + "'").c_str()),
                   0);
         return confd + "/pinelark-quill.fish";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine x;
    ASSERT_EQ(::mkdir(x.zdot.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((x.m.home() + "/dots").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((x.m.home() + "/.config").c_str(), 0700), 0);
    ASSERT_EQ(::system(("mkdir -p '" + x.m.home() + "/.config/fish/conf.d'").c_str()), 0);
    if (std::string(c.name).starts_with("a linked")) {
      writeFile(x.m.home() + "/dots/zshrc", "export USERVAR=1\n");
      ASSERT_EQ(::symlink((x.m.home() + "/dots/zshrc").c_str(), (x.zdot + "/.zshrc").c_str()), 0);
    }
    auto r = x.run({}, std::string("1\n\n1\n1\n") + kKey + "\n\n2\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    pqtest::PtySession s({PQ_TEST_BINARY, "uninstall"}, x.env(), x.m.home());
    ASSERT_TRUE(s.expect("确认卸载")) << s.output();
    const std::string named = c.change(x);
    s.send("\033[A");
    s.send("\r");
    EXPECT_NE(s.wait(), 0) << s.output();
    EXPECT_NE(s.output().find("文件在确认期间被改动：" + named), std::string::npos) << s.output();
    EXPECT_EQ(s.output().find("卸载完成"), std::string::npos) << s.output();
    EXPECT_TRUE(exists(named));
  }
}

// A wizard that asked its questions before an uninstall ran: the Quill it
// installed is gone when it saves, so it saves nothing and says so instead
// of reporting success over a removed runtime.
TEST(Uninstall, AWizardThatSavesAfterAnUninstallDoesNotClaimSuccess) {
  Machine x;
  auto r = x.run({}, std::string("1\n\n1\n1\n") + kKey + "\n\n2\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  pqtest::PtySession s({PQ_TEST_BINARY}, x.env(), x.m.home());
  for (const char* menu : {"✓ 开始部署", "✓ 选择服务", "✓ 选择线路"}) {
    ASSERT_TRUE(s.expect("↑/↓ 选择 · Enter 确认 · Esc 取消")) << s.output();
    s.send("\r");
    ASSERT_TRUE(s.expect(menu)) << s.output();
  }
  ASSERT_TRUE(s.expect("粘贴 API Key")) << s.output();
  s.sendHidden(std::string(kKey) + "\r");
  // The uninstall runs while the model question waits.
  ASSERT_TRUE(s.expect("选择模型", 30000)) << s.output();
  r = x.run({"uninstall", "--yes"}, "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  s.send("\r");
  EXPECT_NE(s.wait(), 0) << s.output();
  EXPECT_NE(s.output().find("所选的 Quill 已不存在（可能刚被卸载）"), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("=== 第 4 步：配置已保存，可以启动 ==="), std::string::npos) << s.output();
  EXPECT_FALSE(exists(x.m.home() + "/.local/bin/quill"));
}

}  // namespace
