#include "service/connection.h"

namespace pq {

Result<Connection> connection(App&, const std::string&) { return fail("连接检查尚未实现"); }

}  // namespace pq
