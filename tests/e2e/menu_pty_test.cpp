// The arrow-key menus of the built program on a real pseudo-terminal: what
// keys pick, what stays on the screen, and the terminal left as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/child.h"
#include "support/fake_quill.h"
#include "support/fake_service.h"
#include "support/file_checks.h"
#include "support/loopback_site.h"
#include "support/screen.h"
#include "support/temp_dir.h"

namespace {

using pqtest::countOf;
using pqtest::PtySession;

// The wizard under a pseudo-terminal. The shell in front holds the program
// back until the terminal's settings have been read, so "before" is what
// the program found.
class MenuPty : public ::testing::Test {
 protected:
  std::unique_ptr<PtySession> start(unsigned short rows = 24, unsigned short cols = 80,
                                    const std::vector<std::string>& extraEnv = {}) {
    ::mkdir((home_ / "bin").c_str(), 0700);
    pqtest::writeFile(home_ / "bin/quill", pqtest::kCompatibleQuill, 0755);
    auto env = pqtest::baseEnv(home_.path());
    for (auto& e : env)
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + (home_ / "bin") + ":/usr/bin:/bin";
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto s = std::make_unique<PtySession>(
        std::vector<std::string>{"/bin/sh", "-c", "read go; exec \"$0\"", PQ_TEST_BINARY}, env, "", rows, cols);
    before_ = s->attributes();
    s->send("\n");
    return s;
  }
  // Reads until `needle` has been drawn `n` times in all.
  static bool waitCount(PtySession& s, const std::string& needle, size_t n) {
    for (int i = 0; i < 300 && countOf(s.output(), needle) < n; ++i) s.waitFor("\x01", 20);
    return countOf(s.output(), needle) >= n;
  }
  void expectRestored(PtySession& s) {
    EXPECT_TRUE(pqtest::sameTermios(before_, s.attributes()));
    const std::string& out = s.output();
    EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l")) << "cursor left hidden";
  }

  pqtest::TempDir home_;
  struct termios before_ {};
};

TEST_F(MenuPty, CancelKeysAtTheStartLeaveACleanTerminal) {
  for (const char* key : {"\x1b", "q", "\x03"}) {
    SCOPED_TRACE(testing::PrintToString(key));
    auto s = start();
    ASSERT_TRUE(s->waitFor("↑/↓")) << s->output();
    s->send(key);
    EXPECT_EQ(s->wait(), 1);
    pqtest::Screen screen(80, 24);
    screen.feed(s->output());
    auto lines = screen.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "已取消");
    EXPECT_EQ(lines.back(), "未完成：已取消，未完成本次配置");
    EXPECT_EQ(countOf(pqtest::joinLines(lines), "继续"), 0u);
    expectRestored(*s);
  }
}

TEST_F(MenuPty, DownAndEnterPicksTheCustomService) {
  auto s = start();
  ASSERT_TRUE(s->waitFor("↑/↓"));
  s->send("\r");
  ASSERT_TRUE(s->waitFor("自定义 API 服务")) << s->output();
  // A resize while the menu is shown only redraws it.
  s->resize(30, 100);
  ASSERT_TRUE(waitCount(*s, "\x1b[J", 2)) << "no redraw after the resize";
  s->send("\x1b[B\r");
  ASSERT_TRUE(s->waitFor("填写第三方 HTTPS API 地址（回车取消）：")) << s->output();
  s->send("\n");
  EXPECT_EQ(s->wait(), 1);
  pqtest::Screen screen(100, 30);
  screen.feed(s->output());
  std::string text = pqtest::joinLines(screen.lines());
  EXPECT_NE(text.find("✓ 开始部署：继续\n\n=== 第 1 步：检查 Quill ===\n已有可用 Quill，直接复用。\n"
                      "✓ 选择服务：自定义 API 服务\n填写第三方 HTTPS API 地址（回车取消）：\n"
                      "未完成：已取消，未完成本次配置"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("选择服务：1)"), std::string::npos) << "line-mode list on a terminal";
  expectRestored(*s);
}

TEST_F(MenuPty, NarrowTerminalRedrawsWithoutStaleRows) {
  const unsigned short cols = 12, rows = 80;
  auto s = start(rows, cols);
  ASSERT_TRUE(waitCount(*s, "↑/↓", 1));
  // The text the menu was drawn under.
  std::string before = s->output().substr(0, s->output().find("\x1b[?25l"));
  size_t redraws = 0;
  for (const char* key : {"\x1b[B", "\x1bOA", "j", "k", "x", "j"}) {
    s->send(key);
    ASSERT_TRUE(waitCount(*s, "\x1b[J", ++redraws)) << key;
  }
  s->send("\r");
  ASSERT_TRUE(s->waitFor("未完成"));
  s->send("\x03");
  s->wait();

  pqtest::Screen above(cols, rows);
  above.feed(before);
  pqtest::Screen screen(cols, rows);
  screen.feed(s->output());
  auto want = above.lines();
  auto got = screen.lines();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
  // Only the confirmed line stays, wrapped at the terminal's width, then the
  // program's answer to the pick (step 1 begins).
  ASSERT_GT(got.size(), want.size() + 1);
  EXPECT_EQ(got[want.size()] + got[want.size() + 1], "✓ 开始部署：取消");
  std::string all = pqtest::joinLines(got);
  EXPECT_EQ(all.find("↑/↓"), std::string::npos) << all;
  EXPECT_EQ(all.find("›"), std::string::npos) << all;
}

TEST_F(MenuPty, CompleteRunStartsQuillInThisTerminal) {
  pqtest::LoopbackSite site(pqtest::FakeService{}.handler());
  auto s = start(40, 100, site.childEnv());
  const char* key = "sk-demo-12345678";
  // Start, service, line: the defaults; then the key; then the model menu's
  // second item; then "start now".
  for (const char* menu : {"✓ 开始部署", "✓ 选择服务", "✓ 选择线路"}) {
    ASSERT_TRUE(waitCount(*s, "↑/↓", countOf(s->output(), "✓ ") + 1)) << s->output();
    s->send("\r");
    ASSERT_TRUE(s->waitFor(menu)) << s->output();
  }
  ASSERT_TRUE(s->waitFor("Ctrl+C 可取消）："));
  s->sendHidden(std::string(key) + "\n");
  ASSERT_TRUE(s->waitFor("选择模型（当前 Key 可用）"));
  s->send("\x1b[B\r");
  ASSERT_TRUE(s->waitFor("配置完成"));
  s->send("\r");
  EXPECT_EQ(s->wait(), 0);
  pqtest::Screen screen(100, 40);
  screen.feed(s->output());
  std::string text = pqtest::joinLines(screen.lines());
  EXPECT_NE(text.find("✓ 选择线路：主线路 · api.pinelark.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("✓ 选择模型（当前 Key 可用）：gpt-5.4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("模型：gpt-5.4\n线路：https://api.pinelark.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("✓ 配置完成：现在启动 Quill CLI\n"), std::string::npos) << text;
  EXPECT_NE(text.find("QUILL-RAN"), std::string::npos) << text;
  EXPECT_EQ(text.find("=== 第 3 步"), std::string::npos);
  EXPECT_EQ(text.find("1) 现在启动"), std::string::npos);
  EXPECT_EQ(s->output().find(key), std::string::npos);
}

TEST_F(MenuPty, TerminationSignalRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    auto s = start();
    ASSERT_TRUE(s->waitFor("↑/↓"));
    ::kill(s->pid(), sig);
    EXPECT_EQ(s->wait(), 128 + sig);
    expectRestored(*s);
  }
}

}  // namespace
