#include "base/diagnostics.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fd.h"
#include "base/redact.h"

namespace pq {

bool diagnosticMode() {
  const char* v = std::getenv("PINELARK_QUILL_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}

std::string screenText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A server's bytes must not move the cursor or recolour the terminal.
    clean += (b < 0x20 && c != '\n') || b == 0x7F ? '?' : c;
  }
  return redact(clean);
}

void diagnose(std::string_view raw) {
  if (raw.empty() || !diagnosticMode()) return;
  const std::string text = screenText(raw);
  std::string_view detail = text;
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
