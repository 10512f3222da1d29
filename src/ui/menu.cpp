#include "base/text.h"
#include "ui/ui.h"

namespace pq {

// Until the arrow-key menus exist, a menu asks in line mode.
Result<std::string> UI::menu(std::string_view prompt, std::string_view def, const std::vector<std::string>& options) {
  while (true) {
    auto answer = line(prompt);
    if (!answer) return fail(answer.error());
    std::string a = answer->empty() ? std::string(def) : *answer;
    for (const auto& o : options)
      if (o == a) return a;
  }
}

Result<std::string> UI::selectMenu(std::string_view, const std::vector<std::string>&, const std::vector<std::string>&,
                                   std::string_view) {
  return fail("方向键菜单尚未实现");
}

}  // namespace pq
