// `launch NAME` run as the launchers run it: the built program under a
// pseudo-terminal that is its controlling terminal, with a fake Quill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"
#include "support/child.h"
#include "support/launch_fixture.h"
#include "support/temp_dir.h"

namespace {

using pqtest::LaunchHome;
using pqtest::PtySession;

constexpr std::string_view kReset =
    "\033[?2026l\033[<u\033[>4;0m\033[?2004l\033[?1004l\033[?1000l\033[?1002l\033[?1003l\033[?1006l\033[?1049l\033[0m"
    "\033[?25h";

std::vector<std::string> launchEnv(const LaunchHome& h) {
  auto env = pqtest::baseEnv(h.home);
  // execve passes both; Quill must see only the profile's.
  env.push_back("QUILL_HOME=/wrong/one");
  env.push_back("QUILL_HOME=/wrong/two");
  return env;
}

bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

TEST(LaunchPty, StartsQuillAsTheProfileSaysAndRestoresTheTerminal) {
  LaunchHome h("waitgo\nstty raw -echo\nexit 0\n");
  ASSERT_FALSE(pqtest::exists(h.workspace));
  PtySession s({PQ_TEST_BINARY, "launch", "pinelark-backup"}, launchEnv(h));
  ASSERT_TRUE(s.waitFor("QUILL-STARTED")) << s.output();
  struct termios before = s.attributes();
  h.go();
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(pqtest::sameTermios(before, s.attributes()));
  EXPECT_FALSE(has(s.output(), kReset));
  EXPECT_TRUE(has(s.output(), "正在启动 Quill；进入后直接输入需求。"));

  EXPECT_EQ(h.recorded("args"), "0\n");
  EXPECT_EQ(h.recorded("cwd"), h.workspace + "\n");
  EXPECT_EQ(pqtest::fileMode(h.workspace), 0700);
  EXPECT_EQ(h.recorded("tty"), "yes\n");
  auto env = h.recordedEnv();
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return pq::startsWith(e, "QUILL_HOME="); }), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "QUILL_HOME=" + h.quillHome), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + h.home), env.end());
  // The backup line became the default before Quill started.
  EXPECT_TRUE(has(h.recorded("config.toml"), "https://backup.pinelark.test/v1")) << h.recorded("config.toml");
}

// Every entry under `dir` (directories included) with what a write, a
// replacement or a new entry would change.
std::vector<std::string> fileStamps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& rel : pqtest::listTree(dir)) {
    struct stat st;
    if (::lstat((dir + "/" + rel).c_str(), &st) != 0) continue;
    out.push_back(rel + " ino=" + std::to_string(st.st_ino) + " size=" + std::to_string(st.st_size) +
                  " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                  " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
  }
  return out;
}

TEST(LaunchPty, ALaunchOfTheActiveLineWritesAndForcesNothing) {
  LaunchHome h("exit 0\n");
  // The first launch puts the hand-made config.toml into the writer's form.
  {
    PtySession s({PQ_TEST_BINARY, "launch", "pinelark"}, launchEnv(h));
    ASSERT_EQ(s.wait(), 0) << s.output();
  }
  const std::vector<std::string> before = fileStamps(h.home);
  const std::string spyLog = h.record + "/fsync-calls";
  auto env = launchEnv(h);
  env.push_back("LD_PRELOAD=" PQ_FSYNC_SPY);
  env.push_back("PQ_FSYNC_SPY_LOG=" + spyLog);
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  for (int i = 0; i < 2; ++i) {
    PtySession s({PQ_TEST_BINARY, "launch", "pinelark"}, env);
    ASSERT_EQ(s.wait(), 0) << s.output();
    EXPECT_TRUE(has(s.output(), "QUILL-STARTED"));
  }
  EXPECT_EQ(fileStamps(h.home), before);
  EXPECT_FALSE(pqtest::exists(spyLog)) << pqtest::readFile(spyLog);

  // The spy does see the forced writes of a launch that switches lines.
  PtySession s({PQ_TEST_BINARY, "launch", "pinelark-backup"}, env);
  ASSERT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(has(pqtest::exists(spyLog) ? pqtest::readFile(spyLog) : "", "fsync"));
  EXPECT_NE(fileStamps(h.home), before);
}

TEST(LaunchPty, QuillsExitStatusBecomesTheProgramsAndRedirectedStreamsDoNotMatter) {
  LaunchHome h("exit 2\n");
  // Quill talks to the terminal even when the program's own streams do not.
  const std::string out = h.record + "/program-output";
  PtySession s({"/bin/sh", "-c", "\"$0\" launch pinelark <&- >\"$1\" 2>&1", PQ_TEST_BINARY, out}, launchEnv(h));
  EXPECT_EQ(s.wait(), 2);
  EXPECT_TRUE(has(s.output(), "QUILL-STARTED")) << s.output();
  EXPECT_TRUE(has(s.output(), kReset));
  EXPECT_EQ(h.recorded("tty"), "yes\n");
  EXPECT_EQ(pqtest::readFile(out),
            "正在启动 Quill；进入后直接输入需求。\n"
            "Quill 已退出（退出码 2）。配置保留；可在当前终端重新运行启动入口\n");
}

TEST(LaunchPty, CtrlCEndsQuillNotTheProgram) {
  LaunchHome h("exec sleep 30\n");
  PtySession s({PQ_TEST_BINARY, "launch", "pinelark"}, launchEnv(h));
  ASSERT_TRUE(s.waitFor("QUILL-STARTED"));
  s.send("\x03");
  EXPECT_EQ(s.wait(), 130);
  // Printed by the program itself, so it outlived the interrupt.
  EXPECT_TRUE(has(s.output(), "已退出 Quill，配置保留，可随时重新启动")) << s.output();
}

TEST(LaunchPty, TerminationRequestsReachQuill) {
  LaunchHome h("exec sleep 30\n");
  PtySession s({PQ_TEST_BINARY, "launch", "pinelark"}, launchEnv(h));
  ASSERT_TRUE(s.waitFor("QUILL-STARTED"));
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  EXPECT_EQ(s.wait(), 143);
  EXPECT_TRUE(has(s.output(), "Quill 已退出（退出码 143）。")) << s.output();
}

TEST(LaunchPty, SignalBurstsNeverEndTheProgram) {
  // Quill survives every signal and ends on its own once the burst is over.
  LaunchHome h(
      "for sig in INT QUIT TERM HUP; do trap \"echo $sig >> \\\"\\$rec/signals\\\"\" $sig; done\n"
      "echo TRAPS-SET\n"
      "waitgo\n"
      "exit 5\n");
  PtySession s({PQ_TEST_BINARY, "launch", "pinelark"}, launchEnv(h));
  ASSERT_TRUE(s.waitFor("TRAPS-SET"));
  ASSERT_EQ(::kill(-s.pid(), SIGINT), 0);  // the whole foreground group, as the keyboard does
  for (int round = 0; round < 10; ++round) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGHUP}) ::kill(s.pid(), sig);
  }
  // Quill has seen the group's SIGINT and at least one passed-on request.
  for (int i = 0; i < 200; ++i) {
    std::string seen = pqtest::exists(h.record + "/signals") ? h.recorded("signals") : "";
    if (has(seen, "INT") && (has(seen, "TERM") || has(seen, "HUP"))) break;
    ::usleep(20000);
  }
  h.go();
  EXPECT_EQ(s.wait(), 5) << s.output();
  EXPECT_TRUE(has(s.output(), "Quill 已退出（退出码 5）。")) << s.output();
  std::string seen = h.recorded("signals");
  EXPECT_TRUE(has(seen, "INT")) << seen;
  EXPECT_TRUE(has(seen, "TERM") || has(seen, "HUP")) << seen;
  EXPECT_FALSE(has(seen, "QUIT")) << "SIGQUIT is the keyboard's to send, never passed on";
}

TEST(LaunchPty, AbnormalEndDiscardsTypedAheadInputAndRestoresTheTerminal) {
  LaunchHome h("waitgo\nstty raw -echo\nexit 1\n");
  // The shell reads the terminal right after the program: what it gets
  // shows whether the line typed during Quill's run survived.
  PtySession s(
      {"/bin/sh", "-c", "\"$0\" launch pinelark; echo \"status=$?\"; read -r x; echo \"got[$x]\"", PQ_TEST_BINARY},
      launchEnv(h));
  ASSERT_TRUE(s.waitFor("QUILL-STARTED"));
  struct termios before = s.attributes();
  s.send("typed-ahead\n");
  ASSERT_TRUE(s.waitFor("typed-ahead"));  // echoed: the line discipline holds it
  h.go();
  ASSERT_TRUE(s.waitFor("status=1")) << s.output();
  EXPECT_TRUE(pqtest::sameTermios(before, s.attributes()));
  EXPECT_TRUE(has(s.output(), kReset));
  s.send("fresh\n");
  EXPECT_EQ(s.wait(), 0);
  EXPECT_TRUE(has(s.output(), "got[fresh]")) << s.output();
  EXPECT_FALSE(has(s.output(), "got[typed-ahead]"));
}

TEST(LaunchPty, QuillThatCannotStartResetsTheTerminal) {
  LaunchHome h;
  ASSERT_EQ(::chmod(h.quill.c_str(), 0600), 0);
  PtySession s({PQ_TEST_BINARY, "launch", "pinelark"}, launchEnv(h));
  EXPECT_EQ(s.wait(), 1);
  EXPECT_TRUE(has(s.output(), "未完成：无法启动 Quill，配置已保存：")) << s.output();
  EXPECT_TRUE(has(s.output(), kReset));
  EXPECT_FALSE(pqtest::exists(h.record + "/args"));
}

TEST(LaunchPty, WithoutAControllingTerminalNothingStarts) {
  LaunchHome h;
  auto r = pqtest::runProgram({"/usr/bin/setsid", "-w", PQ_TEST_BINARY, "launch", "pinelark"}, {.env = launchEnv(h)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未完成：配置已保存，但当前没有可用的交互终端。请在终端窗口中重新运行启动入口\n");
  EXPECT_FALSE(pqtest::exists(h.record + "/args"));
}

}  // namespace
