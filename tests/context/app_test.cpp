#include "context/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

namespace {

using pqtest::ScopedEnv;
using pqtest::TempDir;

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf);
}

TEST(NewApp, Paths) {
  TempDir t;
  std::string home = t / "home";
  ::mkdir(home.c_str(), 0700);
  const std::string defaultRoot = home + "/.config/PineLarkQuill";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // value "-" unsets
    std::vector<std::string> records;                      // where cli-command.json exists ("dir:" makes a directory)
    std::string quillHome;
    std::string root;
  } cases[] = {
      {"defaults", {}, {}, home + "/.quill", defaultRoot},
      {"empty QUILL_HOME", {{"QUILL_HOME", ""}}, {}, home + "/.quill", defaultRoot},
      {"relative QUILL_HOME", {{"QUILL_HOME", "rel/./q//"}}, {}, cwd() + "/rel/q", defaultRoot},
      {"absolute QUILL_HOME cleaned", {{"QUILL_HOME", "/x/../y//q/"}}, {}, "/y/q", defaultRoot},
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", t / "cfg"}}, {}, home + "/.quill", t / "cfg/PineLarkQuill"},
      {"relative root override ignored", {{"PINELARK_QUILL_ROOT", "rel/root"}}, {}, home + "/.quill", defaultRoot},
      {"absolute root override kept as typed",
       {{"PINELARK_QUILL_ROOT", t / "r//x/"}},
       {},
       home + "/.quill",
       t / "r//x/"},
      {"override loses to an earlier installation",
       {{"PINELARK_QUILL_ROOT", t / "r"}},
       {home + "/.local/share/PineLarkQuill"},
       home + "/.quill",
       home + "/.local/share/PineLarkQuill"},
      {"override with its own record wins",
       {{"PINELARK_QUILL_ROOT", t / "r"}},
       {t / "r", home + "/.PineLarkQuill"},
       home + "/.quill",
       t / "r"},
      {"third candidate", {}, {home + "/.PineLarkQuill"}, home + "/.quill", home + "/.PineLarkQuill"},
      {"a record that is a directory counts",
       {},
       {"dir:" + home + "/.PineLarkQuill"},
       home + "/.quill",
       home + "/.PineLarkQuill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", home).unset("XDG_CONFIG_HOME").unset("QUILL_HOME").unset("PINELARK_QUILL_ROOT");
    for (const auto& [k, v] : c.env) env.set(k, v);
    std::vector<std::string> made;
    for (std::string r : c.records) {
      bool dir = r.rfind("dir:", 0) == 0;
      if (dir) r = r.substr(4);
      ASSERT_EQ(::system(("mkdir -p '" + r + "'").c_str()), 0);
      if (dir) {
        ::mkdir((r + "/cli-command.json").c_str(), 0700);
      } else {
        pqtest::writeFile(r + "/cli-command.json", "{}");
      }
      made.push_back(r);
    }
    pqtest::UIHarness h("");
    // The entry passes the real check; the context keeps what it is given.
    auto app = pq::newApp(h.ui(), [](std::string_view, std::string_view) { return pq::Access{}; });
    ASSERT_TRUE(app.has_value()) << app.error().text();
    EXPECT_EQ(app->Home, home);
    EXPECT_EQ(app->QuillHome, c.quillHome);
    EXPECT_EQ(app->Root, c.root);
    EXPECT_EQ(app->Workspace, home + "/Documents/PineLark-Quill");
    EXPECT_TRUE(app->OS.isLinux());
    EXPECT_EQ(app->OS.name(), "linux");
    EXPECT_FALSE(app->NeedsTerminalRefresh);
    EXPECT_TRUE(static_cast<bool>(app->check));
    for (const auto& r : made) pqtest::removeTree(r);
  }
}

TEST(NewApp, FailsWithoutHomeOrWithRelativeConfigDirAndCreatesNothing) {
  TempDir t;
  {
    ScopedEnv env;
    env.unset("HOME");
    pqtest::UIHarness h("");
    auto app = pq::newApp(h.ui());
    ASSERT_FALSE(app.has_value());
    EXPECT_NE(app.error().text().find("HOME"), std::string::npos);
  }
  {
    ScopedEnv env;
    env.set("HOME", t.path()).set("XDG_CONFIG_HOME", "relative/cfg");
    pqtest::UIHarness h("");
    auto app = pq::newApp(h.ui());
    ASSERT_FALSE(app.has_value());
    EXPECT_NE(app.error().text().find("XDG_CONFIG_HOME"), std::string::npos);
  }
  {
    ScopedEnv env;
    env.set("HOME", t.path()).unset("XDG_CONFIG_HOME").unset("QUILL_HOME").unset("PINELARK_QUILL_ROOT");
    pqtest::UIHarness h("");
    ASSERT_TRUE(pq::newApp(h.ui()).has_value());
    EXPECT_TRUE(pqtest::listTree(t.path()).empty());
  }
}

// A path variable holding a control character or text that is not UTF-8
// would add lines to desktop entries and scripts or be written changed:
// refused at start, naming the variable, before anything is made.
TEST(NewApp, RefusesPathVariablesWithControlCharactersOrBrokenUTF8) {
  TempDir t;
  const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "QUILL_HOME", "PINELARK_QUILL_ROOT", "TMPDIR",
                         "ZDOTDIR"};
  const std::string bad[] = {"\nExec=/bin/evil", "\x1b[2J", "\t", "\x7f", "\xc2\x85", "\xff\xfe", "\xe4\xb8", "\xc0\xaf"};
  for (const char* name : names) {
    for (const std::string& tail : bad) {
      SCOPED_TRACE(std::string(name) + " " + tail);
      ScopedEnv env;
      env.set("HOME", t.path()).unset("XDG_CONFIG_HOME").unset("QUILL_HOME").unset("PINELARK_QUILL_ROOT");
      env.set(name, t / ("x" + tail));
      pqtest::UIHarness h("");
      auto app = pq::newApp(h.ui());
      ASSERT_FALSE(app.has_value());
      EXPECT_EQ(app.error().text(), "环境变量 " + std::string(name) +
                                        " 含有控制字符或不是 UTF-8 文本，无法安全地用作路径；请修正后重新运行。");
    }
  }
  EXPECT_TRUE(pqtest::listTree(t.path()).empty());
  // Chinese and other plain UTF-8 is fine.
  ScopedEnv env;
  env.set("HOME", t / "用户 ü").unset("XDG_CONFIG_HOME").unset("QUILL_HOME").unset("PINELARK_QUILL_ROOT");
  pqtest::UIHarness h("");
  EXPECT_TRUE(pq::newApp(h.ui()).has_value());
}

// A working directory that is gone, or deeper than the system's path
// limit, behind a relative QUILL_HOME: the first is named in the error,
// the second is resolved.
TEST(NewApp, WorkingDirectoryGoneOrVeryLong) {
  TempDir t;
  ScopedEnv env;
  env.set("HOME", t.path()).unset("XDG_CONFIG_HOME").set("QUILL_HOME", "rel").unset("PINELARK_QUILL_ROOT");
  int status = pqtest::inChild([&] {
    const std::string gone = t / "gone";
    if (::mkdir(gone.c_str(), 0700) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return 10;
    ::setenv("PWD", gone.c_str(), 1);
    pqtest::UIHarness h("");
    auto app = pq::newApp(h.ui());
    if (app.has_value()) return 11;
    return app.error().text() == "当前工作目录 " + gone + " 已不存在（可能已被删除），请换到一个存在的目录后重新运行" ? 0 : 12;
  });
  EXPECT_EQ(status, 0);

  status = pqtest::inChild([&] {
    if (::chdir(t.path().c_str()) != 0) return 10;
    std::string deep = t.path();
    const std::string step(200, 'd');
    while (deep.size() < 5000) {
      if (::mkdir(step.c_str(), 0700) != 0 || ::chdir(step.c_str()) != 0) return 11;
      deep += "/" + step;
    }
    ::setenv("PWD", deep.c_str(), 1);
    pqtest::UIHarness h("");
    auto app = pq::newApp(h.ui());
    if (!app.has_value()) return 12;
    return app->QuillHome == deep + "/rel" ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

// Every choice by system goes through the named kinds; an unknown system
// keeps its name for the banner but is supported by nothing.
TEST(OS, KindsAndNames) {
  struct Case {
    const char* name;
    bool linux, darwin, supported;
  } cases[] = {{"linux", true, false, true}, {"darwin", false, true, true}, {"plan9", false, false, false},
               {"Linux", false, false, false}, {"", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pq::OS os(c.name);
    EXPECT_EQ(os.isLinux(), c.linux);
    EXPECT_EQ(os.isDarwin(), c.darwin);
    EXPECT_EQ(os.supported(), c.supported);
    EXPECT_EQ(os.name(), c.name);
  }
  EXPECT_FALSE(pq::OS().supported());
}

// The configuration directory is chosen by the OS the context names, so the
// macOS rule runs here too. macOS ignores $XDG_CONFIG_HOME, relative or not.
TEST(UserConfigDir, FollowsTheOS) {
  const struct {
    const char* os;
    const char* xdg;  // null: unset
    std::string want;  // empty: refused
  } cases[] = {
      {"linux", nullptr, "/h/.config"},
      {"linux", "/x/cfg", "/x/cfg"},
      {"linux", "", "/h/.config"},
      {"linux", "rel/cfg", ""},
      {"darwin", nullptr, "/h/Library/Application Support"},
      {"darwin", "/x/cfg", "/h/Library/Application Support"},
      {"darwin", "rel/cfg", "/h/Library/Application Support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " XDG_CONFIG_HOME=" + (c.xdg ? c.xdg : "(unset)"));
    ScopedEnv env;
    env.set("HOME", "/h");
    if (c.xdg) {
      env.set("XDG_CONFIG_HOME", c.xdg);
    } else {
      env.unset("XDG_CONFIG_HOME");
    }
    auto dir = pq::userConfigDir(pq::OS(c.os));
    if (c.want.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text(), "无法确定配置目录：XDG_CONFIG_HOME 必须是绝对路径");
    } else {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, c.want);
    }
  }
  ScopedEnv env;
  env.unset("HOME");
  EXPECT_FALSE(pq::userConfigDir(pq::OS("darwin")));
}

TEST(IdentityNotice, NamesRootOnlyForUidZero) {
  const std::string tail = "。安装和启动保持当前身份；配置目录使用当前 QUILL_HOME，未设置时使用当前 HOME 下的 .quill。";
  EXPECT_EQ(pq::identityNotice(0, "/root"), "当前运行身份：root（有效 UID：0）；HOME：/root" + tail);
  EXPECT_EQ(pq::identityNotice(1000, "/home/a b"), "当前运行身份：普通用户（有效 UID：1000）；HOME：/home/a b" + tail);
}

}  // namespace
