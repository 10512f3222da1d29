#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "ui/menu_state.h"
#include "ui/model_filter.h"
#include "ui/ui.h"

namespace pq {

namespace {

// A typed list number: decimal digits with an optional leading plus sign.
std::optional<long> listNumber(std::string_view text) {
  if (startsWith(text, "+")) text.remove_prefix(1);
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isQuit(std::string_view answer) { return answer == "q" || answer == "Q"; }

const std::string kNumberPrompt = "输入模型编号 [回车默认]：";
const std::string kIdPrompt = "填写模型 ID（回车返回）：";

}  // namespace

Result<std::string> UI::model(const std::vector<std::string>& models) {
  if (interactive_) return modelMenu(models);
  std::vector<std::string> shown = visibleModels(models);
  say("\n=== 第 3 步：选择模型 ===");
  if (!shown.empty()) say("不确定选哪个：直接回车选择 %s。", shown[0].c_str());
  say("这里只列出当前 Key 可见的模型。");
  while (true) {
    for (size_t i = 0; i < shown.size(); ++i) say("%zu) %s%s", i + 1, shown[i].c_str(), i == 0 ? "（默认）" : "");
    say("0) 手动填写其他可见模型（高级）  Q) 取消");
    auto answer = line(kNumberPrompt);
    if (!answer) return fail(answer.error());
    if (isQuit(*answer)) return fail(errCancelled());
    if (answer->empty() && !shown.empty()) return shown[0];
    if (*answer == "0") {
      auto typed = line(kIdPrompt);
      if (!typed) return fail(typed.error());
      if (typed->empty()) continue;
      if (idPattern(*typed) && std::find(models.begin(), models.end(), *typed) != models.end()) return *typed;
      say("当前 Key 的模型清单中没有这个 ID，请核对拼写和分组。");
      continue;
    }
    auto number = listNumber(*answer);
    if (number && *number >= 1 && *number <= static_cast<long>(shown.size())) return shown[*number - 1];
    say("编号不正确，请重新选择。");
  }
}

Result<std::string> UI::modelMenu(const std::vector<std::string>& models) {
  std::vector<std::string> list = visibleModels(models);
  const size_t listed = list.size();
  for (const auto& id : models)
    if (!specialModel(id) && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  if (list.empty()) return fail("当前 Key 没有可用的文本模型");
  MenuState menu = newMenuState("选择模型（当前 Key 可用）", list, list, list[0]);
  // The numbers of the line-mode list, which holds the first entries.
  menu.numbers.resize(list.size());
  for (size_t i = 0; i < listed; ++i) menu.numbers[i] = std::to_string(i + 1);
  menu.filterable = true;
  // The record holds what the same answer is in line mode: the entry's
  // number, or the manual entry of an ID the short list lacks.
  auto at = showMenu(std::move(menu), [&](std::optional<size_t> i) {
    if (!i) return record(kNumberPrompt);
    if (*i < listed) return record(kNumberPrompt + std::to_string(*i + 1));
    record(kNumberPrompt + "0");
    record(kIdPrompt + list[*i]);
  });
  if (!at) return fail(at.error());
  return list[*at];
}

}  // namespace pq
