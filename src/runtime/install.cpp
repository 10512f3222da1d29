#include "runtime/install.h"

namespace pq {

Result<std::string> installRuntime(App&) { return fail("安装 Quill 尚未实现"); }

}  // namespace pq
