#include "app/app.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/build_info.h"
#include "base/text.h"

namespace pq {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool existsNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<App> newApp(pq::UI& ui, ServiceCheck check) {
  std::string home = env("HOME");
  if (home.empty()) return fail("无法确定主目录：没有设置 HOME 环境变量");

  std::string configDir;
#if defined(__APPLE__)
  configDir = home + "/Library/Application Support";
#else
  configDir = env("XDG_CONFIG_HOME");
  if (configDir.empty()) {
    configDir = home + "/.config";
  } else if (!isAbsolute(configDir)) {
    return fail("无法确定配置目录：XDG_CONFIG_HOME 必须是绝对路径");
  }
#endif

  std::string quillHome = env("QUILL_HOME");
  if (quillHome.empty()) quillHome = joinPath({home, ".quill"});
  auto absQuill = absolutePath(quillHome);
  if (!absQuill) return fail(absQuill.error());

  App app{
      .Home = home,
      .Root = joinPath({configDir, "PineLarkQuill"}),
      .QuillHome = *absQuill,
      .Workspace = joinPath({home, "Documents", "PineLark-Quill"}),
      .OS = std::string(build::targetOS()),
      .Arch = std::string(build::targetArch()),
      .UI = ui,
      .check = std::move(check),
      .NeedsTerminalRefresh = false,
  };

  std::string override = env("PINELARK_QUILL_ROOT");
  if (!override.empty() && override[0] == '/') app.Root = override;

  for (const std::string& candidate : dataDirCandidates(home, app.Root)) {
    if (existsNoFollow(joinPath({candidate, "cli-command.json"}))) {
      app.Root = candidate;
      break;
    }
  }
  return app;
}

std::vector<std::string> dataDirCandidates(const std::string& home, const std::string& root) {
  return {root, joinPath({home, ".local", "share", "PineLarkQuill"}), joinPath({home, ".PineLarkQuill"})};
}

std::string identityNotice(int euid, std::string_view home) {
  std::string who = euid == 0 ? "root" : "普通用户";
  return "当前运行身份：" + who + "（有效 UID：" + std::to_string(euid) + "）；HOME：" + std::string(home) +
         "。安装和启动保持当前身份；配置目录使用当前 QUILL_HOME，未设置时使用当前 HOME 下的 .quill。";
}

}  // namespace pq
