// The arrow-key menus of the built program on a real pseudo-terminal: what
// keys pick, what stays on the screen, and the terminal left as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "support/child.h"
#include "support/fake_quill.h"
#include "support/fake_service.h"
#include "support/file_checks.h"
#include "support/loopback_site.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "ui/terminal.h"

namespace {

using pqtest::countOf;
using pqtest::PtySession;

// The wizard under a pseudo-terminal. The shell in front holds the program
// back until the terminal's settings have been read, so "before" is what
// the program found.
class MenuPty : public ::testing::Test {
 protected:
  // `outFile`: standard output goes there instead of the terminal.
  std::unique_ptr<PtySession> start(unsigned short rows = 24, unsigned short cols = 80,
                                    const std::vector<std::string>& extraEnv = {}, const char* term = "xterm",
                                    const std::string& outFile = "", bool withQuill = true) {
    ::mkdir((home_ / "bin").c_str(), 0700);
    if (withQuill) pqtest::writeFile(home_ / "bin/quill", pqtest::kCompatibleQuill, 0755);
    auto env = pqtest::baseEnv(home_.path());
    for (auto& e : env)
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + (home_ / "bin") + ":/usr/bin:/bin";
    std::erase_if(env, [](const std::string& e) { return e.rfind("TERM=", 0) == 0; });
    if (term) env.push_back(std::string("TERM=") + term);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto s = std::make_unique<PtySession>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "read go; exec \"$0\"" + (outFile.empty() ? "" : " > '" + outFile + "'"),
                                 PQ_TEST_BINARY},
        env, "", rows, cols);
    before_ = s->attributes();
    s->send("\n");
    return s;
  }
  // Reads until `needle` has been drawn `n` times in all.
  static bool waitCount(PtySession& s, const std::string& needle, size_t n) {
    for (int i = 0; i < 300 && countOf(s.output(), needle) < n; ++i) s.waitFor("\x01", 20);
    return countOf(s.output(), needle) >= n;
  }
  // Reads what the program has written so far, once it has gone quiet.
  static void settle(PtySession& s) { s.waitFor("\x01", 150); }
  static std::vector<std::string> screenLines(const std::string& out, int cols, int rows) {
    pqtest::Screen screen(cols, rows);
    screen.feed(out);
    return screen.lines();
  }
  // Through the first three menus (defaults) and the key, to the model menu.
  static void toModelMenu(PtySession& s, const std::string& pastedKey = "sk-demo-12345678") {
    for (const char* menu : {"✓ 开始部署", "✓ 选择服务", "✓ 选择线路"}) {
      ASSERT_TRUE(waitCount(s, "↑/↓", countOf(s.output(), "✓ ") + 1)) << s.output();
      s.send("\r");
      ASSERT_TRUE(s.waitFor(menu)) << s.output();
    }
    ASSERT_TRUE(s.waitFor("Ctrl+C 可取消）："));
    s.sendHidden(pastedKey + "\n");
    ASSERT_TRUE(s.waitFor("选择模型（当前 Key 可用）")) << s.output();
    settle(s);
  }
  static pqtest::FakeService sixtyModels() {
    pqtest::FakeService service;
    auto& ids = service.models["api.pinelark.test"];
    ids.clear();
    for (int i = 1; i <= 60; ++i) ids.push_back((i < 10 ? "gpt-test-0" : "gpt-test-") + std::to_string(i));
    return service;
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

const std::string kHelp = "  ↑/↓ 选择 · Enter 确认 · Esc 取消";
// Longer than the time within which digits form one number.
constexpr int kDigitPauseMs = 900;
// The model menu names its filter too, and Esc's meaning while it is open.
const std::string kModelHelp = kHelp + " · / 筛选";
const std::string kFilterHelp = "  ↑/↓ 选择 · Enter 确认 · Esc 清除筛选";

// The numbers of the line-mode question, Home and End move the highlight;
// Enter confirms what is highlighted.
TEST_F(MenuPty, NumbersHomeAndEndMoveTheHighlight) {
  for (int cols : {80, 40}) {
    SCOPED_TRACE(cols);
    auto s = start(24, cols);
    ASSERT_TRUE(s->waitFor("↑/↓"));
    settle(*s);
    struct Step {
      const char* key;
      std::vector<std::string> items;
    } steps[] = {
        {"2", {"    继续", "  › 取消"}},       {"1", {"  › 继续", "    取消"}},
        {"\x1b[F", {"    继续", "  › 取消"}},  {"\x1b[H", {"  › 继续", "    取消"}},
        {"\x1b[4~", {"    继续", "  › 取消"}}, {"\x1b[1~", {"  › 继续", "    取消"}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(testing::PrintToString(step.key));
      // Digits typed together would form one number.
      if (std::isdigit(static_cast<unsigned char>(step.key[0])))
        std::this_thread::sleep_for(std::chrono::milliseconds(kDigitPauseMs));
      s->send(step.key);
      settle(*s);
      auto lines = screenLines(s->output(), cols, 24);
      ASSERT_GE(lines.size(), 6u);
      std::vector<std::string> tail(lines.end() - 6, lines.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"", "开始部署", kHelp, "", step.items[0], step.items[1]}));
    }
    s->send("\r");
    ASSERT_TRUE(s->waitFor("选择服务"));
    settle(*s);
    // The service question's line form calls cancelling "0", the custom service "2".
    s->send("0");
    settle(*s);
    EXPECT_EQ(screenLines(s->output(), cols, 24).back(), "  › 取消");
    std::this_thread::sleep_for(std::chrono::milliseconds(kDigitPauseMs));
    s->send("2\r");
    ASSERT_TRUE(s->waitFor("填写第三方 HTTPS API 地址（回车取消）：")) << s->output();
    s->send("\n");
    EXPECT_EQ(s->wait(), 1);
    std::string text = pqtest::joinLines(screenLines(s->output(), cols, 24));
    EXPECT_NE(text.find("✓ 开始部署：继续\n"), std::string::npos) << text;
    EXPECT_NE(text.find("✓ 选择服务：自定义 API 服务\n填写第三方 HTTPS API 地址（回车取消）："), std::string::npos)
        << text;
    EXPECT_EQ(countOf(text, "开始部署\n"), 0u) << "a copy of the menu was left behind\n" << text;
  }
}

// Page keys and End in a long model menu, then "/" and a filter to reach a
// model by name; Esc first closes the filter.
TEST_F(MenuPty, ModelMenuPagesAndFilters) {
  pqtest::LoopbackSite site(sixtyModels().handler());
  for (int cols : {80, 40}) {
    SCOPED_TRACE(cols);
    auto s = start(24, cols, site.childEnv());
    toModelMenu(*s);
    if (HasFatalFailure()) return;
    auto tail = [&](size_t n) {
      auto lines = screenLines(s->output(), cols, 24);
      return pqtest::joinLines(std::vector<std::string>(lines.end() - static_cast<long>(n), lines.end()));
    };
    struct Step {
      std::vector<std::string> keys;
      std::string shown;  // the menu's last lines
    } steps[] = {
        {{"\x1b[6~", "\x1b[6~"},
         "  › gpt-test-21\n    gpt-test-22\n    gpt-test-23\n    gpt-test-24\n    gpt-test-25\n  21 / 60"},
        {{"\x1b[F"}, "    gpt-test-59\n  › gpt-test-60\n  60 / 60"},
        {{"\x1b[5~"}, "  › gpt-test-50\n    gpt-test-51\n    gpt-test-52\n    gpt-test-53\n    gpt-test-54\n  50 / 60"},
        {{"/", "5", "0"}, "选择模型（当前 Key 可用）\n  筛选：50\n" + kFilterHelp + "\n\n  › gpt-test-50"},
        {{"\x7f"},
         "  筛选：5\n" + kFilterHelp +
             "\n\n    gpt-test-05\n    gpt-test-15\n    gpt-test-25\n    gpt-test-35\n"
             "    gpt-test-45\n  › gpt-test-50\n    gpt-test-51\n    gpt-test-52\n    gpt-test-53\n    gpt-test-54\n  "
             "6 / 15"},
        {{"\x1b"},
         "    gpt-test-49\n  › gpt-test-50\n    gpt-test-51\n    gpt-test-52\n    gpt-test-53\n    gpt-test-54\n  50 / "
         "60"},
        {{"/", "TEST-3"},
         "  筛选：TEST-3\n" + kFilterHelp +
             "\n\n  › gpt-test-30\n    gpt-test-31\n    gpt-test-32\n    gpt-test-33\n    gpt-test-34\n    "
             "gpt-test-35\n    gpt-test-36\n    gpt-test-37\n    gpt-test-38\n    gpt-test-39"},
        {{"\x1b[B"},
         "  筛选：TEST-3\n" + kFilterHelp +
             "\n\n    gpt-test-30\n  › gpt-test-31\n    gpt-test-32\n    gpt-test-33\n    gpt-test-34\n    "
             "gpt-test-35\n    gpt-test-36\n    gpt-test-37\n    gpt-test-38\n    gpt-test-39"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.keys.front());
      for (const auto& k : step.keys) {
        s->send(k);
        settle(*s);
      }
      size_t n = static_cast<size_t>(std::count(step.shown.begin(), step.shown.end(), '\n')) + 1;
      EXPECT_EQ(tail(n), step.shown);
    }
    s->send("\r");
    ASSERT_TRUE(s->waitFor("配置完成"));
    s->send("j\r");
    EXPECT_EQ(s->wait(), 0);
    std::string text = pqtest::joinLines(screenLines(s->output(), cols, 24));
    EXPECT_NE(text.find("✓ 选择模型（当前 Key 可用）：gpt-test-31\n"), std::string::npos) << text;
    EXPECT_NE(text.find("模型：gpt-test-31\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("筛选"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "选择模型"), 1u) << text;
  }
}

// A resize while a menu is open redraws it once where it stood: the text
// above is all there, rewrapped, and no earlier copy of the menu is left.
TEST_F(MenuPty, ResizeRedrawsTheMenuInPlace) {
  struct Case {
    int cols;
    int newCols;
    int newRows;
  } cases[] = {{80, 40, 12}, {40, 80, 12}, {80, 80, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << " -> " << c.newCols << "x" << c.newRows);
    auto s = start(24, static_cast<unsigned short>(c.cols));
    ASSERT_TRUE(s->waitFor("↑/↓"));
    s->send("\x1b[B");
    settle(*s);
    const std::string drawn = s->output();
    const std::string before = drawn.substr(0, drawn.find("\x1b[?25l"));
    s->resize(static_cast<unsigned short>(c.newRows), static_cast<unsigned short>(c.newCols));
    ASSERT_TRUE(waitCount(*s, "\x1b[J", countOf(drawn, "\x1b[J") + 1)) << "no redraw after the resize";
    settle(*s);
    EXPECT_EQ(countOf(s->output(), "\x1b[J"), countOf(drawn, "\x1b[J") + 1) << "redrawn more than once";

    pqtest::Screen above(c.cols, 24), screen(c.cols, 24);
    above.feed(before);
    above.resize(c.newCols, c.newRows);
    screen.feed(drawn);
    screen.resize(c.newCols, c.newRows);
    screen.feed(s->output().substr(drawn.size()));
    auto want = above.lines();
    for (const std::string& l : {std::string(), std::string("开始部署"), kHelp, std::string(), std::string("    继续"),
                                 std::string("  › 取消")})
      want.push_back(l);
    EXPECT_EQ(pqtest::joinLines(screen.lines()), pqtest::joinLines(want));
    s->send("\x03");
    EXPECT_EQ(s->wait(), 1);
  }
}

// In a window shorter than the menu the counter stays on the screen, and
// key presses redraw the menu's own rows only: nothing is cleared from the
// top-left corner, which terminals like tmux copy into their history.
TEST_F(MenuPty, ShortWindowKeepsTheCounterAndLeavesNoCopies) {
  pqtest::LoopbackSite site(sixtyModels().handler());
  for (int cols : {80, 40}) {
    SCOPED_TRACE(cols);
    auto s = start(12, static_cast<unsigned short>(cols), site.childEnv());
    toModelMenu(*s);
    if (HasFatalFailure()) return;
    const std::string before = s->output().substr(0, s->output().rfind("\x1b[?25l"));
    for (const char* key : {"\x1b[B", "j", "\x1b[B", "\x1b[6~"}) {
      s->send(key);
      settle(*s);
    }
    auto want = screenLines(before, cols, 12);
    for (const std::string& l :
         {std::string(), std::string("选择模型（当前 Key 可用）"), pq::cutToWidth(kModelHelp, cols - 1), std::string(), std::string("    gpt-test-07"),
          std::string("    gpt-test-08"), std::string("    gpt-test-09"), std::string("  › gpt-test-10"),
          std::string("    gpt-test-11"), std::string("    gpt-test-12"), std::string("  10 / 60")})
      want.push_back(l);
    EXPECT_EQ(pqtest::joinLines(screenLines(s->output(), cols, 12)), pqtest::joinLines(want));
    EXPECT_EQ(s->output().find("\x1b[2J"), std::string::npos);
    s->send("\x03");
    EXPECT_EQ(s->wait(), 1);
  }
}

// Two Enters in quick succession at the model menu: the second one came
// before the next menu was drawn, so it does not start Quill.
TEST_F(MenuPty, EnterTypedAheadDoesNotAnswerTheNextMenu) {
  pqtest::LoopbackSite site(pqtest::FakeService{}.handler());
  for (int cols : {80, 40}) {
    SCOPED_TRACE(cols);
    auto s = start(24, static_cast<unsigned short>(cols), site.childEnv());
    toModelMenu(*s);
    if (HasFatalFailure()) return;
    s->send("\r");
    s->send("\r");
    ASSERT_TRUE(s->waitFor("配置完成"));
    s->waitFor("\x01", 500);
    EXPECT_EQ(s->output().find("QUILL-RAN"), std::string::npos);
    auto lines = screenLines(s->output(), cols, 24);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "  › 现在启动 Quill CLI");
    s->send("j\r");
    EXPECT_EQ(s->wait(), 0);
    EXPECT_EQ(screenLines(s->output(), cols, 24).back(), "✓ 配置完成：稍后启动");
  }
}

// A terminal that cannot move its cursor gets the line-mode questions.
TEST_F(MenuPty, DumbTerminalAsksNumberedQuestionsAsLines) {
  for (const char* term : {"dumb", static_cast<const char*>(nullptr)}) {
    for (int cols : {80, 40}) {
      SCOPED_TRACE(testing::Message() << (term ? term : "unset") << " " << cols);
      auto s = start(24, static_cast<unsigned short>(cols), {}, term);
      ASSERT_TRUE(s->expect("开始部署")) << s->output();
      s->send("1\n");
      ASSERT_TRUE(s->expect("输入编号 [默认 1]：")) << s->output();
      s->send("2\n");
      ASSERT_TRUE(s->expect("填写第三方 HTTPS API 地址（回车取消）：")) << s->output();
      s->send("\n");
      EXPECT_EQ(s->wait(), 1);
      EXPECT_EQ(s->output().find("\x1b"), std::string::npos) << "escape sequence on a dumb terminal";
      std::string out = s->output();
      std::erase(out, '\r');
      EXPECT_NE(out.find("开始部署1\n"), std::string::npos) << out;
      EXPECT_NE(out.find("\n选择服务：1) PineLark（默认）  2) 自己的第三方服务（高级）  0) 取消\n输入编号 [默认 1]：2\n"
                         "填写第三方 HTTPS API 地址（回车取消）：\n未完成：已取消，未完成本次配置"),
                std::string::npos)
          << out;
      EXPECT_EQ(screenLines(s->output(), cols, 24).back(), "未完成：已取消，未完成本次配置");
    }
  }
}

// Keys that come together, split or pasted, as over a slow link: each one
// counts, in order; nothing of a split sequence or character shows as
// text. The model IDs carry capitals, which the filter ignores; the key is
// pasted whole, with a wide space after it.
TEST_F(MenuPty, EveryKeyOfABatchCounts) {
  const std::string longKey = "sk-" + std::string(197, 'k');
  pqtest::FakeService service;
  service.keys.push_back(longKey);
  auto& ids = service.models["api.pinelark.test"];
  ids.clear();
  for (int i = 1; i <= 30; ++i) ids.push_back((i < 10 ? "GPT-Test-0" : "GPT-Test-") + std::to_string(i));
  // The primary line asks for a text model by its usual lower-case prefix.
  ids.push_back("gpt-zz-text");
  pqtest::LoopbackSite site(service.handler());
  auto s = start(24, 80, site.childEnv());
  toModelMenu(*s, longKey + "\u3000");
  if (HasFatalFailure()) return;
  struct Write {
    std::string bytes;
    int drawnThenPauseMs = 0;  // wait for the redraw, then this long
    int gapMs = 0;             // or only this long, whatever was drawn
  };
  struct Step {
    const char* name;
    std::vector<Write> writes;
    std::vector<std::string> shown;  // lines the menu shows afterwards
  } steps[] = {
      {"three j in one write", {{"jjj"}}, {"  › GPT-Test-04", "  4 / 31"}},
      {"three k in one write", {{"kkk"}}, {"  › GPT-Test-01"}},
      {"two digits in one write", {{"12"}}, {"  › GPT-Test-12"}},
      {"a digit, a pause, a digit", {{"1", kDigitPauseMs}, {"2"}}, {"  › GPT-Test-02"}},
      {"an arrow split over two writes", {{"\x1b[", 0, 20}, {"B"}}, {"  › GPT-Test-03"}},
      {"a character split over two writes", {{"/"}, {"\xe5\x9e", 0, 20}, {"\x8b"}}, {"  筛选：型", "  没有匹配的模型"}},
      {"a paste into the filter, lower case",
       {{"\x7f"}, {"\x1b[200~test-2\x1b[201~"}},
       {"  筛选：test-2", "  › GPT-Test-20", "    GPT-Test-29"}},
      {"two j in one write while filtering", {{"jj"}}, {"  筛选：test-2jj", "  没有匹配的模型"}},
      {"backspaces in one write", {{"\x7f\x7f"}, {"\x1b[B\x1b[B"}}, {"  筛选：test-2", "  › GPT-Test-22"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& w : step.writes) {
      s->send(w.bytes);
      if (w.gapMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(w.gapMs));
        continue;
      }
      settle(*s);
      if (w.drawnThenPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(w.drawnThenPauseMs));
    }
    settle(*s);
    auto lines = screenLines(s->output(), 80, 24);
    std::vector<std::string> tail(lines.end() - std::min<long>(16, static_cast<long>(lines.size())), lines.end());
    for (const auto& want : step.shown)
      EXPECT_NE(std::find(tail.begin(), tail.end(), want), tail.end()) << want << "\n" << pqtest::joinLines(tail);
  }
  s->send("\r");
  ASSERT_TRUE(s->waitFor("配置完成"));
  s->send("j\r");
  EXPECT_EQ(s->wait(), 0);
  std::string text = pqtest::joinLines(screenLines(s->output(), 80, 24));
  EXPECT_NE(text.find("✓ 选择模型（当前 Key 可用）：GPT-Test-22\n"), std::string::npos) << text;
  EXPECT_EQ(s->output().find("sk-kkk"), std::string::npos);
  expectRestored(*s);
}

// Standard output sent to a file while the user answers at the terminal:
// the menus are on the terminal, the file holds the plain record.
TEST_F(MenuPty, OutputToAFileLeavesTheQuestionsOnTheTerminal) {
  const std::string record = home_ / "record.txt";
  auto s = start(24, 80, {}, "xterm", record);
  ASSERT_TRUE(s->waitFor("↑/↓")) << s->output();
  s->send("\r");
  ASSERT_TRUE(s->waitFor("选择服务")) << s->output();
  settle(*s);
  s->send("2\r");
  ASSERT_TRUE(s->waitFor("填写第三方 HTTPS API 地址（回车取消）：")) << s->output();
  s->send("\r");
  EXPECT_EQ(s->wait(), 1);
  std::string text = pqtest::joinLines(screenLines(s->output(), 80, 24));
  EXPECT_NE(text.find("✓ 开始部署：继续\n\n=== 第 1 步：检查 Quill ===\n已有可用 Quill，直接复用。\n"
                      "✓ 选择服务：自定义 API 服务\n填写第三方 HTTPS API 地址（回车取消）：\n"
                      "未完成：已取消，未完成本次配置"),
            std::string::npos)
      << text;
  const std::string file = pqtest::readFile(record);
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  EXPECT_EQ(file.find('\r'), std::string::npos) << file;
  EXPECT_NE(file.find("开始部署1\n\n=== 第 1 步：检查 Quill ===\n已有可用 Quill，直接复用。\n输入编号 [默认 1]：2\n"
                      "填写第三方 HTTPS API 地址（回车取消）：\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("↑/↓"), std::string::npos) << file;
  expectRestored(*s);
}

// Keys typed while the package downloads, in a 20-column window: the
// progress line stays one row, cut to the window, nothing typed shows in
// it, and none of it answers the next question.
TEST_F(MenuPty, TypingDuringADownloadInANarrowWindow) {
  pqtest::FakeService service;
  service.packageFile = PQ_FAKE_PACKAGE;
  // The mirror sends a little, then holds the transfer long enough for
  // progress lines.
  pqtest::LoopbackSite site([handler = service.handler()](const pqtest::Request& r) {
    auto response = handler(r);
    if (!response.bodyFile.empty()) {
      response.stallAfter = 100;
      response.stallFor = std::chrono::seconds(5);
    }
    return response;
  });
  auto s = start(24, 20, site.childEnv(), "xterm", "", false);
  // Start, then yes to the download.
  ASSERT_TRUE(waitCount(*s, "↑/↓", 1)) << s->output();
  s->send("\r");
  ASSERT_TRUE(waitCount(*s, "↑/↓", 2)) << s->output();
  s->send("\r");
  ASSERT_TRUE(s->waitFor("已下载")) << s->output();
  s->send("j2\r1\r");
  ASSERT_TRUE(s->waitFor("选择服务")) << s->output();
  settle(*s);
  auto lines = screenLines(s->output(), 20, 24);
  std::vector<std::string> progress;
  for (const auto& l : lines)
    if (l.rfind("已下载", 0) == 0) progress.push_back(l);
  EXPECT_EQ(progress, std::vector<std::string>{"已下载 0.0 / 0.0 M…"}) << pqtest::joinLines(lines);
  for (const char* typed : {"j2", "1", "2"})
    EXPECT_EQ(std::find(lines.begin(), lines.end(), typed), lines.end()) << typed;
  EXPECT_EQ(lines[lines.size() - 3].rfind("  › PineLark", 0), 0u) << "the highlight moved\n" << pqtest::joinLines(lines);
  s->send("\x03");
  EXPECT_EQ(s->wait(), 1);
  expectRestored(*s);
}

}  // namespace
