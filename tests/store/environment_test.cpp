#include "store/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/file_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/ui.h"

namespace pq {
namespace {

using pqtest::countPrefix;
using pqtest::exists;
using pqtest::fileMode;
using pqtest::TempDir;
using pqtest::writeFile;

class Environment : public ::testing::Test {
 protected:
  App makeApp(const std::string& root) {
    return App{t / "home", root, t / "home/.quill", t / "home/Documents/PineLark-Quill", pq::OS("linux"), "amd64", ui,
               {},         false};
  }
  TempDir t;
  UI ui{-1, -1, false};
  pqtest::ScopedEnv env;
};

TEST_F(Environment, MovesRootToFirstUsableCandidate) {
  env.set("TMPDIR", t.path());
  writeFile(t / "blocker", "", 0600);
  App app = makeApp(t / "blocker/PineLarkQuill");
  ASSERT_TRUE(prepareEnvironment(app));
  EXPECT_EQ(app.Root, t / "home/.local/share/PineLarkQuill");
  for (const std::string& d : {app.Root, app.Home, app.QuillHome, app.Workspace, t / "home/.local/bin"}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(exists(d));
    EXPECT_EQ(countPrefix(d, ".pinelark-check-"), 0);
  }
  EXPECT_STREQ(std::getenv("TMPDIR"), t.path().c_str());
}

TEST_F(Environment, FailsWhenNoCandidateIsUsable) {
  env.set("TMPDIR", t.path());
  writeFile(t / "blocker", "", 0600);
  App app = makeApp(t / "blocker/PineLarkQuill");
  app.Home = t / "blocker";
  auto r = prepareEnvironment(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "没有可写且可执行的安装位置，无法保存 CLI");
  EXPECT_EQ(app.Root, t / "blocker/PineLarkQuill");
}

TEST_F(Environment, NamesTheDirectoryThatCannotBeSaved) {
  env.set("TMPDIR", t.path());
  writeFile(t / "blocker", "", 0600);
  App app = makeApp(t / "root");
  app.QuillHome = t / "blocker/.quill";
  auto r = prepareEnvironment(app);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().text(), "无法保存到 " + app.QuillHome + "：" + r.error().cause()->text());
  EXPECT_EQ(app.Root, t / "root");
  EXPECT_FALSE(exists(app.Workspace));
}

TEST_F(Environment, TempFallsBackToPrivateDirectoryOnlyWhenUnusable) {
  writeFile(t / "blocker", "", 0600);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  struct Case {
    const char* name;
    std::string tmpdir;
    bool fallback;
  } cases[] = {
      {"usable", t.path(), false},
      {"missing is created", t / "missing/tmp", false},
      {"relative", "rel", true},
      {"blocked by a file", t / "blocker/tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app = makeApp(t / ("root-" + std::string(c.name)));
    pqtest::ScopedEnv scoped;
    scoped.set("TMPDIR", c.tmpdir);
    ASSERT_TRUE(prepareTemp(app));
    if (c.fallback) {
      EXPECT_EQ(std::string(std::getenv("TMPDIR")), app.Root + "/tmp");
      EXPECT_EQ(fileMode(app.Root + "/tmp"), 0700);
    } else {
      EXPECT_EQ(std::string(std::getenv("TMPDIR")), c.tmpdir);
      EXPECT_FALSE(exists(app.Root));
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(exists(t / "rel"));
}

}  // namespace
}  // namespace pq
