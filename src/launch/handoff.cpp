#include "launch/handoff.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/text.h"
#include "launch/environment.h"
#include "launch/foreground.h"
#include "launch/launch.h"
#include "sys/process.h"
#include "ui/ui.h"

namespace pq {

namespace {

bool usableShell(std::string_view shell) {
  if (!isAbsolute(shell)) return false;
  std::string_view name = shell.substr(shell.rfind('/') + 1);
  if (name != "sh" && name != "zsh" && name != "bash") return false;
  struct stat st;
  return ::stat(std::string(shell).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string interactiveShell(const OS& os) {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && usableShell(shell)) return shell;
  if (os.isDarwin()) return "/bin/zsh";
  // Only absolute directories: the shell starts in the workspace, where a
  // relative PATH element would pick up whatever "bash" lies there.
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
    for (const std::string& dir : split(path, ':')) {
      if (!isAbsolute(dir)) continue;
      if (auto found = lookPath(joinPath({dir, "bash"}))) return *found;
    }
  }
  return "/bin/sh";
}

std::vector<std::string> refreshedTerminalEnv(const App& app) {
  return refreshedTerminalEnv(app, currentEnvironment());
}

std::vector<std::string> refreshedTerminalEnv(const App& app, const std::vector<std::string>& current) {
  std::vector<std::string> env = replaceEnv(current, "HOME", app.Home);
  env = replaceEnv(std::move(env), "QUILL_HOME", app.QuillHome);
  env = replaceEnv(std::move(env), "PINELARK_QUILL_ROOT", app.Root);

  const std::string local = commandDir(app);
  const std::string cleanLocal = cleanPath(local);
  std::string path = local;
  auto old = findEnv(current, "PATH");
  if (old && !old->empty()) {
    for (const std::string& dir : split(*old, ':')) {
      if (cleanPath(dir) != cleanLocal) path += ":" + dir;
    }
  }
  return replaceEnv(std::move(env), "PATH", path);
}

Status launchWithRefreshedTerminal(App& app, const std::string& profile) {
  Status quill = launch(app, profile);
  std::optional<int> code = quill ? std::nullopt : findExitCode(quill.error());
  if (!quill && !code) return quill;
  if (code && *code != 130) app.UI.say("%s", quill.error().text().c_str());
  app.UI.say("Quill 已退出；当前终端可直接输入 quill，输入 exit 返回安装窗口。");

  const std::string shell = interactiveShell(app.OS);
  Status shellResult = runNative(shell, {shell, "-i"}, refreshedTerminalEnv(app));
  // A failed Quill is what the user needs to hear about, whatever the shell
  // did afterwards.
  if (!quill) return quill;
  return shellResult;
}

}  // namespace pq
