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

#include <map>
#include <thread>

#include "base/build_info.h"
#include "base/error.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "ui/keys.h"
#include "ui/menu_state.h"
#include "ui/terminal.h"
#include "ui/ui.h"

namespace {

using pq::Key;
using pq::KeyMsg;
using pq::MenuState;

// Builds a message with only its type set: no text and time zero.
KeyMsg key(Key k) { return KeyMsg{.Type = k}; }
// A typed character, read `at` milliseconds into the run.
KeyMsg ch(const char* c, int64_t at = 0) { return KeyMsg{.Type = Key::Char, .Text = c, .AtMs = at}; }
// The whole pasted text arrives as one message, so its letters never act as separate keys.
KeyMsg paste(const char* text) { return KeyMsg{.Type = Key::Paste, .Text = text}; }
const KeyMsg kUp = key(Key::Up), kDown = key(Key::Down), kEnter = key(Key::Enter), kEsc = key(Key::Esc),
             kBackspace = key(Key::Backspace), kCtrlC = key(Key::CtrlC), kHome = key(Key::Home), kEnd = key(Key::End),
             kPgUp = key(Key::PageUp), kPgDown = key(Key::PageDown);

// Gives "item0" to "item(n-1)"; the tests use the same list for labels and values.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("item" + std::to_string(i));
  return v;
}

// Takes the state by value and feeds each key through Update. It keeps only the new state and
// drops the command, so the caller's state is left untouched.
MenuState press(MenuState m, const std::vector<KeyMsg>& keys) {
  for (const KeyMsg& k : keys) m = m.Update(k).first;
  return m;
}

// With items a, b and c, Up from 0 wraps to 2 and Down from 2 wraps to 0. Only lowercase j, k and
// q act. Capitals, other keys, and a paste of the same letters leave both the index and the flags
// alone.
TEST(MenuState, KeysMoveConfirmAndCancel) {
  struct Case {
    const char* name;
    long start;
    std::vector<KeyMsg> keys;
    long index;
    bool done;
    bool aborted;
  } cases[] = {
      {"down", 0, {kDown}, 1, false, false},
      {"j", 0, {ch("j")}, 1, false, false},
      {"up wraps to last", 0, {kUp}, 2, false, false},
      {"k wraps to last", 0, {ch("k")}, 2, false, false},
      {"down wraps to first", 2, {kDown}, 0, false, false},
      {"j after j", 0, {ch("j"), ch("j")}, 2, false, false},
      {"capitals do nothing", 1, {ch("Q"), ch("J"), ch("K")}, 1, false, false},
      {"unknown keys do nothing", 1, {key(Key::Left), ch("x"), key(Key::Tab), key(Key::Other)}, 1, false, false},
      {"a pasted q neither cancels nor moves", 1, {paste("qjk")}, 1, false, false},
      {"enter", 1, {kEnter}, 1, true, false},
      {"esc", 1, {kEsc}, 1, false, true},
      {"q", 1, {ch("q")}, 1, false, true},
      {"ctrl+c", 1, {kCtrlC}, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuState m{.title = "t", .labels = {"a", "b", "c"}, .values = {"1", "2", "0"}, .index = c.start};
    MenuState after = press(m, c.keys);
    EXPECT_EQ(after.index, c.index);
    EXPECT_EQ(after.done, c.done);
    EXPECT_EQ(after.aborted, c.aborted);
  }
}

// Update returns a new state, so each call here starts again from the untouched m; that is why the
// resize case still sees index 0.
TEST(MenuState, OnlyConfirmAndCancelQuit) {
  MenuState m{.title = "t", .labels = {"a", "b"}, .values = {"1", "2"}};
  EXPECT_EQ(m.Init(), pq::Cmd::None);
  EXPECT_EQ(m.Update(kDown).second, pq::Cmd::None);
  EXPECT_EQ(m.Update(kEnter).second, pq::Cmd::Quit);
  EXPECT_EQ(m.Update(kEsc).second, pq::Cmd::Quit);
  // A resize alone changes neither the selection nor the done and aborted flags.
  auto [resized, cmd] = m.Update(pq::ResizeMsg{10, 5});
  EXPECT_EQ(cmd, pq::Cmd::None);
  EXPECT_EQ(resized.index, 0);
  EXPECT_FALSE(resized.done || resized.aborted);
}

// With height 0 a page is ten items, and paging clamps instead of wrapping: from 13, Page Up gives
// 3, and three Page Downs from 0 stop at 24. A 9-row window pages by three, so two Page Downs from
// 0 reach 6. Digits typed within 700 ms join into one number: "1" then "2" gives "12", item 11,
// but 701 ms apart the "2" stands alone and gives item 1. A single digit moves at once, so "1"
// then "3" stays at 0, where "1" put it, since no item carries "13".
TEST(MenuState, JumpKeysAndLineModeNumbers) {
  struct Case {
    const char* name;
    long height;  // 0: unknown, ten items a page
    long start;
    std::vector<KeyMsg> keys;
    long index;
  } cases[] = {
      {"end", 0, 7, {kEnd}, 24},
      {"home", 0, 7, {kHome}, 0},
      {"page down by ten, stops at the end", 0, 0, {kPgDown, kPgDown, kPgDown}, 24},
      {"page up by ten", 0, 13, {kPgUp}, 3},
      {"page up stops at the start", 0, 13, {kPgUp, kPgUp}, 0},
      {"a short window pages by what it shows", 9, 0, {kPgDown, kPgDown}, 6},
      {"a short window pages up by what it shows", 9, 20, {kPgUp}, 17},
      {"two digits close together", 0, 0, {ch("1", 1000), ch("2", 1700)}, 11},
      {"digits far apart stand alone", 0, 0, {ch("1", 1000), ch("2", 1701)}, 1},
      {"a digit", 0, 5, {ch("0")}, 24},
      {"a number no item carries moves nothing", 0, 5, {ch("1", 0), ch("3", 10)}, 0},
      {"a key between digits parts them", 0, 0, {ch("1", 0), kDown, ch("2", 10)}, 1},
      {"a number, then up", 0, 0, {ch("2"), kUp}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuState m{.title = "t", .labels = numbered(25), .values = numbered(25), .index = c.start};
    m.numbers.resize(25);
    // numbers is sized to match the labels, and items 12 to 23 keep empty strings, so no typed
    // number can select them.
    for (int i = 0; i < 12; ++i) m.numbers[i] = std::to_string(i + 1);
    m.numbers[24] = "0";
    m.height = c.height;
    EXPECT_EQ(press(m, c.keys).index, c.index);
  }
}

// Each case starts on "gpt-5.5". Matching ignores case and looks for the text anywhere in the id:
// "CLA" finds only "Claude-Sonnet", and "5." matches items 0 and 1. index stays a position in the
// full list, so "max" gives 3, not 0.
TEST(MenuState, FilterKeepsMatchingIdsAndEscClearsItFirst) {
  const std::vector<std::string> ids = {"gpt-5.5", "gpt-5.4", "Claude-Sonnet", "qwen-max", "gpt-4o"};
  struct Case {
    const char* name;
    std::vector<KeyMsg> keys;
    long index;
    bool filtering;
    std::string filter;
    bool done;
    bool aborted;
  } cases[] = {
      {"slash opens, text narrows, case ignored", {ch("/"), ch("C"), ch("L"), ch("A")}, 2, true, "CLA", false, false},
      {"letters that move or quit are text", {ch("/"), ch("q"), ch("w")}, 3, true, "qw", false, false},
      {"arrows move among matches", {ch("/"), paste("gpt"), kDown, kDown}, 4, true, "gpt", false, false},
      {"up wraps among matches", {ch("/"), paste("gpt"), kUp}, 4, true, "gpt", false, false},
      {"highlight kept while it matches", {kDown, ch("/"), ch("5"), ch(".")}, 1, true, "5.", false, false},
      {"backspace edits", {ch("/"), ch("4"), ch("o"), kBackspace}, 4, true, "4", false, false},
      {"backspace takes a whole character", {ch("/"), ch("q"), ch("型"), kBackspace}, 3, true, "q", false, false},
      {"backspace on an empty filter closes it", {ch("/"), kBackspace}, 0, false, "", false, false},
      {"esc clears first", {ch("/"), paste("qwen"), kEsc}, 3, false, "", false, false},
      {"esc again cancels", {ch("/"), paste("qwen"), kEsc, kEsc}, 3, false, "", false, true},
      {"enter confirms the highlighted id", {ch("/"), paste("max"), kEnter}, 3, true, "max", true, false},
      {"enter with no match does nothing", {ch("/"), paste("zzz"), kEnter}, 0, true, "zzz", false, false},
      {"ctrl+c cancels at once", {ch("/"), paste("gpt"), kCtrlC}, 0, true, "gpt", false, true},
      {"digits are text", {ch("/"), ch("4")}, 1, true, "4", false, false},
      {"slash then a paste", {ch("/"), paste("QW")}, 3, true, "QW", false, false},
  };
  // When the highlighted id stops matching, the highlight moves to the first match: the filter "4"
  // moves from item 0 to item 1. While it keeps matching it stays put, as after a backspace from
  // "4o" to "4".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first id is passed as the default, so each case starts at index 0. filterable has to be
    // set separately to allow filtering.
    MenuState m = pq::newMenuState("选择模型（当前 Key 可用）", ids, ids, ids[0]);
    m.filterable = true;
    MenuState after = press(m, c.keys);
    EXPECT_EQ(after.index, c.index);
    EXPECT_EQ(after.filtering, c.filtering);
    EXPECT_EQ(after.filter, c.filter);
    EXPECT_EQ(after.done, c.done);
    EXPECT_EQ(after.aborted, c.aborted);
  }
  // Only the model menu filters.
  MenuState plain{.title = "t", .labels = ids, .values = ids};
  // A state built directly leaves filterable at its default, and "/" then opens nothing.
  EXPECT_FALSE(press(plain, {ch("/")}).filtering);
}

TEST(MenuState, FilterLineSitsUnderTheTitle) {
  const std::vector<std::string> ids = {"gpt-5.5", "gpt-5.4", "qwen-max"};
  MenuState m = pq::newMenuState("选择模型（当前 Key 可用）", ids, ids, ids[0]);
  m.filterable = true;
  // The help line names the filter, and Esc's meaning while it is open.
  EXPECT_EQ(m.View(),
            "\n选择模型（当前 Key 可用）\n  ↑/↓ 选择 · Enter 确认 · Esc 取消 · / 筛选\n\n"
            "  › gpt-5.5\n    gpt-5.4\n    qwen-max\n");
  // While filtering, a line showing the typed filter sits between the title and the help line,
  // Esc's help text changes, and only the matching items are drawn. With no match at all, a single
  // message line replaces the items.
  EXPECT_EQ(press(m, {ch("/"), paste("GPT"), kDown}).View(),
            "\n选择模型（当前 Key 可用）\n  筛选：GPT\n  ↑/↓ 选择 · Enter 确认 · Esc 清除筛选\n\n"
            "    gpt-5.5\n  › gpt-5.4\n");
  EXPECT_EQ(press(m, {ch("/"), ch("z")}).View(),
            "\n选择模型（当前 Key 可用）\n  筛选：z\n  ↑/↓ 选择 · Enter 确认 · Esc 清除筛选\n\n  没有匹配的模型\n");
}

// A window shorter than the menu keeps the counter: the items give way
// down to three, then the blank lines, the help line and the title.
TEST(MenuState, ShortWindowsKeepTheCounter) {
  const std::string help = "  ↑/↓ 选择 · Enter 确认 · Esc 取消\n";
  struct Case {
    long height;
    int n;
    long index;
    std::string want;
  } cases[] = {
      {40, 15, 0,
       "\nT\n" + help +
           "\n  › item0\n    item1\n    item2\n    item3\n    item4\n    item5\n"
           "    item6\n    item7\n    item8\n    item9\n  1 / 15\n"},
      {12, 15, 7, "\nT\n" + help + "\n    item4\n    item5\n    item6\n  › item7\n    item8\n    item9\n  8 / 15\n"},
      {8, 15, 14, "T\n" + help + "\n    item13\n  › item14\n  15 / 15\n"},
      {8, 3, 1, "\nT\n" + help + "\n    item0\n  › item1\n    item2\n"},
      {5, 15, 3, "T\n    item2\n  › item3\n  4 / 15\n"},
      {3, 15, 3, "  › item3\n  4 / 15\n"},
      {2, 15, 3, "  › item3\n"},
  };
  // As the height drops, the items shrink first, then the blank lines go. At height 5 only the
  // title, two items and the counter remain; at 3 the title goes too; at 2 only the highlighted
  // item is drawn, without the counter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    MenuState m{.title = "T", .labels = numbered(c.n), .values = numbered(c.n), .index = c.index};
    // The height comes only from the resize message; 80 columns are wide enough that no line here
    // gets cut.
    m = m.Update(pq::ResizeMsg{80, static_cast<int>(c.height)}).first;
    EXPECT_EQ(m.View(), c.want);
  }
}

// The default is matched against the values, and the last match wins: "1" appears at 0 and at 3,
// so the index is 3. An empty default, or one that no value carries, leaves the index at 0.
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

// Without a known height, the window starts five items above the highlight where it can, and is
// cut short at the end of the list rather than shifted back: index 7 of 15 shows items 2 to 11,
// index 14 shows 9 to 14. The counter shows for 15 items but not for 10 or 3.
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
    MenuState m{.title = "T", .labels = numbered(c.n), .values = numbered(c.n), .index = c.index};
    EXPECT_EQ(m.View(), c.want);
  }
}

// Once the menu is done or cancelled, View shrinks to one line: the title with the chosen label,
// or the cancelled message.
TEST(MenuState, FinalViewStaysOnScreen) {
  MenuState m{.title = "选择服务", .labels = {"PineLark（推荐）", "自定义 API 服务"}, .values = {"1", "2"}};
  EXPECT_EQ(press(m, {kDown, kEnter}).View(), "✓ 选择服务：自定义 API 服务\n");
  EXPECT_EQ(press(m, {kEsc}).View(), "已取消\n");
}

// The prompt text and the option values pick the title and the labels. The last two cases show the
// fallback and the rule order: in a generic prompt "1" gets the continue label, "2" and "0" get
// the cancel label, and "7" is shown as it is; a prompt that contains both the service rule's text
// and the route rule's text gets the service title.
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
  // The route labels include the primary URL's host, so the test first pins what the build
  // reports.
  ASSERT_EQ(pq::build::primaryURL(), "https://api.pinelark.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto got = pq::menuLabels(c.prompt, c.options);
    EXPECT_EQ(got.Title, c.title);
    EXPECT_EQ(got.Labels, c.labels);
  }
}

// A key as the tables below write it: its name, or the typed or pasted text.
std::string describe(const KeyMsg& k) {
  static const std::map<Key, std::string> names = {
      {Key::Up, "up"},     {Key::Down, "down"},     {Key::Left, "left"},   {Key::Right, "right"},
      {Key::Home, "home"}, {Key::End, "end"},       {Key::PageUp, "pgup"}, {Key::PageDown, "pgdown"},
      {Key::Enter, "enter"}, {Key::Tab, "tab"},     {Key::Backspace, "backspace"}, {Key::Esc, "esc"},
      {Key::CtrlC, "ctrl+c"}, {Key::Other, "other"}};
  if (k.Type == Key::Char) return k.Text;
  if (k.Type == Key::Paste) return "paste:" + k.Text;
  // at() throws for a key type missing from the table, which fails the test rather than printing
  // an empty name.
  return names.at(k.Type);
}

TEST(KeyDecoder, EveryKeyOfEveryReadInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> keys;
    int wait = -1;  // what is left unfinished waits this long, then expires
  } cases[] = {
      {"CSI arrows", {"\x1b[A\x1b[B"}, {"up", "down"}},
      {"SS3 arrows", {"\x1bOA\x1bOB"}, {"up", "down"}},
      {"CR and LF are enter", {"\r", "\n"}, {"enter", "enter"}},
      {"letters one by one", {"j", "k", "q", "Q"}, {"j", "k", "q", "Q"}},
      {"letters in one read", {"jjjk"}, {"j", "j", "j", "k"}},
      {"digits in one read", {"12"}, {"1", "2"}},
      {"keys and sequences mixed", {"j\x1b[Bk\r"}, {"j", "down", "k", "enter"}},
      {"ctrl+c", {"\x03"}, {"ctrl+c"}},
      {"arrow split across reads", {"\x1b", "[", "B"}, {"down"}},
      {"SS3 split across reads", {"\x1bO", "A"}, {"up"}},
      {"lone esc after the wait", {"\x1b"}, {"esc"}, pq::kEscapeWaitMs},
      {"unfinished sequence dropped after the wait", {"\x1b[1;"}, {}, pq::kEscapeWaitMs},
      {"unknown CSI swallowed", {"\x1b[1;5A\x1b[15~x"}, {"x"}},
      {"esc then key is alt, which is no key", {"\x1bq"}, {}},
      {"double esc", {"\x1b\x1b[B"}, {"esc", "down"}},
      {"UTF-8 in one read", {"中型"}, {"中", "型"}},
      {"UTF-8 split across reads", {"\xe5\x9e", "\x8b"}, {"型"}},
      {"half a character dropped after the wait", {"j\xe5\x9e"}, {"j"}, pq::kCharWaitMs},
      {"split after a first byte that alone could be overlong", {"\xe0", "\xa4\x85"}, {"अ"}},
      {"split after a first byte that alone could be a surrogate", {"\xed", "\x95\x9c"}, {"한"}},
      {"the start of a surrogate never waits", {"\xed\xa0"}, {}},
      {"broken UTF-8 never shows", {"\x9e\x8bj\xff\xc0\xafk"}, {"j", "k"}},
      {"broken CSI keeps the following key", {"\x1b[1\rj"}, {"enter", "j"}},
      {"home and end, every form",
       {"\x1b[H\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~"},
       {"home", "end", "home", "end", "home", "end"}},
      {"page keys", {"\x1b[5~\x1b[6~"}, {"pgup", "pgdown"}},
      {"modified page key swallowed", {"\x1b[5;5~"}, {}},
      {"bracketed paste is one key", {"\x1b[200~quit\x1b[201~j"}, {"paste:quit", "j"}},
      {"paste split across reads, end marker too",
       {"\x1b[20", "0~ab", "c\x1b[2", "01~"},
       {"paste:abc"}},
      {"paste drops control characters", {"\x1b[200~a\r\nb\x1b[B\x1b[201~"}, {"paste:ab[B"}},
      {"paste without its end after the wait", {"\x1b[200~gpt"}, {"paste:gpt"}, pq::kPasteWaitMs},
  };
  // One decoder takes the reads in order, and every key is collected. waitMs then says how long
  // the decoder would wait for the rest of an unfinished input, -1 when nothing is pending, and
  // expire() flushes that rest. Notable cases: Esc followed by a letter is taken as Alt and yields
  // nothing; a paste drops control bytes but keeps the printable bytes of an escape sequence
  // inside it, as the "[B" shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pq::KeyDecoder d;
    std::vector<std::string> got;
    for (const auto& r : c.reads)
      for (auto& k : d.feed(r)) got.push_back(describe(k));
    EXPECT_EQ(d.waitMs(), c.wait);
    if (c.wait >= 0)
      for (auto& k : d.expire()) got.push_back(describe(k));
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(got, c.keys);
  }
}

// A sequence of hundreds of parameter bytes is given up rather than buffered, so the "j" after it
// still arrives. A paste three times kMaxPaste long is cut to kMaxPaste bytes, and the key after
// its end marker is still decoded.
TEST(KeyDecoder, EndlessSequenceAndPasteAreBounded) {
  pq::KeyDecoder d;
  std::vector<std::string> keys;
  for (const std::string& r : {"\x1b[" + std::string(100, '1'), std::string(100, ';') + "~j"})
    for (auto& k : d.feed(r)) keys.push_back(describe(k));
  EXPECT_EQ(keys, std::vector<std::string>{"j"});
  EXPECT_FALSE(d.pending());

  auto pasted = d.feed("\x1b[200~" + std::string(3 * pq::kMaxPaste, 'x') + "\x1b[201~k");
  ASSERT_EQ(pasted.size(), 2u);
  EXPECT_EQ(pasted[0].Text, std::string(pq::kMaxPaste, 'x'));
  EXPECT_EQ(describe(pasted[1]), "k");
}

// Wide characters take two columns and a combining mark none. A line exactly as wide as the
// terminal does not wrap: five wide characters in 10 columns take one row, six take two.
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
  // The two spaces, the chevron and a space take four columns, the eight Latin letters take eight,
  // and the four full-width characters take two each: 4 + 8 + 8 = 20.
  EXPECT_EQ(pq::displayWidth("  › PineLark（推荐）"), 20);
}

// A line that fits is kept whole. Otherwise it is cut so that the text plus a one-column ellipsis
// fits: at width 7 three wide characters (6 columns) stay, but at width 6 only two do, since a
// third would leave no column for the ellipsis.
TEST(Terminal, LinesAreCutToTheWidth) {
  struct Case {
    const char* line;
    int width;
    const char* want;
  } cases[] = {
      {"abc", 3, "abc"},          {"abcd", 3, "ab…"},       {"选择模型", 8, "选择模型"},
      {"选择模型", 7, "选择模…"}, {"选择模型", 6, "选择…"}, {"a选", 2, "a…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(pq::cutToWidth(c.line, c.width), c.want);
  }
}

// What the renderer leaves on terminals that rewrap on a resize and on
// those that do not, after the window narrows and shortens under a menu.
TEST(Terminal, ResizedFramesReplaceTheirOldSelvesInPlace) {
  const std::string dialogue = "第一行对话，宽度刚好三十四列的一行\r\n第二行\r\n";
  const std::string frame =
      "\n选择模型（当前 Key 可用）\n  ↑/↓ 选择 · Enter 确认 · Esc 取消\n\n  › model-with-a-long-name-0001\n  1 / 60\n";
  const std::string narrow = "选择模型（当前 Key 可用）\n  › model-with-a-long-name-0001\n  1 / 60\n";
  for (bool rewrap : {true, false}) {
    SCOPED_TRACE(rewrap);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The renderer writes into a pipe, and each frame's bytes are read back and fed to a screen
    // model, so the test sees what a terminal would show.
    pq::InlineRenderer renderer(fds[1]);
    // above receives only the dialogue and the same resize, which gives the expected text above
    // the menu for each rewrap mode.
    pqtest::Screen screen(40, 24), above(40, 24);
    screen.feed(dialogue);
    above.feed(dialogue);
    auto drawn = [&] {
      char buf[4096];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    // Three identical draws check that each redraw replaces the frame before it instead of
    // stacking below it.
    for (int i = 0; i < 3; ++i) {
      renderer.draw(frame, {.Width = 40, .Height = 24});
      screen.feed(drawn());
    }
    screen.resize(20, 5, rewrap);
    above.resize(20, 5, rewrap);
    // After the window shrinks to 20 by 5, the narrower frame's lines are cut to 20 columns, and
    // the old, wider frame must leave nothing behind.
    renderer.draw(narrow, {.Width = 20, .Height = 5});
    screen.feed(drawn());
    EXPECT_EQ(pqtest::joinLines(screen.lines()),
              pqtest::joinLines(above.lines()) + "\n选择模型（当前 Key…\n  › model-with-a-l…\n  1 / 60");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The menu run over a pseudo-terminal inside the test process: the menu's
// side is the terminal, the test types on the other.
class PtyMenu : public ::testing::Test {
 protected:
  // The pty starts at 24 rows by 80 columns. Its starting termios is saved so that tests can check
  // raw mode was undone.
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
    // The typist waits for the first frame's help text, then types one key at a time from the
    // master side, while body reads on the slave side.
    std::thread typist([&] {
      std::string seen;
      waitFor(seen, "Esc 取消");
      for (size_t i = 0; i < keys.size(); ++i) {
        (void)!::write(master_, keys[i].data(), keys[i].size());
        if (i + 1 == keys.size()) break;
        // The next key only once this one has been drawn: keys that arrive
        // together are read together and drawn as one frame.
        const size_t before = seen.size();
        // Before typing the next key, it waits for new output, up to 300 quiet polls of 10 ms.
        for (int t = 0; t < 300 && seen.size() == before; ++t) drain(seen, 10);
        // drawn_ holds everything the typist has read. It is read only after join, and run appends
        // whatever is drained after body returns, so no output is lost between the two readers.
        drawn_ = seen;
      }
    });
    body();
    typist.join();
    std::string rest;
    drain(rest);
    return drawn_ + rest;
  }
  // Polls up to 500 quiet periods of 10 ms for the text to appear, then records everything seen so
  // far in drawn_.
  void waitFor(std::string& seen, std::string_view text) {
    for (int i = 0; i < 500 && seen.find(text) == std::string::npos; ++i) drain(seen, 10);
    drawn_ = seen;
  }
  // Keeps reading until the master side has been quiet for ms milliseconds or a read fails,
  // appending every byte to into.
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

// Each case runs a choice with values 1, 2 and 0 and default 1, then replays the output on an
// 80x24 screen model. Only the final result line may remain, the cursor must be visible again, and
// the local and input modes must match those saved in SetUp.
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
      {"a marked paste does not cancel", {"\x1b[200~quit\x1b[201~", "\r"}, "1", "✓ 选择服务：PineLark（推荐）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pq::UI ui(slave_, slave_, true);
    pq::Result<std::string> got;
    std::string out = run([&] { got = ui.choice("输入编号 [默认 1]：", "1", {"1", "2", "0"}); }, c.keys);
    if (c.value.empty()) {
      // A cancel comes back as an errCancelled error, not as a value.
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

// The two Enters are written before the UI exists and given 20 ms to arrive. The result "2" shows
// they were discarded, since the first one would otherwise have accepted the default "1".
TEST_F(PtyMenu, KeysTypedBeforeTheMenuAppearsAreDropped) {
  // Two Enters meant for the question before, already waiting.
  ASSERT_EQ(::write(master_, "\r\r", 2), 2);
  ::usleep(20000);
  pq::UI ui(slave_, slave_, true);
  pq::Result<std::string> got;
  std::string out = run([&] { got = ui.choice("选择下一步 [回车启动]：", "1", {"1", "2"}); }, {"j", "\r"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "2");
  pqtest::Screen screen(80, 24);
  screen.feed(out);
  EXPECT_EQ(screen.lines().back(), "✓ 配置完成：稍后启动");
}

// Up from the first of 15 models wraps to the last one, and a second Up moves to the one before
// it. So the counter shows 15 / 15 and then 14 / 15, and the value is item 13's id.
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

TEST_F(PtyMenu, MenuTallerThanTheScreenShowsFewerItemsAndTheCounter) {
  struct winsize ws {};
  ws.ws_row = 8;
  ws.ws_col = 50;
  // The size is set on the master side before the UI is built, so the menu measures a window of 8
  // rows and 50 columns.
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  std::vector<std::string> models;
  for (int i = 0; i < 15; ++i) models.push_back("gpt-test-" + std::to_string(100 + i));
  pq::UI ui(slave_, slave_, true);
  pq::Result<std::string> got;
  std::string out = run([&] { got = ui.model(models); }, {"\x1b[A", "\r"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "gpt-test-114");

  // The first frame, the last one before the final line, and the end.
  pqtest::Screen first(50, 8), last(50, 8), done(50, 8);
  // The first frame ends where the renderer first sends the erase-below sequence, and the last
  // menu frame ends just before the carriage return that starts the final check line. Each slice
  // is replayed on its own screen.
  first.feed(out.substr(0, out.find("\x1b[J")));
  last.feed(out.substr(0, out.rfind("\r✓")));
  done.feed(out);
  // Seven rows: the title, the help line, a blank line, the items that fit
  // and the counter; the blank line on top gives way first.
  EXPECT_EQ(pqtest::joinLines(first.lines()),
            "选择模型（当前 Key 可用）\n  ↑/↓ 选择 · Enter 确认 · Esc 取消 · / 筛选\n\n"
            "  › gpt-test-100\n    gpt-test-101\n    gpt-test-102\n  1 / 15");
  EXPECT_EQ(pqtest::joinLines(last.lines()),
            "选择模型（当前 Key 可用）\n  ↑/↓ 选择 · Enter 确认 · Esc 取消 · / 筛选\n\n"
            "    gpt-test-113\n  › gpt-test-114\n  15 / 15");
  EXPECT_EQ(pqtest::joinLines(done.lines()), "✓ 选择模型（当前 Key 可用）：gpt-test-114");
}

// A size of 0 either way is no size: the menu is drawn for 80 columns and
// 24 rows, so a long label is cut at the 79th column.
TEST_F(PtyMenu, TerminalWithoutASizeIsTakenAsEightyByTwentyFour) {
  // The id is 100 characters long; the last line should show a four-column indent, the id's first
  // 74 characters and an ellipsis, 79 columns in all.
  const std::string longId = "gpt-" + std::string(96, 'x');
  struct Case {
    unsigned short rows, cols;
  } cases[] = {{0, 0}, {0, 100}, {30, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
    struct winsize ws {};
    ws.ws_row = c.rows;
    ws.ws_col = c.cols;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    // Whenever either dimension is zero, windowSize reports 80 by 24.
    EXPECT_EQ(pq::windowSize(slave_).Width, 80);
    EXPECT_EQ(pq::windowSize(slave_).Height, 24);
    pq::UI ui(slave_, slave_, true);
    pq::Result<std::string> got;
    std::string out = run([&] { got = ui.model({"gpt-5.5", longId}); }, {"j", "\r"});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, longId);
    pqtest::Screen first(80, 24);
    first.feed(out.substr(0, out.find("\x1b[J")));
    EXPECT_EQ(first.lines().back(), "    " + longId.substr(0, 74) + "…");
  }
}

// A progress line in a 20-column window, and keys typed while it runs: one
// row that never wraps, nothing echoed into it, and the next question gets
// only what is typed after it is asked.
TEST_F(PtyMenu, ProgressLineFitsTheWindowAndTypingDuringItIsDropped) {
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 20;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  pq::UI ui(slave_, slave_, true);
  std::string shown;
  // Each update is followed by a typed line, a poll that confirms the bytes reached the slave's
  // input queue, and a drain of whatever was drawn.
  for (double mb : {148.0 / 3, 99.5, 148.0}) {
    ui.progress("已下载 %.1f / %.1f MB（%.0f%%）", mb, 148.0, 100 * mb / 148.0);
    // A whole line typed meanwhile, which would answer the next question.
    ASSERT_EQ(::write(master_, "typed\r", 6), 6);
    struct pollfd p = {slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    drain(shown, 20);
  }
  EXPECT_EQ(shown.find("typed"), std::string::npos) << "echoed during the wait";
  ui.endProgress();
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  // endProgress must put the local modes back as SetUp found them.
  EXPECT_EQ(after.c_lflag, before_.c_lflag);

  pq::Result<std::string> answer;
  std::thread typist([&] {
    waitFor(shown, "问：");
    (void)!::write(master_, "ok\r", 3);
  });
  // The answer is only "ok", which shows that the lines typed during the progress were discarded,
  // not read as the answer.
  answer = ui.line("问：");
  typist.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ok");
  drain(shown);
  pqtest::Screen screen(20, 24);
  screen.feed(shown);
  // The progress line is cut to 20 columns, so it takes one row and never wraps.
  EXPECT_EQ(pqtest::joinLines(screen.lines()), "已下载 148.0 / 148…\n问：ok");
}

// Output sent to a file while the questions are on the terminal: the file
// gets each message and each question's line-mode text with its answer, as
// plain lines, and never the key.
TEST_F(PtyMenu, RecordHoldsPlainLinesAndNeverTheKey) {
  pqtest::TempDir dir;
  const std::string path = dir / "record";
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // The record file is passed as the output descriptor, and the slave is passed first and last.
  // Messages reach both, and the file gets each line-mode question with its answer, and the key
  // prompt without what was typed.
  pq::UI ui(slave_, file, true, {}, slave_);
  pq::Result<std::string> got;
  std::string out = run(
      [&] {
        ui.say("第一行");
        got = ui.choice("输入编号 [默认 1]：", "1", {"1", "2", "0"});
      },
      {"j", "\r"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "2");
  std::thread typist([&] {
    std::string seen;
    waitFor(seen, "可取消）：");
    (void)!::write(master_, "sk-secret-123456\r", 17);
  });
  auto key = ui.key();
  typist.join();
  ::close(file);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sk-secret-123456");
  EXPECT_NE(out.find("第一行"), std::string::npos) << "messages show on the terminal too";
  EXPECT_EQ(pqtest::readFile(path),
            "第一行\n输入编号 [默认 1]：2\n粘贴 API Key（隐藏输入，粘贴后按回车；Ctrl+C 可取消）：\n");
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
  // Carriage returns and erase-to-end-of-line sequences are stripped so that the frame can be
  // matched as plain text.
  std::erase(out, '\r');
  for (size_t at; (at = out.find("\x1b[K")) != std::string::npos;) out.erase(at, 3);
  // The two preferred ids come first, then the other ids in their given order, zeta before alpha.
  // The ids with image or speech names are not listed.
  EXPECT_NE(out.find("选择模型（当前 Key 可用）\n  ↑/↓ 选择 · Enter 确认 · Esc 取消 · / 筛选\n\n"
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
    // Reopening master_ on /dev/null leaves TearDown a valid descriptor to close.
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
    // In the ignored pass every signal is sent, and an Enter then accepts the default. Otherwise
    // SIGQUIT alone must end the child, which the parent checks by its termination signal.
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
    // The screen is replayed after the child ends: a visible cursor and restored modes show that
    // the restore ran before the exit, even when the exit came from a signal.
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

// With pipes instead of a terminal, choice prints a numbered list and reads lines. An empty line
// gives the default "2", "3" gives "0", "7" is rejected and the next line's "1" is taken, and end
// of input with no line cancels.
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
    // No escape sequence may appear in the printed text.
    EXPECT_EQ(printed.find("\x1b"), std::string::npos);
  }
}

}  // namespace
