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

// Key names the decoder gives; anything else is typed text.
bool namedKey(std::string_view k) {
  static constexpr std::string_view kNames[] = {"up",  "down", "left", "right", "enter",  "tab",
                                                "esc", "home", "end",  "pgup",  "pgdown", "backspace"};
  for (auto n : kNames)
    if (k == n) return true;
  return startsWith(k, "ctrl+") || startsWith(k, "alt+");
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Drops the last UTF-8 character.
void dropLastChar(std::string& text) {
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xc0) != 0x80) break;
  }
}

}  // namespace

std::vector<long> menuState::shown() const {
  std::vector<long> out;
  const std::string needle = lowerASCII(filter);
  for (long i = 0; i < static_cast<long>(labels.size()); ++i)
    if (!filtering || needle.empty() || contains(lowerASCII(labels[i]), needle)) out.push_back(i);
  return out;
}

menuState::Layout menuState::layout() const {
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

std::pair<menuState, Cmd> menuState::Update(const Msg& msg) const {
  menuState next = *this;
  if (const auto* size = std::get_if<ResizeMsg>(&msg)) {
    next.height = size->Height;
    return {next, Cmd::None};
  }
  const auto* key = std::get_if<KeyMsg>(&msg);
  if (!key) return {next, Cmd::None};
  const std::string& k = key->Name;
  if (k == "ctrl+c") {
    next.aborted = true;
    return {next, Cmd::Quit};
  }

  const std::vector<long> items = shown();
  const long m = static_cast<long>(items.size());
  long pos = static_cast<long>(std::find(items.begin(), items.end(), index) - items.begin());
  auto moveTo = [&](long p) {
    if (m > 0) next.index = items[std::clamp(p, 0L, m - 1)];
  };
  // After the filter changed: the highlighted item stays if it is still
  // shown, else the first one shown takes the highlight.
  auto refocus = [&] {
    auto kept = next.shown();
    if (!kept.empty() && std::find(kept.begin(), kept.end(), next.index) == kept.end()) next.index = kept.front();
  };

  if (filtering) {
    if (k == "esc") {
      next.filtering = false;
      next.filter.clear();
    } else if (k == "backspace") {
      if (next.filter.empty()) next.filtering = false;
      dropLastChar(next.filter);
      refocus();
    } else if (!namedKey(k)) {
      next.filter += k;
      refocus();
    }
  } else if (k == "esc" || k == "q") {
    next.aborted = true;
    return {next, Cmd::Quit};
  } else if (k == "k") {
    moveTo((pos + m - 1) % std::max(m, 1L));
  } else if (k == "j") {
    moveTo((pos + 1) % std::max(m, 1L));
  } else if (filterable && startsWith(k, "/")) {
    // Typed quickly, "/" and the first letters arrive as one key.
    next.filtering = true;
    next.filter = k.substr(1);
    refocus();
  } else {
    for (size_t i = 0; i < numbers.size(); ++i)
      if (!numbers[i].empty() && numbers[i] == k) next.index = static_cast<long>(i);
  }

  if (m == 0 || pos >= m) return {next, Cmd::None};
  if (k == "up") {
    moveTo((pos + m - 1) % m);
  } else if (k == "down") {
    moveTo((pos + 1) % m);
  } else if (k == "home") {
    moveTo(0);
  } else if (k == "end") {
    moveTo(m - 1);
  } else if (k == "pgup") {
    moveTo(pos - layout().items);
  } else if (k == "pgdown") {
    moveTo(pos + layout().items);
  } else if (k == "enter") {
    next.done = true;
    return {next, Cmd::Quit};
  }
  return {next, Cmd::None};
}

std::string menuState::View() const {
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
  if (l.help) out += "  ↑/↓ 选择 · Enter 确认 · Esc 取消\n";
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

menuState newMenuState(std::string_view title, const std::vector<std::string>& labels,
                       const std::vector<std::string>& values, std::string_view def) {
  menuState m{.title = std::string(title), .labels = labels, .values = values, .numbers = {}};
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
