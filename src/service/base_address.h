#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pq {

// The base address of a typed custom service address, or the error
// "请填写不含 Key、查询参数的 HTTPS API 地址".
Result<std::string> normalizeBase(std::string_view raw);

}  // namespace pq
