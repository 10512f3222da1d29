// The runner copy, launcher scripts and desktop entries.
#include "store/launchers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "base/text.h"
#include "fs/atomic_file.h"
#include "support/child.h"
#include "support/file_checks.h"
#include "support/launch_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

namespace pq {
namespace {

using pqtest::exists;
using pqtest::fileMode;
using pqtest::readFile;
using pqtest::TempDir;

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

int countBackups(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string base = path.substr(path.rfind('/') + 1) + ".bak-";
  int n = 0;
  for (const std::string& name : pqtest::listTree(dir)) n += startsWith(name, base) ? 1 : 0;
  return n;
}

// A home, a data directory and a console; XDG_DATA_HOME unset and a PATH
// without "xdg-user-dir" unless a test puts one there.
class Shortcuts : public ::testing::Test {
 protected:
  Shortcuts() {
    home = t / "home";
    bin = t / "bin";
    pqtest::makeDirs(home);
    pqtest::makeDirs(bin);
  }
  App makeApp(const std::string& os = "linux") {
    return App{.Home = home, .Root = t / "da'ta dir", .QuillHome = home + "/.quill", .OS = pq::OS(os), .UI = ui.ui()};
  }

  TempDir t;
  std::string home, bin;
  pqtest::ScopedEnv env{{{"XDG_DATA_HOME", std::nullopt}, {"PATH", t / "bin"}}};
  pqtest::UIHarness ui{""};
};

TEST(DesktopArg, QuotesForTheExecLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/runner", "\"/opt/runner\""},
      {"/my dir/runner", "\"/my dir/runner\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"a`id`", "\"a\\`id\\`\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"100%u", "\"100%%u\""},
      {"\\\"$`%", "\"\\\\\\\"\\$\\`%%\""},
      {"it's", "\"it's\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(desktopArg(in), want);
  }
}

TEST(LauncherTexts, AreExactlyTheFixedLayout) {
  EXPECT_EQ(launcherScript("/da'ta dir", "/p q/it's/pinelark-quill-setup", "pinelark-backup"),
            "#!/bin/sh\n"
            "export PINELARK_QUILL_ROOT='/da'\"'\"'ta dir'\n"
            "'/p q/it'\"'\"'s/pinelark-quill-setup' launch 'pinelark-backup'\n"
            "result=$?\n"
            "if [ \"$result\" -ne 0 ] && [ -t 0 ]; then printf '启动未完成，请查看上方提示。按回车关闭窗口…'; read -r "
            "reply; fi\n"
            "exit \"$result\"\n");
  EXPECT_EQ(desktopEntry(launcherLabel("pinelark-backup"), "/p q/a\"b$c`d\\e%f", "pinelark-backup"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=启动 Quill（备用线路）\n"
            "Comment=PineLark Quill 命令行\n"
            "Exec=\"/p q/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" launch pinelark-backup\n"
            "Terminal=true\n"
            "Categories=Development;\n");
  // A line break in a value stays inside it, escaped, and adds no key.
  const std::string entry = desktopEntry("L", "/a\nExec=/bin/evil\t\r", "pinelark");
  EXPECT_TRUE(contains(entry, "Exec=\"/a\\nExec=/bin/evil\\t\\r\" launch pinelark\n")) << entry;
  EXPECT_EQ(pqtest::countOf(entry, "\n"), 7u);
}

// The XDG rules ignore a relative XDG_DATA_HOME: the menu folder is then
// the default one, never a folder below the current directory.
TEST_F(Shortcuts, ARelativeXdgDataHomeIsIgnored) {
  App app = makeApp();
  for (const char* value : {"", "rel/data", "./data"}) {
    SCOPED_TRACE(value);
    env.set("XDG_DATA_HOME", value);
    EXPECT_EQ(menuFolder(app), home + "/.local/share/applications");
  }
  env.set("XDG_DATA_HOME", t / "abs");
  EXPECT_EQ(menuFolder(app), t / "abs/applications");
}

TEST_F(Shortcuts, LinuxWritesScriptMenuEntryAndDesktopEntryWithBackups) {
  pqtest::makeDirs(home + "/Desktop");
  env.set("XDG_DATA_HOME", t / "xdg data");
  App app = makeApp();
  struct Case {
    std::string profile, label;
  };
  for (const Case& c : {Case{"pinelark", "启动 Quill"}, Case{"pinelark-backup", "启动 Quill（备用线路）"},
                        Case{"pinelark-custom", "启动 Quill（自定义服务）"}}) {
    SCOPED_TRACE(c.profile);
    const std::vector<std::string> want = {app.Root + "/launchers/" + c.label + ".sh",
                                           t / "xdg data/applications/" + c.profile + "-quill.desktop",
                                           home + "/Desktop/" + c.label + ".desktop"};
    for (int round = 0; round < 2; ++round) {
      auto written = shortcuts(app, "/opt/run ner", c.profile);
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(*written, want);
    }
    EXPECT_EQ(readFile(want[0]), launcherScript(app.Root, "/opt/run ner", c.profile));
    EXPECT_EQ(readFile(want[1]), desktopEntry(c.label, "/opt/run ner", c.profile));
    EXPECT_EQ(readFile(want[2]), readFile(want[1]));
    for (const std::string& path : want) {
      EXPECT_EQ(fileMode(path), 0700) << path;
      EXPECT_EQ(countBackups(path), 1) << path;
    }
  }
  std::string notices;
  for (int i = 0; i < 6; ++i) notices += "Linux 桌面若提示不信任此入口，请右键选择“允许启动”。\n";
  EXPECT_EQ(ui.output(), notices);
}

// The desktop folder comes from user-dirs.dirs, read as text: a value that
// would run a command in a shell is only a strange folder name here.
TEST_F(Shortcuts, DesktopFolderComesFromUserDirsWhenItIsUsable) {
  struct Case {
    const char* name;
    std::optional<std::string> dirs;  // the content of user-dirs.dirs, or no file
    bool homeDesktop;                 // Home/Desktop exists
    std::string want;                 // below Home: where the desktop entry goes ("" for nowhere)
    std::optional<std::string> env = std::nullopt;  // XDG_DESKTOP_DIR in the environment, below Home
  };
  const std::vector<Case> cases = {
      {"relative to HOME", "# written by a tool\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n", true, "桌面"},
      {"absolute", "XDG_DESKTOP_DIR=\"" + home + "/Schreib tisch\"\n", true, "Schreib tisch"},
      {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", true, "a\"b"},
      {"the last setting counts", "XDG_DESKTOP_DIR=\"$HOME/x\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n", true, "桌面"},
      {"a command is text", "XDG_DESKTOP_DIR=\"$HOME/$(touch pwned)\"\n", true, "$(touch pwned)"},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", true, "Desktop"},
      {"relative path", "XDG_DESKTOP_DIR=\"桌面\"\n", true, "Desktop"},
      {"unquoted", "XDG_DESKTOP_DIR=$HOME/桌面\n", true, "桌面"},
      {"braces", "XDG_DESKTOP_DIR=\"${HOME}/桌面\"\n", true, "桌面"},
      {"braces, unquoted", "XDG_DESKTOP_DIR=${HOME}/桌面  # a comment\n", true, "桌面"},
      {"unquoted with a quote inside", "XDG_DESKTOP_DIR=$HOME/a\"b\n", true, "Desktop"},
      {"only the environment", std::nullopt, true, "桌面", "桌面"},
      {"the file before the environment", "XDG_DESKTOP_DIR=\"$HOME/x\"\n", true, "x", "桌面"},
      {"a file without it leaves the environment", "XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", true, "桌面", "桌面"},
      {"other folders only", "XDG_DOWNLOAD_DIR=\"$HOME/桌面\"\n", true, "Desktop"},
      {"no file", std::nullopt, true, "Desktop"},
      {"no file, no Desktop", std::nullopt, false, ""},
      {"home itself, no Desktop", "XDG_DESKTOP_DIR=\"$HOME\"\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(home);
    pqtest::makeDirs(home);
    for (const char* d : {"桌面", "Schreib tisch", "a\"b", "x", "$(touch pwned)"}) pqtest::makeDirs(home + "/" + d);
    if (c.homeDesktop) pqtest::makeDirs(home + "/Desktop");
    pqtest::makeDirs(home + "/.config");
    if (c.dirs) pqtest::writeFile(home + "/.config/user-dirs.dirs", *c.dirs, 0600);
    pqtest::ScopedEnv vars({{"HOME", home},
                            {"XDG_CONFIG_HOME", std::nullopt},
                            {"XDG_DESKTOP_DIR", c.env ? std::optional<std::string>(home + "/" + *c.env) : std::nullopt}});
    pqtest::UIHarness console("");
    App app{.Home = home, .Root = t / "root", .OS = pq::OS("linux"), .UI = console.ui()};

    auto written = shortcuts(app, "/opt/runner", "pinelark");
    ASSERT_TRUE(written);
    if (c.want.empty()) {
      EXPECT_EQ(written->size(), 2u);
      EXPECT_EQ(console.output(), "");
    } else {
      ASSERT_EQ(written->size(), 3u);
      EXPECT_EQ(written->back(), home + "/" + c.want + "/启动 Quill.desktop");
      EXPECT_TRUE(exists(written->back()));
    }
    EXPECT_FALSE(exists(home + "/pwned"));
  }
}

TEST_F(Shortcuts, OnlyTheLauncherScriptIsEssential) {
  App app = makeApp();
  // The menu folder is blocked by a file: reported, and the rest goes on.
  pqtest::makeDirs(home + "/.local/share");
  pqtest::writeFile(home + "/.local/share/applications", "", 0600);
  pqtest::makeDirs(home + "/Desktop");
  auto written = shortcuts(app, "/opt/runner", "pinelark");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            (std::vector<std::string>{app.Root + "/launchers/启动 Quill.sh", home + "/Desktop/启动 Quill.desktop"}));
  EXPECT_EQ(ui.output(),
            "应用菜单无法写入，仍可使用 .sh 启动入口。\n"
            "Linux 桌面若提示不信任此入口，请右键选择“允许启动”。\n");

  // A launcher path taken by a directory stops everything else.
  pqtest::removeTree(home + "/Desktop/启动 Quill.desktop");
  pqtest::makeDirs(app.Root + "/launchers/启动 Quill（备用线路）.sh");
  auto refused = shortcuts(app, "/opt/runner", "pinelark-backup");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "拒绝覆盖链接或特殊文件");
  EXPECT_FALSE(exists(home + "/Desktop/启动 Quill（备用线路）.desktop"));
}

TEST_F(Shortcuts, MacOSWritesTheScriptAndItsDesktopCopy) {
  App app = makeApp("darwin");
  auto noDesktop = shortcuts(app, "/opt/runner", "pinelark-backup");
  ASSERT_TRUE(noDesktop);
  EXPECT_EQ(*noDesktop, std::vector<std::string>{app.Root + "/launchers/启动 Quill（备用线路）.command"});

  pqtest::makeDirs(home + "/Desktop");
  auto written = shortcuts(app, "/opt/runner", "pinelark-backup");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), 2u);
  EXPECT_EQ((*written)[1], home + "/Desktop/启动 Quill（备用线路）.command");
  EXPECT_EQ(readFile((*written)[1]), readFile((*written)[0]));
  EXPECT_EQ(fileMode((*written)[1]), 0700);
  EXPECT_EQ(ui.output(), "");

  pqtest::makeDirs(home + "/Desktop/启动 Quill.command");
  auto blocked = shortcuts(app, "/opt/runner", "pinelark");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->size(), 1u);
  EXPECT_EQ(ui.output(), "桌面无法写入，请使用上方启动入口目录。\n");
}

// The launcher script run by /bin/sh: a fake runner in a folder whose name
// has a quote and a blank records how it was called.
TEST_F(Shortcuts, LauncherScriptStartsTheRunnerAndWaitsOnlyAfterAFailureOnATerminal) {
  App app = makeApp();
  const std::string runner = t / "it's a dir/pinelark-quill-setup";
  pqtest::makeDirs(t / "it's a dir");
  pqtest::writeScript(runner, "{ for a in \"$@\"; do echo \"$a\"; done; echo \"$PINELARK_QUILL_ROOT\"; } > " +
                                  shellQuote(t / "called") + "\nexit $(cat " + shellQuote(t / "status") + ")\n");
  auto written = shortcuts(app, runner, "pinelark-backup");
  ASSERT_TRUE(written);
  const std::string script = written->front();
  const std::string prompt = "启动未完成，请查看上方提示。按回车关闭窗口…";
  auto env = pqtest::baseEnv(home);

  pqtest::writeFile(t / "status", "0");
  {
    pqtest::PtySession s({"/bin/sh", script}, env);
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(s.output().find(prompt), std::string::npos);
    EXPECT_EQ(readFile(t / "called"), "launch\npinelark-backup\n" + app.Root + "\n");
  }
  pqtest::writeFile(t / "status", "3");
  {
    pqtest::PtySession s({"/bin/sh", script}, env);
    ASSERT_TRUE(s.waitFor(prompt));
    s.send("\n");
    EXPECT_EQ(s.wait(), 3);
  }
  auto piped = pqtest::runProgram({"/bin/sh", script}, {.env = env});
  EXPECT_EQ(piped.status, 3);
  EXPECT_EQ(piped.out, "");
}

TEST(CopyRunner, CopiesEachBuildOnceUnderItsDigest) {
  TempDir t;
  pqtest::UIHarness ui("");
  App app{.Home = t.path(), .Root = t / "root", .OS = pq::OS("linux"), .UI = ui.ui()};
  pqtest::writeFile(t / "build1", "first build", 0755);
  pqtest::writeFile(t / "build2", "second build", 0755);

  auto first = copyRunner(app, {.Source = t / "build1"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, app.Root + "/programs/1.1.5-" + sha256Hex("first build").substr(0, 12) + "/pinelark-quill-setup");
  EXPECT_EQ(readFile(*first), "first build");
  EXPECT_EQ(fileMode(*first), 0700);

  // A runnable program of ours at the runner path is this build's runner:
  // never rewritten.
  ASSERT_EQ(::chmod(first->c_str(), 0500), 0);
  auto again = copyRunner(app, {.Source = t / "build1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fileMode(*first), 0500);

  auto second = copyRunner(app, {.Source = t / "build2"});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(readFile(*second), "second build");
  EXPECT_TRUE(exists(*first));

  auto missing = copyRunner(app, {.Source = t / "gone"});
  EXPECT_FALSE(missing);

  auto self = copyRunner(app);
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(readFile(*self), readFile("/proc/self/exe"));
}

// Anything else at the runner path would leave every launcher printing
// "not found": the copy fails, naming the path, and the thing is left.
TEST(CopyRunner, SomethingElseAtTheRunnerPathIsAFailure) {
  TempDir t;
  pqtest::UIHarness ui("");
  App app{.Home = t.path(), .Root = t / "root", .OS = pq::OS("linux"), .UI = ui.ui()};
  pqtest::writeFile(t / "build", "a build", 0755);
  const std::string runner =
      app.Root + "/programs/1.1.5-" + sha256Hex("a build").substr(0, 12) + "/pinelark-quill-setup";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"dangling link", [&] { ASSERT_EQ(::symlink((t / "gone").c_str(), runner.c_str()), 0); }},
      {"link to the build", [&] { ASSERT_EQ(::symlink((t / "build").c_str(), runner.c_str()), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(runner.c_str(), 0700), 0); }},
      {"file that cannot run", [&] { pqtest::writeFile(runner, "a build", 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::removeTree(app.Root);
    pqtest::makeDirs(parentDir(runner));
    c.make();
    auto r = copyRunner(app, {.Source = t / "build"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "启动入口使用的程序副本无效：" + runner + " 不是可运行的普通文件；请删除它后重新运行向导。");
  }
}

}  // namespace
}  // namespace pq
