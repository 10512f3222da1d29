#include "store/profiles.h"

namespace pq {

Result<Saved> save(App&, const std::string&, const std::string&, const std::string&, const std::string&) {
  return fail("保存配置尚未实现");
}

}  // namespace pq
