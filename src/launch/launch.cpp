#include "launch/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/lines.h"
#include "base/text.h"
#include "configwriter/configwriter.h"
#include "fs/files.h"
#include "launch/environment.h"
#include "launch/foreground.h"
#include "store/environment.h"
#include "store/leftovers.h"
#include "store/profiles.h"
#include "ui/ui.h"

namespace pq {

Status launch(App& app, const std::string& profile) {
  if (!knownProfileName(profile)) return fail("启动线路无效");
  if (auto h = checkHome(app); !h) return h;

  const std::string path = joinPath({app.Root, "profiles", profile + ".json"});
  auto text = readRegularFile(path);
  if (!text) return fail(keepCause("找不到这条线路的配置，请重新运行配置向导", text.error()));
  auto state = json::decodeState(*text);
  if (!state) return fail(newError("启动配置无效，请重新运行向导", path + " 不是有效的启动配置"));
  if (state->Profile != profile) {
    return fail(newError("启动配置无效，请重新运行向导", path + " 的 Profile 是 " + state->Profile));
  }

  Fd held;
  if (isAbsolute(state->QuillHome)) {
    auto lock = holdSaves(app, state->QuillHome);
    if (!lock) return fail(wrapError("无法切换默认配置，请重新运行新版向导：", lock.error()));
    held = std::move(*lock);
  }
  auto switched = configwriter::Apply(
      {.QuillHome = state->QuillHome, .Action = configwriter::ApplyAction::Switch, .Profile = profile});
  held.reset();
  if (!switched) return fail(wrapError("无法切换默认配置，请重新运行新版向导：", switched.error()));

  struct stat st;
  if (::stat(state->Executable.c_str(), &st) != 0) {
    return fail(keepCause("Quill 位置已变化，请重新运行配置向导修复入口", osError(errno, "查看", state->Executable)));
  }
  if (auto made = makeDirs(state->Workspace, 0700); !made) {
    return fail(keepCause("工作文件夹无法访问", wrapError("创建 " + state->Workspace + "：", made.error())));
  }
  if (auto t = prepareTemp(app); !t) return t;
  // Only now that TMPDIR is settled; every folder is checked again by the
  // sweep itself before anything in it is removed.
  sweepRunLeftovers(app, state->QuillHome);

  std::vector<std::string> env = replaceEnv(currentEnvironment(), "QUILL_HOME", state->QuillHome);
  if (::chdir(state->Workspace.c_str()) != 0) return fail(osError(errno, state->Workspace));

  app.UI.say("正在启动 Quill；进入后直接输入需求。");
  return runNative(state->Executable, {state->Executable}, env);
}

}  // namespace pq
