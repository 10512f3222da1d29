#include "ui/menu_state.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/build_info.h"
#include "base/text.h"
#include "base/url.h"

namespace pq {

namespace {

constexpr long kWindow = 10;

std::string hostOf(std::string_view address) {
  auto parts = parseAbsoluteURL(address);
  return parts ? parts->Host : std::string(address);
}

}  // namespace

namespace {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isChar(const KeyMsg& k, std::string_view c) { return k.Type == Key::Char && k.Text == c; }

bool isDigit(const KeyMsg& k) { return k.Type == Key::Char && k.Text.size() == 1 && k.Text[0] >= '0' && k.Text[0] <= '9'; }

}  // namespace

std::vector<long> MenuState::shown() const {
  std::vector<long> out;
  const std::string needle = lowerASCII(filter);
  for (long i = 0; i < static_cast<long>(labels.size()); ++i)
    if (!filtering || needle.empty() || contains(lowerASCII(labels[i]), needle)) out.push_back(i);
  return out;
}

MenuState::Layout MenuState::layout() const {
  Layout l;
  const long m = static_cast<long>(shown().size());
  const long wanted = std::min(std::max(m, 1L), kWindow);  // "no match" takes a line
  l.items = wanted;
  l.counter = m > wanted;
  if (height <= 0) return l;
  // The row the cursor leaves below the menu stays free, so drawing never
  // scrolls the menu's own first line out of reach.
  const long budget = std::max(1L, height - 1);
  // Once the items are down to three, these lines give way, in this order;
  // the title goes last, when not even one item would fit beside it.
  bool* optional[] = {&l.leadBlank, &l.gapBlank, &l.help, &l.title};
  for (size_t drop = 0;; ++drop) {
    long header = l.leadBlank + l.title + l.help + l.gapBlank + (filtering ? 1 : 0);
    long room = budget - header;
    long k = std::min(wanted, room);
    if (m > k && k + 1 > room) k = room - 1;  // the counter needs its line
    long least = drop + 1 < std::size(optional) ? std::min(wanted, 3L) : 1;
    if (k >= least || drop == std::size(optional)) {
      l.items = std::max(1L, k);
      l.counter = m > l.items && room > l.items;
      return l;
    }
    *optional[drop] = false;
  }
}

namespace {

// The items shown when the key came, and where the highlight was among them
// (m when it was on none): keys that move the highlight count from there.
struct Highlight {
  std::vector<long> items;
  long m = 0;
  long pos = 0;

  explicit Highlight(const MenuState& menu)
      : items(menu.shown()),
        m(static_cast<long>(items.size())),
        pos(static_cast<long>(std::find(items.begin(), items.end(), menu.index) - items.begin())) {}

  void moveTo(MenuState& next, long p) const {
    if (m > 0) next.index = items[std::clamp(p, 0L, m - 1)];
  }
};

// After the filter changed: the highlighted item stays if it is still
// shown, else the first one shown takes the highlight.
void refocus(MenuState& next) {
  auto kept = next.shown();
  if (!kept.empty() && std::find(kept.begin(), kept.end(), next.index) == kept.end()) next.index = kept.front();
}

// A key while the filter line is open edits it; Esc closes it.
void editFilter(MenuState& next, const KeyMsg& k) {
  if (k.Type == Key::Esc) {
    next.filtering = false;
    next.filter.clear();
  } else if (k.Type == Key::Backspace) {
    if (next.filter.empty()) next.filtering = false;
    dropLastChar(next.filter);
    refocus(next);
  } else if (k.Type == Key::Char || k.Type == Key::Paste) {
    next.filter += k.Text;
    refocus(next);
  }
}

// Digits that follow each other quickly form one number; a number no item
// carries moves nothing.
void typeDigit(const MenuState& menu, MenuState& next, const KeyMsg& k) {
  const bool joins = !menu.typed.empty() && k.AtMs >= menu.typedAt && k.AtMs - menu.typedAt <= kDigitJoinMs;
  next.typed = (joins ? menu.typed : std::string()) + k.Text;
  next.typedAt = k.AtMs;
  for (size_t i = 0; i < menu.numbers.size(); ++i)
    if (!menu.numbers[i].empty() && menu.numbers[i] == next.typed) next.index = static_cast<long>(i);
}

// The letter, "/" and digit keys of a menu without an open filter line.
void commandKey(const MenuState& menu, MenuState& next, const KeyMsg& k, const Highlight& at) {
  if (isChar(k, "k")) {
    at.moveTo(next, (at.pos + at.m - 1) % std::max(at.m, 1L));
  } else if (isChar(k, "j")) {
    at.moveTo(next, (at.pos + 1) % std::max(at.m, 1L));
  } else if (menu.filterable && isChar(k, "/")) {
    next.filtering = true;
    next.filter.clear();
    refocus(next);
  } else if (isDigit(k)) {
    typeDigit(menu, next, k);
  }
}

// The arrow, paging and Enter keys, which work with or without a filter
// line, on the items shown when the key came.
std::pair<MenuState, Cmd> navigationKey(const MenuState& menu, MenuState next, const KeyMsg& k, const Highlight& at) {
  if (at.m == 0 || at.pos >= at.m) return {next, Cmd::None};
  switch (k.Type) {
    case Key::Up:
      at.moveTo(next, (at.pos + at.m - 1) % at.m);
      break;
    case Key::Down:
      at.moveTo(next, (at.pos + 1) % at.m);
      break;
    case Key::Home:
      at.moveTo(next, 0);
      break;
    case Key::End:
      at.moveTo(next, at.m - 1);
      break;
    case Key::PageUp:
      at.moveTo(next, at.pos - menu.layout().items);
      break;
    case Key::PageDown:
      at.moveTo(next, at.pos + menu.layout().items);
      break;
    case Key::Enter:
      next.done = true;
      return {next, Cmd::Quit};
    default:
      break;
  }
  return {next, Cmd::None};
}

}  // namespace

std::pair<MenuState, Cmd> MenuState::Update(const Msg& msg) const {
  MenuState next = *this;
  if (const auto* size = std::get_if<ResizeMsg>(&msg)) {
    next.height = size->Height;
    return {next, Cmd::None};
  }
  const auto* key = std::get_if<KeyMsg>(&msg);
  if (!key) return {next, Cmd::None};
  const KeyMsg& k = *key;
  if (k.Type == Key::CtrlC) {
    next.aborted = true;
    return {next, Cmd::Quit};
  }
  // Any other key ends a number being typed.
  if (!isDigit(k) || filtering) next.typed.clear();

  const Highlight at(*this);
  if (filtering) {
    editFilter(next, k);
  } else if (k.Type == Key::Esc || isChar(k, "q")) {
    next.aborted = true;
    return {next, Cmd::Quit};
  } else {
    commandKey(*this, next, k, at);
  }
  return navigationKey(*this, std::move(next), k, at);
}

// The filter's hint comes last: in a narrow window the line is cut at its
// end, and the keys every menu has stay readable.
std::string MenuState::help() const {
  if (filtering) return "  ↑/↓ 选择 · Enter 确认 · Esc 清除筛选";
  if (filterable) return "  ↑/↓ 选择 · Enter 确认 · Esc 取消 · / 筛选";
  return "  ↑/↓ 选择 · Enter 确认 · Esc 取消";
}

std::string MenuState::View() const {
  if (aborted) return "已取消\n";
  long n = static_cast<long>(labels.size());
  if (done) return "✓ " + title + "：" + (index >= 0 && index < n ? labels[index] : std::string()) + "\n";
  const Layout l = layout();
  const std::vector<long> items = shown();
  const long m = static_cast<long>(items.size());
  std::string out;
  if (l.leadBlank) out += "\n";
  if (l.title) out += title + "\n";
  if (filtering) out += "  筛选：" + filter + "\n";
  if (l.help) out += help() + "\n";
  if (l.gapBlank) out += "\n";
  if (m == 0) return out + "  没有匹配的模型\n";
  long pos = static_cast<long>(std::find(items.begin(), items.end(), index) - items.begin());
  if (pos >= m) pos = 0;
  long first = std::max(0L, pos - l.items / 2);
  long last = std::min(m, first + l.items);
  for (long i = first; i < last; ++i)
    out += std::string("  ") + (items[i] == index ? "› " : "  ") + labels[items[i]] + "\n";
  if (l.counter) out += "  " + std::to_string(pos + 1) + " / " + std::to_string(m) + "\n";
  return out;
}

MenuState newMenuState(std::string_view title, const std::vector<std::string>& labels,
                       const std::vector<std::string>& values, std::string_view def) {
  MenuState m{.title = std::string(title), .labels = labels, .values = values, .numbers = {}};
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == def) m.index = static_cast<long>(i);
  return m;
}

MenuLabels menuLabels(std::string_view prompt, const std::vector<std::string>& options) {
  const std::map<std::string, std::string> general = {{"1", "继续"}, {"2", "取消"}, {"0", "取消"}};
  std::string title(prompt);
  std::map<std::string, std::string> table = general;
  if (contains(prompt, "输入编号")) {
    title = "选择服务";
    table = {{"1", "PineLark（推荐）"}, {"2", "自定义 API 服务"}, {"0", "取消"}};
  } else if (contains(prompt, "线路")) {
    title = "选择线路";
    table = {{"1", "主线路 · " + hostOf(build::primaryURL())}, {"2", "备用线路 · " + hostOf(build::backupURL())}};
  } else if (contains(prompt, "回车启动")) {
    title = "配置完成";
    table = {{"1", "现在启动 Quill CLI"}, {"2", "稍后启动"}};
  } else if (contains(prompt, "下载并安装")) {
    title = "缺少 CLI";
    table["1"] = "下载并安装 Quill CLI";
  } else if (contains(prompt, "确认卸载")) {
    // A destructive step names what it does, as the line-mode choice does.
    table = {{"1", "删除以上内容"}, {"0", "取消"}};
  } else if (contains(prompt, "重试") || contains(prompt, "默认")) {
    title = "连接未完成，选择下一步";
    table = {{"1", "重试"}, {"2", "重新输入 Key"}, {"3", "切换主 / 备用线路"}, {"0", "取消"}};
  }
  MenuLabels out{.Title = title, .Labels = {}};
  for (const auto& o : options) {
    auto it = table.find(o);
    out.Labels.push_back(it != table.end() ? it->second : o);
  }
  return out;
}

}  // namespace pq
