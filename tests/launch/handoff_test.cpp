// The handoff to a shell that finds quill: its environment, the choice of
// shell, and whole runs under a pseudo-terminal.
#include "launch/handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/fd.h"
#include "base/text.h"
#include "context/app.h"
#include "launch/launch.h"
#include "support/child.h"
#include "support/file_checks.h"
#include "support/launch_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"
#include "ui/ui.h"

namespace pq {
namespace {

// When this variable is set, the test program is the child of a handoff
// test: it behaves like the program's entry running the handoff, once every
// static object is ready and before any test starts.
constexpr const char* kChildVar = "PQ_HANDOFF_PROFILE";

int runHandoffChild(const char* profile) {
  UI& ui = newUI();
  auto app = newApp(ui);
  if (!app) return 99;
  Status r = launchWithRefreshedTerminal(*app, profile);
  if (r) return 0;
  if (auto code = findExitCode(r.error())) {
    (void)writeAll(STDERR_FILENO, r.error().text() + "\n");
    return *code;
  }
  (void)writeAll(STDERR_FILENO, "未完成：" + r.error().text() + "\n");
  return 1;
}

class HandoffChild : public testing::Environment {
 public:
  void SetUp() override {
    if (const char* profile = std::getenv(kChildVar)) std::_Exit(runHandoffChild(profile));
  }
};
[[maybe_unused]] testing::Environment* const kHandoffChild = testing::AddGlobalTestEnvironment(new HandoffChild);

int count(const std::vector<std::string>& env, const std::string& prefix) {
  return static_cast<int>(std::count_if(env.begin(), env.end(), [&](const auto& e) { return startsWith(e, prefix); }));
}

TEST(RefreshedTerminalEnv, SetsTheThreeOnceAndLeadsPathWithTheCommandDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"directory missing", "/usr/bin:/bin", "/h/.local/bin:/usr/bin:/bin"},
      {"directory in the middle", "/usr/bin:/h/.local/bin:/bin", "/h/.local/bin:/usr/bin:/bin"},
      {"trailing, doubled and dotted forms",
       "/h/.local/bin/:/usr/bin://h//.local/bin:/h/.local/./bin:/h/x/../.local/bin", "/h/.local/bin:/usr/bin"},
      {"empty, relative and repeated elements stay",
       ":rel:/usr/bin:/usr/bin:", "/h/.local/bin::rel:/usr/bin:/usr/bin:"},
      {"unset", std::nullopt, "/h/.local/bin"},
      {"empty", "", "/h/.local/bin"},
  };
  pqtest::UIHarness ui("");
  App app{.Home = "/h", .Root = "/r o'ot", .QuillHome = "/q", .OS = pq::OS("linux"), .UI = ui.ui()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> current = {"A=1", "HOME=/old", "QUILL_HOME=/x", "B=2", "HOME=/older", "QUILL_HOME=/y"};
    if (c.path) current.insert(current.begin() + 1, "PATH=" + *c.path);
    auto env = refreshedTerminalEnv(app, current);

    EXPECT_EQ(env[0], "A=1");
    EXPECT_EQ(env[1], "B=2");
    EXPECT_EQ(env.size(), 6u);
    for (const char* want : {"HOME=/h", "QUILL_HOME=/q", "PINELARK_QUILL_ROOT=/r o'ot", "PATH="}) {
      std::string name = std::string(want).substr(0, std::string(want).find('=') + 1);
      EXPECT_EQ(count(env, name), 1) << name;
    }
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/h"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "QUILL_HOME=/q"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "PINELARK_QUILL_ROOT=/r o'ot"), env.end());
    EXPECT_EQ(env.back(), "PATH=" + c.want);
  }
}

TEST(InteractiveShell, UsesOnlyAnAbsoluteExecutableShOrZshOrBash) {
  pqtest::TempDir t;
  for (const char* d : {"/bin", "/link", "/fish", "/dir/sh", "/plain", "/nobash", "/rel", "/z"})
    pqtest::makeDirs(t.path() + d);
  pqtest::writeScript(t / "bin/bash", "exit 0\n");
  pqtest::writeScript(t / "rel/bash", "exit 0\n");
  pqtest::writeScript(t / "fish/fish", "exit 0\n");
  pqtest::writeScript(t / "z/zsh", "exit 0\n");
  pqtest::writeFile(t / "plain/zsh", "#!/bin/sh\n", 0644);
  ASSERT_EQ(::symlink((t / "bin/bash").c_str(), (t / "link/bash").c_str()), 0);

  struct Case {
    const char* name;
    std::optional<std::string> shell;
    std::optional<std::string> path;
    std::string os;
    std::string want;
  };
  const std::string bin = t / "bin";
  const std::vector<Case> cases = {
      {"zsh as given", t / "z/zsh", bin, "linux", t / "z/zsh"},
      {"link to bash, followed", t / "link/bash", bin, "linux", t / "link/bash"},
      {"bare name", "zsh", bin, "linux", t / "bin/bash"},
      {"fish", t / "fish/fish", bin, "linux", t / "bin/bash"},
      {"dash", "/bin/dash", bin, "linux", t / "bin/bash"},
      {"directory named sh", t / "dir/sh", bin, "linux", t / "bin/bash"},
      {"not executable", t / "plain/zsh", bin, "linux", t / "bin/bash"},
      {"unset on macOS", std::nullopt, bin, "darwin", "/bin/zsh"},
      {"fish on macOS", t / "fish/fish", bin, "darwin", "/bin/zsh"},
      {"empty, relative and duplicate PATH elements", std::nullopt, ":rel:" + t / "nobash" + ":" + bin + ":" + bin,
       "linux", t / "bin/bash"},
      {"no bash on PATH", "", t / "nobash", "linux", "/bin/sh"},
      {"no PATH", std::nullopt, std::nullopt, "linux", "/bin/sh"},
  };
  // A relative PATH element must not find t/rel/bash from here.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::ScopedEnv env({{"SHELL", c.shell}, {"PATH", c.path}});
    EXPECT_EQ(interactiveShell(OS(c.os)), c.want);
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

// The whole handoff under a terminal: Quill from the fake, then a fake
// shell named "sh" (so SHELL is taken) that records how it was started.
struct HandoffRun {
  int status;
  std::string output;
  std::string shellArgs;
  std::vector<std::string> shellEnv;
  std::string shellCwd;
};

HandoffRun runHandoff(const std::string& quillBody, int shellStatus) {
  pqtest::LaunchHome h(quillBody);
  const std::string shell = h.home + "/shells/sh";
  pqtest::makeDirs(h.home + "/shells");
  pqtest::writeScript(shell, "rec=" + shellQuote(h.record) +
                                 "\n"
                                 "echo \"$@\" > \"$rec/shell-args\"\n"
                                 "pwd -P > \"$rec/shell-cwd\"\n"
                                 "tr '\\000' '\\n' < /proc/$$/environ > \"$rec/shell-env\"\n"
                                 "echo SHELL-RAN\n"
                                 "exit " +
                                 std::to_string(shellStatus) + "\n");
  auto env = pqtest::baseEnv(h.home);
  env.push_back(std::string(kChildVar) + "=pinelark");
  env.push_back("SHELL=" + shell);
  env.push_back("QUILL_HOME=/elsewhere");
  pqtest::PtySession s({"/proc/self/exe"}, env);
  HandoffRun r;
  r.status = s.wait();
  r.output = s.output();
  if (pqtest::exists(h.record + "/shell-args")) {
    r.shellArgs = h.recorded("shell-args");
    r.shellCwd = h.recorded("shell-cwd");
    r.shellEnv = split(h.recorded("shell-env"), '\n');
  }
  return r;
}

TEST(Handoff, ShellRunsAfterQuillAndQuillsFailureOutweighsTheShell) {
  const std::string handoff = "Quill 已退出；当前终端可直接输入 quill，输入 exit 返回安装窗口。";
  const std::string exit1 = "Quill 已退出（退出码 1）。配置保留；可在当前终端重新运行启动入口";
  const std::string exit2 = "Quill 已退出（退出码 2）。配置保留；可在当前终端重新运行启动入口";
  const std::string quit = "已退出 Quill，配置保留，可随时重新启动";
  struct Case {
    const char* name;
    std::string quillBody;
    int shellStatus;
    int status;
    std::string text;  // printed once before the handoff line (when quill failed) and at the end
    size_t times;
  };
  const std::vector<Case> cases = {
      {"both clean", "exit 0\n", 0, 0, exit1, 0},
      {"shell exits 2 after a clean Quill", "exit 0\n", 2, 2, exit2, 1},
      {"Quill exits 1, shell clean", "exit 1\n", 0, 1, exit1, 2},
      {"Quill exits 1, shell exits 2", "exit 1\n", 2, 1, exit1, 2},
      {"Quill ended by Ctrl+C", "kill -INT $$\nsleep 5\n", 0, 130, quit, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRun r = runHandoff(c.quillBody, c.shellStatus);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(pqtest::countOf(r.output, c.text), c.times) << r.output;
    size_t line = r.output.find(handoff);
    ASSERT_NE(line, std::string::npos) << r.output;
    EXPECT_LT(r.output.find("QUILL-STARTED"), line);
    EXPECT_LT(line, r.output.find("SHELL-RAN"));
    if (c.times == 2) {
      EXPECT_LT(r.output.find(c.text), line);
    }
    if (c.status == 130) {
      EXPECT_GT(r.output.find(c.text), line);
    }

    EXPECT_EQ(r.shellArgs, "-i\n");
    EXPECT_NE(r.shellCwd.find("/Documents/deep/er/work space"), std::string::npos) << r.shellCwd;
    EXPECT_EQ(count(r.shellEnv, "QUILL_HOME="), 1);
    EXPECT_EQ(count(r.shellEnv, "HOME="), 1);
    EXPECT_EQ(count(r.shellEnv, "PINELARK_QUILL_ROOT="), 1);
    EXPECT_EQ(count(r.shellEnv, "PATH="), 1);
    auto path = std::find_if(r.shellEnv.begin(), r.shellEnv.end(), [](auto& e) { return startsWith(e, "PATH="); });
    ASSERT_NE(path, r.shellEnv.end());
    EXPECT_TRUE(startsWith(*path, "PATH=/") && contains(*path, "/home/.local/bin:/usr/bin:/bin")) << *path;
  }
}

TEST(Handoff, NoShellWhenTheLaunchFailsBeforeQuill) {
  pqtest::LaunchHome h;
  ASSERT_EQ(::unlink(h.quill.c_str()), 0);
  auto env = pqtest::baseEnv(h.home);
  env.push_back(std::string(kChildVar) + "=pinelark");
  pqtest::PtySession s({"/proc/self/exe"}, env);
  EXPECT_EQ(s.wait(), 1);
  EXPECT_NE(s.output().find("未完成：Quill 位置已变化，请重新运行配置向导修复入口"), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("Quill 已退出；"), std::string::npos);
}

}  // namespace
}  // namespace pq
