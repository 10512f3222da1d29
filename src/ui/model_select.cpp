#include "ui/ui.h"

namespace pq {

Result<std::string> UI::model(const std::vector<std::string>&) { return fail("模型选择尚未实现"); }
Result<std::string> UI::modelMenu(const std::vector<std::string>&) { return fail("模型选择尚未实现"); }

}  // namespace pq
