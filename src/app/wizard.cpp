#include "app/app.h"

namespace pq {

Status configure(App&) { return fail("向导尚未实现"); }

}  // namespace pq
