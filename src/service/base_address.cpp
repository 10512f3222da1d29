#include "service/base_address.h"

namespace pq {

Result<std::string> normalizeBase(std::string_view) { return fail("请填写不含 Key、查询参数的 HTTPS API 地址"); }

}  // namespace pq
