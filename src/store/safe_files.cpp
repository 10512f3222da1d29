#include "store/safe_files.h"

namespace pq {

Status prepareEnvironment(App&) { return fail("数据目录检查尚未实现"); }

}  // namespace pq
