#include "configwriter/configwriter.h"

namespace pq::configwriter {

pq::Result<Result> Apply(const Request&, const Options&) { return fail("配置写入尚未实现"); }

}  // namespace pq::configwriter
