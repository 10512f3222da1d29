// Program entry: the only place that prints the final error and ends the
// process.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/wizard.h"
#include "base/build_info.h"
#include "base/diagnostics.h"
#include "base/fd.h"
#include "base/redact.h"
#include "context/app.h"
#include "launch/launch.h"
#include "launch/status.h"
#include "service/models.h"
#include "store/uninstall.h"
#include "ui/ui.h"

namespace {

std::string versionLine() { return "pinelark-quill-setup " + std::string(pq::build::kVersion) + "\n"; }

int report(const pq::Error& error) {
  if (auto code = pq::findExitCode(error)) {
    (void)pq::writeAll(STDERR_FILENO, error.text() + "\n");
    return *code;
  }
  (void)pq::writeAll(STDERR_FILENO, "未完成：" + pq::redact(error.text()) + "\n");
  pq::diagnose(error);
  return 1;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--version") {
    (void)pq::writeAll(STDOUT_FILENO, versionLine());
    return 0;
  }
  pq::UI& ui = pq::newUI();
  // The check is a wait without a question: what is typed meanwhile is
  // neither echoed nor taken as the next answer.
  auto app = pq::newApp(ui, [&ui](std::string_view base, std::string_view key) {
    pq::UI::Quiet quiet(ui);
    return pq::checkAccess(base, key);
  });
  if (!app) return report(app.error());

  pq::Status result;
  if (!args.empty() && args[0] == "--version") {
    (void)pq::writeAll(STDOUT_FILENO, versionLine());
    return 0;
  } else if (!args.empty() && args[0] == "status") {
    return pq::status(*app);
  } else if (!args.empty() && args[0] == "launch") {
    if (args.size() != 2) return report(pq::newError("启动参数无效"));
    result = pq::launch(*app, args[1]);
  } else if (!args.empty() && args[0] == "uninstall") {
    if (args.size() > 2 || (args.size() == 2 && args[1] != "--yes")) return report(pq::newError("卸载参数无效。用法：pinelark-quill-setup uninstall [--yes]"));
    result = pq::uninstall(*app, {.Yes = args.size() == 2});
  } else {
    result = pq::configure(*app);
  }
  if (!result) return report(result.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
