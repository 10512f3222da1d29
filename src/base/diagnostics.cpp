#include "base/diagnostics.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fd.h"

namespace pq {

bool diagnosticMode() {
  const char* v = std::getenv("PINELARK_QUILL_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}

void diagnose(std::string_view detail) {
  if (detail.empty() || !diagnosticMode()) return;
  std::string out;
  while (!detail.empty()) {
    const size_t nl = detail.find('\n');
    out += "诊断：";
    out += detail.substr(0, nl);
    out += '\n';
    detail = nl == std::string_view::npos ? std::string_view() : detail.substr(nl + 1);
  }
  (void)writeAll(STDERR_FILENO, out);
}

void diagnose(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) diagnose(e->detail());
}

}  // namespace pq
