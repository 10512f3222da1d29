#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pq {
namespace {

using namespace std::chrono_literals;

ProcessResult sh(const std::string& script, std::chrono::milliseconds limit = 0ms, size_t cap = 1 << 20) {
  ProcessOptions o;
  o.Args = {"/bin/sh", "-c", script, "sh"};
  o.Limit = limit;
  o.OutputCap = cap;
  return runProcess(o);
}

TEST(RunProcess, PassesArgumentsUnchangedAndCapturesOnlyStdout) {
  ProcessOptions o;
  o.Args = {"/bin/sh", "-c", "printf '[%s]' \"$@\"; echo noise >&2; cat", "sh", "a b", "it's", "\"$HOME\"", ""};
  ProcessResult r = runProcess(o);
  EXPECT_TRUE(r.succeeded());
  // stdin is empty, so cat ends at once; stderr is not captured.
  EXPECT_EQ(r.Output, "[a b][it's][\"$HOME\"][]");
}

TEST(RunProcess, UsesGivenEnvironmentAndDirectory) {
  pqtest::TempDir dir;
  ProcessOptions o;
  o.Args = {"/bin/sh", "-c", "echo \"$ONLY:${HOME-unset}\"; pwd"};
  o.Env = std::vector<std::string>{"ONLY=x"};
  o.Dir = dir.path();
  ProcessResult r = runProcess(o);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.Output, "x:unset\n" + dir.path() + "\n");
}

TEST(RunProcess, ReportsExitStatusSignalAndStartFailure) {
  ProcessResult exited = sh("echo partial; exit 3");
  EXPECT_TRUE(exited.Started);
  EXPECT_TRUE(exited.Exited);
  EXPECT_EQ(exited.ExitCode, 3);
  EXPECT_EQ(exited.Output, "partial\n");
  EXPECT_FALSE(exited.succeeded());

  ProcessResult killed = sh("kill -TERM $$");
  EXPECT_FALSE(killed.Exited);
  EXPECT_EQ(killed.Signal, SIGTERM);
  EXPECT_FALSE(killed.TimedOut);

  ProcessOptions o;
  o.Args = {"/nonexistent/program"};
  ProcessResult missing = runProcess(o);
  EXPECT_FALSE(missing.Started);
  ASSERT_TRUE(missing.StartError.has_value());
  EXPECT_FALSE(missing.StartError->text().empty());
}

TEST(RunProcess, SignalsIgnoredHereAreDefaultInTheChild) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old);
  ProcessResult r = sh("kill -TERM $$; exit 0");
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(r.Signal, SIGTERM);
}

// The limit must hold however the child misbehaves; the bounds are far above
// the limit and far below the child's own sleep, so they only catch a hang.
TEST(RunProcess, LimitStopsHangingChildrenAndHeldPipes) {
  struct Case {
    const char* name;
    const char* script;
    const char* output;
  } cases[] = {
      {"sleeping child", "echo started; sleep 30", "started\n"},
      {"grandchild holds stdout after the child exits", "sleep 30 & echo done", "done\n"},
      {"grandchild in its own session holds stdout", "setsid sleep 8 & echo escaped", "escaped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = sh(c.script, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.TimedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.Output, c.output);
    EXPECT_LT(took, 5s);
  }
}

// Gone, or dead and waiting for its new parent to collect it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The limit ends what the child started too, not only the child: a
// grandchild that lets go of the output must not live on.
TEST(RunProcess, LimitKillsTheWholeProcessGroup) {
  ProcessResult r = sh("sleep 30 >/dev/null 2>&1 & echo $!; wait", 300ms);
  EXPECT_TRUE(r.TimedOut);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.Output));
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ended(grandchild)); ++i) ::usleep(10000);
  EXPECT_TRUE(gone) << "sleep " << grandchild << " survived";
  if (!gone) ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, OutputBeyondTheCapIsDroppedWhileTheChildRunsToTheEnd) {
  ProcessResult r = sh("head -c 5000000 /dev/zero; echo tail >&2; exit 0", 0ms, 1000);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.Output.size(), 1000u);
  EXPECT_TRUE(r.OutputTruncated);
}

TEST(LookPath, SearchesPathInOrder) {
  pqtest::TempDir t;
  for (const char* d : {"a", "b", "c", "d"}) ASSERT_EQ(::mkdir((t / d).c_str(), 0700), 0);
  pqtest::writeFile(t / "a/tool", "#!/bin/sh\n", 0644);  // not executable
  ASSERT_EQ(::mkdir((t / "b/tool").c_str(), 0700), 0);   // a directory
  pqtest::writeFile(t / "c/tool", "#!/bin/sh\n", 0755);
  pqtest::writeFile(t / "d/tool", "#!/bin/sh\n", 0755);

  struct Case {
    const char* name;
    std::string path;
    std::string lookup;
    std::string want;  // "" = not found
  } cases[] = {
      {"skips non-executables and directories", t / "a:" + t / "b:" + t / "c:" + t / "d", "tool", t / "c/tool"},
      {"element with trailing slashes is cleaned", t / "d//", "tool", t / "d/tool"},
      {"empty element is the current directory", ":" + t / "a", "tool", "tool"},
      {"missing everywhere", t / "a:" + t / "b", "tool", ""},
      {"unset search path", "", "tool", ""},
      {"name with a slash is taken as it is", t / "a", t / "d/tool", t / "d/tool"},
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((t / "c").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pqtest::ScopedEnv env;
    if (c.path.empty()) {
      env.unset("PATH");
    } else {
      env.set("PATH", c.path);
    }
    auto r = lookPath(c.lookup);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace pq
