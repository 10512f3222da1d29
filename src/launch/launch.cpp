#include "launch/launch.h"

namespace pq {

Status launch(App&, const std::string&) { return fail("启动尚未实现"); }
Status launchWithRefreshedTerminal(App&, const std::string&) { return fail("启动尚未实现"); }

}  // namespace pq
