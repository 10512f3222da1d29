// The arrow-key menu: its model, its key decoding, its drawing, and a run
// over a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "base/build_info.h"
#include "base/error.h"
#include "support/screen.h"
#include "ui/keys.h"
#include "ui/menu_state.h"
#include "ui/terminal.h"
#include "ui/ui.h"

namespace {

using pq::KeyMsg;
using pq::menuState;

std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("item" + std::to_string(i));
  return v;
}

menuState press(menuState m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) m = m.Update(KeyMsg{k}).first;
  return m;
}

TEST(MenuState, KeysMoveConfirmAndCancel) {
  struct Case {
    const char* name;
    long start;
    std::initializer_list<const char*> keys;
    long index;
    bool done;
    bool aborted;
  } cases[] = {
      {"down", 0, {"down"}, 1, false, false},
      {"j", 0, {"j"}, 1, false, false},
      {"up wraps to last", 0, {"up"}, 2, false, false},
      {"k wraps to last", 0, {"k"}, 2, false, false},
      {"down wraps to first", 2, {"down"}, 0, false, false},
      {"capitals do nothing", 1, {"Q", "J", "K"}, 1, false, false},
      {"unknown keys do nothing", 1, {"left", "x", "jj", "alt+q"}, 1, false, false},
      {"enter", 1, {"enter"}, 1, true, false},
      {"esc", 1, {"esc"}, 1, false, true},
      {"q", 1, {"q"}, 1, false, true},
      {"ctrl+c", 1, {"ctrl+c"}, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    menuState m{.title = "t", .labels = {"a", "b", "c"}, .values = {"1", "2", "0"}, .index = c.start};
    menuState after = press(m, c.keys);
    EXPECT_EQ(after.index, c.index);
    EXPECT_EQ(after.done, c.done);
    EXPECT_EQ(after.aborted, c.aborted);
  }
}

TEST(MenuState, OnlyConfirmAndCancelQuit) {
  menuState m{.title = "t", .labels = {"a", "b"}, .values = {"1", "2"}};
  EXPECT_EQ(m.Init(), pq::Cmd::None);
  EXPECT_EQ(m.Update(KeyMsg{"down"}).second, pq::Cmd::None);
  EXPECT_EQ(m.Update(KeyMsg{"enter"}).second, pq::Cmd::Quit);
  EXPECT_EQ(m.Update(KeyMsg{"esc"}).second, pq::Cmd::Quit);
  auto [resized, cmd] = m.Update(pq::ResizeMsg{10, 5});
  EXPECT_EQ(cmd, pq::Cmd::None);
  EXPECT_EQ(resized.index, 0);
  EXPECT_FALSE(resized.done || resized.aborted);
}

TEST(MenuState, DefaultPicksTheLastMatchingValue) {
  struct Case {
    const char* def;
    long index;
  } cases[] = {{"2", 1}, {"0", 2}, {"9", 0}, {"", 0}, {"1", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    auto m = pq::newMenuState("t", {"a", "b", "c", "d"}, {"1", "2", "0", "1"}, c.def);
    EXPECT_EQ(m.index, c.index);
  }
}

TEST(MenuState, ViewShowsAWindowOfTenItems) {
  const std::string head = "\nT\n  ↑/↓ 选择 · Enter 确认 · Esc 取消\n\n";
  auto items = [](int first, int last, int marked) {
    std::string out;
    for (int i = first; i <= last; ++i)
      out += std::string(i == marked ? "  › " : "    ") + "item" + std::to_string(i) + "\n";
    return out;
  };
  struct Case {
    const char* name;
    int n;
    long index;
    std::string want;
  } cases[] = {
      {"15 at first", 15, 0, head + items(0, 9, 0) + "  1 / 15\n"},
      {"15 at last", 15, 14, head + items(9, 14, 14) + "  15 / 15\n"},
      {"15 in the middle", 15, 7, head + items(2, 11, 7) + "  8 / 15\n"},
      {"exactly 10, no counter", 10, 9, head + items(4, 9, 9)},
      {"three", 3, 1, head + items(0, 2, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    menuState m{.title = "T", .labels = numbered(c.n), .values = numbered(c.n), .index = c.index};
    EXPECT_EQ(m.View(), c.want);
  }
}

TEST(MenuState, FinalViewStaysOnScreen) {
  menuState m{.title = "选择服务", .labels = {"PineLark（推荐）", "自定义 API 服务"}, .values = {"1", "2"}};
  EXPECT_EQ(press(m, {"down", "enter"}).View(), "✓ 选择服务：自定义 API 服务\n");
  EXPECT_EQ(press(m, {"esc"}).View(), "已取消\n");
}

TEST(MenuLabels, FirstMatchingRuleGivesTitleAndLabels) {
  const std::string primary = "主线路 · api.pinelark.test";
  const std::string backup = "备用线路 · backup.pinelark.test";
  struct Case {
    std::string prompt;
    std::vector<std::string> options;
    std::string title;
    std::vector<std::string> labels;
  } cases[] = {
      {"开始部署", {"1", "2"}, "开始部署", {"继续", "取消"}},
      {"输入编号 [默认 1]：", {"1", "2", "0"}, "选择服务", {"PineLark（推荐）", "自定义 API 服务", "取消"}},
      {"选择线路 [默认 1]：", {"1", "2"}, "选择线路", {primary, backup}},
      {"选择下一步 [回车启动]：", {"1", "2"}, "配置完成", {"现在启动 Quill CLI", "稍后启动"}},
      {"1) 下载并安装（回车）  0) 取消：", {"1", "0"}, "缺少 CLI", {"下载并安装 Quill CLI", "取消"}},
      {"1) 重试（回车）  0) 取消：", {"1", "0"}, "连接未完成，选择下一步", {"重试", "取消"}},
      {"选择下一步 [默认 2]：",
       {"1", "2", "0", "3"},
       "连接未完成，选择下一步",
       {"重试", "重新输入 Key", "取消", "切换主 / 备用线路"}},
      {"选择下一步 [默认 1]：", {"1", "2", "0"}, "连接未完成，选择下一步", {"重试", "重新输入 Key", "取消"}},
      {"别的问题", {"1", "2", "0", "7"}, "别的问题", {"继续", "取消", "取消", "7"}},
      {"输入编号 线路", {"1", "2"}, "选择服务", {"PineLark（推荐）", "自定义 API 服务"}},
  };
  ASSERT_EQ(pq::build::primaryURL(), "https://api.pinelark.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto got = pq::menuLabels(c.prompt, c.options);
    EXPECT_EQ(got.Title, c.title);
    EXPECT_EQ(got.Labels, c.labels);
  }
}

TEST(KeyDecoder, BytesBecomeNamedKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> keys;
    bool expire = false;
  } cases[] = {
      {"CSI arrows", {"\x1b[A\x1b[B"}, {"up", "down"}},
      {"SS3 arrows", {"\x1bOA\x1bOB"}, {"up", "down"}},
      {"CR and LF are enter", {"\r", "\n"}, {"enter", "enter"}},
      {"letters", {"j", "k", "q", "Q"}, {"j", "k", "q", "Q"}},
      {"ctrl+c", {"\x03"}, {"ctrl+c"}},
      {"arrow split across reads", {"\x1b", "[", "B"}, {"down"}},
      {"SS3 split across reads", {"\x1bO", "A"}, {"up"}},
      {"lone esc after the wait", {"\x1b"}, {"esc"}, true},
      {"unfinished sequence dropped after the wait", {"\x1b[1;"}, {}, true},
      {"unknown CSI swallowed", {"\x1b[1;5A\x1b[200~x"}, {"x"}},
      {"function key swallowed", {"\x1b[15~"}, {}},
      {"pasted text is one key", {"hello jq"}, {"hello jq"}},
      {"paste then enter", {"ab\r"}, {"ab", "enter"}},
      {"esc then key is alt", {"\x1bq"}, {"alt+q"}},
      {"double esc", {"\x1b\x1b[B"}, {"esc", "down"}},
      {"UTF-8 split across reads", {"\xe4\xb8", "\xad"}, {"中"}},
      {"broken CSI keeps the following key", {"\x1b[1\rj"}, {"enter", "j"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pq::KeyDecoder d;
    std::vector<std::string> got;
    for (const auto& r : c.reads)
      for (auto& k : d.feed(r)) got.push_back(k);
    EXPECT_EQ(d.pending(), c.expire);
    if (c.expire)
      for (auto& k : d.expire()) got.push_back(k);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(got, c.keys);
  }
}

TEST(KeyDecoder, EndlessSequenceIsDropped) {
  pq::KeyDecoder d;
  auto keys = d.feed("\x1b[" + std::string(100, '1'));
  for (auto& k : d.feed(std::string(100, ';') + "~j")) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"j"});
  EXPECT_FALSE(d.pending());
}

TEST(Terminal, TallFramesKeepTheFocusedLine) {
  const std::string frame = "a\nb\nc\nd\ne\nf\n";
  struct Case {
    int height;
    int focus;
    std::string want;
  } cases[] = {
      {0, 3, frame},       {7, 5, frame},       {4, 0, "a\nb\nc\n"},  {4, 2, "a\nb\nc\n"},
      {4, 3, "b\nc\nd\n"}, {4, 5, "d\ne\nf\n"}, {4, -1, "d\ne\nf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " " << c.focus);
    EXPECT_EQ(pq::fitFrame(frame, {.Width = 80, .Height = c.height}, c.focus), c.want);
  }
  // Wrapped lines count with all their rows.
  EXPECT_EQ(pq::fitFrame("中文中文\nx\ny\n", {.Width = 4, .Height = 3}, 2), "x\ny\n");
}

TEST(Terminal, RowsFollowDisplayWidth) {
  struct Case {
    const char* frame;
    int width;
    int rows;
  } cases[] = {
      {"abc\n", 80, 1},
      {"\n\n", 80, 2},
      {"中文中文中\n", 10, 1},
      {"中文中文中文\n", 10, 2},
      {"abcdefghijk\n", 10, 2},
      {"a\u0301\n", 1, 1},
      {"abc\n", 0, 1},
      {"中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中\n", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(pq::frameRows(c.frame, c.width), c.rows);
  }
  EXPECT_EQ(pq::displayWidth("  › PineLark（推荐）"), 20);
}

// The menu run over a pseudo-terminal inside the test process: the menu's
// side is the terminal, the test types on the other.
class PtyMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  // Runs `body` with the menu's side while the test types `keys` once the
  // first frame is out; returns everything drawn.
  template <class F>
  std::string run(F body, const std::vector<std::string>& keys) {
    std::thread typist([&] {
      std::string seen;
      waitFor(seen, "Esc 取消");
      for (const auto& k : keys) {
        (void)!::write(master_, k.data(), k.size());
        ::usleep(20000);
      }
    });
    body();
    typist.join();
    std::string rest;
    drain(rest);
    return drawn_ + rest;
  }
  void waitFor(std::string& seen, std::string_view text) {
    for (int i = 0; i < 500 && seen.find(text) == std::string::npos; ++i) drain(seen, 10);
    drawn_ = seen;
  }
  void drain(std::string& into, int ms = 50) {
    struct pollfd p = {master_, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, static_cast<size_t>(n));
    }
  }
  int master_ = -1;
  int slave_ = -1;
  struct termios before_ {};
  std::string drawn_;
};

TEST_F(PtyMenu, KeysPickAValueAndTheTerminalIsRestored) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string value;  // empty: cancelled
    const char* last;
  } cases[] = {
      {"down and enter", {"\x1b[B", "\r"}, "2", "✓ 选择服务：自定义 API 服务"},
      {"up wraps to cancel", {"k", "\r"}, "0", "✓ 选择服务：取消"},
      {"default", {"\n"}, "1", "✓ 选择服务：PineLark（推荐）"},
      {"esc", {"\x1b"}, "", "已取消"},
      {"ctrl+c", {"j", "\x03"}, "", "已取消"},
      {"paste does not cancel", {"quit", "\r"}, "1", "✓ 选择服务：PineLark（推荐）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pq::UI ui(slave_, slave_, true);
    pq::Result<std::string> got;
    std::string out = run([&] { got = ui.choice("输入编号 [默认 1]：", "1", {"1", "2", "0"}); }, c.keys);
    if (c.value.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(pq::errCancelled()));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.value);
    }
    pqtest::Screen screen(80, 24);
    screen.feed(out);
    EXPECT_EQ(pqtest::joinLines(screen.lines()), c.last) << out;
    EXPECT_TRUE(screen.cursorVisible());
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
  }
}

TEST_F(PtyMenu, LongModelListScrollsItsWindow) {
  std::vector<std::string> models;
  for (int i = 0; i < 15; ++i) models.push_back("gpt-test-" + std::to_string(100 + i));
  pq::UI ui(slave_, slave_, true);
  pq::Result<std::string> got;
  std::string out = run([&] { got = ui.model(models); }, {"\x1b[A", "\x1b[A", "\r"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "gpt-test-113");
  EXPECT_NE(out.find("  15 / 15"), std::string::npos);
  EXPECT_NE(out.find("  14 / 15"), std::string::npos);
  pqtest::Screen screen(80, 24);
  screen.feed(out);
  EXPECT_EQ(pqtest::joinLines(screen.lines()), "✓ 选择模型（当前 Key 可用）：gpt-test-113");
}

TEST_F(PtyMenu, MenuTallerThanTheScreenKeepsTheHighlightInView) {
  struct winsize ws {};
  ws.ws_row = 8;
  ws.ws_col = 50;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  std::vector<std::string> models;
  for (int i = 0; i < 15; ++i) models.push_back("gpt-test-" + std::to_string(100 + i));
  pq::UI ui(slave_, slave_, true);
  pq::Result<std::string> got;
  std::string out = run([&] { got = ui.model(models); }, {"\x1b[A", "\r"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "gpt-test-114");

  pqtest::Screen first(50, 8), last(50, 8), done(50, 8);
  size_t second = out.find("\x1b[J");
  first.feed(out.substr(0, second));
  last.feed(out.substr(0, out.rfind("\x1b[J")));
  done.feed(out);
  auto shown = pqtest::joinLines(first.lines());
  EXPECT_NE(shown.find("  › gpt-test-100"), std::string::npos) << shown;
  EXPECT_NE(shown.find("选择模型"), std::string::npos) << shown;
  shown = pqtest::joinLines(last.lines());
  EXPECT_NE(shown.find("  › gpt-test-114"), std::string::npos) << shown;
  EXPECT_LE(last.lines().size(), 7u) << shown;
  EXPECT_EQ(pqtest::joinLines(done.lines()), "✓ 选择模型（当前 Key 可用）：gpt-test-114");
}

TEST_F(PtyMenu, TerminalWithoutASizeIsTakenAsEightyColumns) {
  struct winsize ws {};
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  pq::UI ui(slave_, slave_, true);
  pq::Result<std::string> got;
  std::string out = run([&] { got = ui.choice("输入编号 [默认 1]：", "1", {"1", "2", "0"}); }, {"j", "\r"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "2");
  pqtest::Screen screen(80, 24);
  screen.feed(out);
  EXPECT_EQ(pqtest::joinLines(screen.lines()), "✓ 选择服务：自定义 API 服务");
}

TEST_F(PtyMenu, ModelMenuShowsPreferredThenOtherTextModels) {
  pq::UI ui(slave_, slave_, true);
  pq::Result<std::string> got;
  std::string out = run(
      [&] {
        got = ui.model({"dall-e-image-3", "gpt-5.4", "whisper-1", "zeta", "gpt-5.5", "alpha"});
      },
      {"\x1b"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(pq::errCancelled()));
  std::erase(out, '\r');
  EXPECT_NE(out.find("选择模型（当前 Key 可用）\n  ↑/↓ 选择 · Enter 确认 · Esc 取消\n\n"
                     "  › gpt-5.5\n    gpt-5.4\n    zeta\n    alpha\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("image"), std::string::npos);
  EXPECT_EQ(out.find("第 3 步"), std::string::npos);
}

TEST_F(PtyMenu, EndOfInputCancels) {
  pq::UI ui(slave_, slave_, true);
  pq::Result<std::string> got;
  std::thread hangup([&] {
    std::string seen;
    waitFor(seen, "Esc 取消");
    // A hung-up terminal reads as end of input.
    ::close(master_);
    master_ = ::open("/dev/null", O_RDONLY);
  });
  got = ui.choice("开始部署", "1", {"1", "2"});
  hangup.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(pq::errCancelled()));
}

// Signals during a menu, in a forked child that owns the terminal's far
// side: an ignored one stays ignored and the menu goes on; SIGQUIT (like
// the other ending signals) puts raw mode and the cursor back first.
TEST_F(PtyMenu, SignalsKeepIgnoredDispositionsAndRestoreBeforeQuitting) {
  for (bool ignored : {true, false}) {
    SCOPED_TRACE(ignored);
    pid_t child = ::fork();
    if (child == 0) {
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      if (ignored)
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
      pq::UI ui(slave_, slave_, true);
      auto got = ui.choice("输入编号 [默认 1]：", "1", {"1", "2", "0"});
      struct sigaction now {};
      ::sigaction(SIGQUIT, nullptr, &now);
      ::_exit(got && *got == "1" && now.sa_handler == SIG_IGN ? 0 : 1);
    }
    std::string seen;
    waitFor(seen, "Esc 取消");
    if (ignored)
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::kill(child, sig);
    ::kill(child, SIGQUIT);
    ::usleep(50000);
    if (ignored) (void)!::write(master_, "\r", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
    }
    drain(seen);
    pqtest::Screen screen(80, 24);
    screen.feed(seen);
    EXPECT_TRUE(screen.cursorVisible()) << seen;
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
  }
}

TEST(MenuFallback, InputThatIsNoTerminalIsReadAsALine) {
  struct Case {
    const char* input;
    std::string value;  // empty: cancelled
  } cases[] = {{"\n", "2"}, {"3\n", "0"}, {"7\n1\n", "1"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    (void)!::write(in[1], c.input, strlen(c.input));
    ::close(in[1]);
    pq::UI ui(in[0], out[1], true);
    auto got = ui.choice("输入编号 [默认 2]：", "2", {"1", "2", "0"});
    ::close(out[1]);
    std::string printed;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
    ::close(in[0]);
    ::close(out[0]);
    if (c.value.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(pq::errCancelled()));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.value);
    }
    EXPECT_NE(printed.find("2) 自定义 API 服务"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\x1b"), std::string::npos);
  }
}

}  // namespace
