#include "runtime/command.h"

namespace pq {

bool pathContains(std::string_view, std::string_view) { return false; }
std::string resolveCommand(const App&, const std::string& path) { return path; }
Status installCommand(App&, const std::string&) { return fail("命令入口尚未实现"); }

}  // namespace pq
