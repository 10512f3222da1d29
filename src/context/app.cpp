#include "context/app.h"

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

OS::OS(std::string_view name)
    : kind_(name == "linux" ? Kind::Linux : name == "darwin" ? Kind::Darwin : Kind::Other), name_(name) {}

Result<std::string> userConfigDir(const OS& os) {
  std::string home = env("HOME");
  if (home.empty()) return fail("无法确定主目录：没有设置 HOME 环境变量");
  if (os.isDarwin()) return home + "/Library/Application Support";
  std::string configDir = env("XDG_CONFIG_HOME");
  if (configDir.empty()) return home + "/.config";
  if (!isAbsolute(configDir)) return fail("无法确定配置目录：XDG_CONFIG_HOME 必须是绝对路径");
  return configDir;
}

Result<App> newApp(pq::UI& ui, ServiceCheck check) {
  auto config = userConfigDir(OS(build::targetOS()));
  if (!config) return fail(config.error());
  const std::string& configDir = *config;
  std::string home = env("HOME");
  // These become paths in scripts, records and desktop entries: a line feed
  // would add a line of its own there, and text that is not UTF-8 would be
  // written changed, so every launcher would miss its target.
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "QUILL_HOME", "PINELARK_QUILL_ROOT", "TMPDIR", "ZDOTDIR"}) {
    if (!plainPathText(env(name)))
      return fail("环境变量 " + std::string(name) +
                  " 含有控制字符或不是 UTF-8 文本，无法安全地用作路径；请修正后重新运行。");
  }

  std::string quillHome = env("QUILL_HOME");
  if (quillHome.empty()) quillHome = joinPath({home, ".quill"});
  auto absQuill = absolutePath(quillHome);
  if (!absQuill) return fail(absQuill.error());
  if (!plainPathText(*absQuill))
    return fail("当前工作目录含有控制字符或不是 UTF-8 文本，无法用来确定 QUILL_HOME 的位置；请换到其他目录后重新运行。");

  App app{
      .Home = home,
      .Root = joinPath({configDir, "PineLarkQuill"}),
      .QuillHome = *absQuill,
      .Workspace = joinPath({home, "Documents", "PineLark-Quill"}),
      .OS = OS(build::targetOS()),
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

Status checkHome(const App& app) {
  struct stat st;
  if (isAbsolute(app.Home) && ::stat(app.Home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail("主目录 " + app.Home + " 不存在；请先创建它，或把 HOME 设为已有的目录后重新运行。");
}

std::string commandDir(const App& app) { return joinPath({app.Home, ".local", "bin"}); }

std::string configHome(const App& app) {
  const std::string v = env("XDG_CONFIG_HOME");
  return isAbsolute(v) ? v : joinPath({app.Home, ".config"});
}

std::string dataHome(const App& app) {
  const std::string v = env("XDG_DATA_HOME");
  return isAbsolute(v) ? v : joinPath({app.Home, ".local", "share"});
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
