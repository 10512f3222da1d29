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
constexpr long kBefore = 5;

std::string hostOf(std::string_view address) {
  auto parts = parseAbsoluteURL(address);
  return parts ? parts->Host : std::string(address);
}

}  // namespace

std::pair<menuState, Cmd> menuState::Update(const Msg& msg) const {
  menuState next = *this;
  const auto* key = std::get_if<KeyMsg>(&msg);
  if (!key) return {next, Cmd::None};
  long n = static_cast<long>(labels.size());
  const std::string& k = key->Name;
  if (n > 0 && (k == "up" || k == "k")) {
    next.index = (index + n - 1) % n;
  } else if (n > 0 && (k == "down" || k == "j")) {
    next.index = (index + 1) % n;
  } else if (k == "enter") {
    next.done = true;
    return {next, Cmd::Quit};
  } else if (k == "esc" || k == "q" || k == "ctrl+c") {
    next.aborted = true;
    return {next, Cmd::Quit};
  }
  return {next, Cmd::None};
}

std::string menuState::View() const {
  if (aborted) return "已取消\n";
  long n = static_cast<long>(labels.size());
  if (done) return "✓ " + title + "：" + (index >= 0 && index < n ? labels[index] : std::string()) + "\n";
  std::string out = "\n" + title + "\n  ↑/↓ 选择 · Enter 确认 · Esc 取消\n\n";
  long first = std::max(0L, index - kBefore);
  long last = std::min(n, first + kWindow);
  for (long i = first; i < last; ++i) out += std::string("  ") + (i == index ? "› " : "  ") + labels[i] + "\n";
  if (n > kWindow) out += "  " + std::to_string(index + 1) + " / " + std::to_string(n) + "\n";
  return out;
}

menuState newMenuState(std::string_view title, const std::vector<std::string>& labels,
                       const std::vector<std::string>& values, std::string_view def) {
  menuState m{.title = std::string(title), .labels = labels, .values = values};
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
