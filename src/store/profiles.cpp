#include "store/profiles.h"

#include <unistd.h>

#include "base/build_info.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/text.h"
#include "configwriter/configwriter.h"
#include "fs/files.h"
#include "runtime/command.h"
#include "store/launchers.h"
#include "ui/ui.h"

namespace pq {


Result<Fd> holdSaves(App& app, const std::string& quillHome, std::chrono::milliseconds notice) {
  if (auto d = makeDirs(quillHome, 0700); !d) return fail(d.error());
  return lockSaves(quillHome, notice, [&] { app.UI.say("另一个配置向导或启动入口正在保存配置，等它完成后继续……"); });
}

namespace {

// Every folder the save cannot do without, proved before its first write,
// so that a folder that cannot be made or written stops it with nothing
// written. The desktop and the application menu are not among them: their
// entries are a convenience, written where they can be (shortcuts()), and a
// refused desktop (macOS asks before anything may write there) must not
// cost the user the configuration.
Status planSave(const App& app) {
  auto writable = [](const std::vector<std::string>& dirs) -> Status {
    for (const std::string& d : dirs) {
      if (auto c = canWriteIn(d); !c) return fail(wrapError("无法保存到 " + d + "：", c.error()));
    }
    return {};
  };
  std::vector<std::string> dirs = {app.Root, app.QuillHome, app.Workspace, commandDir(app)};
  const std::vector<std::string> startupDirs = startupFolders(app);
  dirs.insert(dirs.end(), startupDirs.begin(), startupDirs.end());
  if (auto w = writable(dirs); !w) return w;
  // Then the start-up files themselves: links, markers, and the folders of
  // the targets that will be replaced.
  auto startup = checkStartupFiles(app);
  if (!startup) return fail(startup.error());
  return writable(*startup);
}

Error quillGone(const std::string& quill) {
  return newError("所选的 Quill 已不存在（可能刚被卸载）：" + quill + "。尚未保存任何配置；再次运行配置向导即可完成。");
}

// A failure after the first write: the cause, then what is saved already.
Error partlySaved(const Error& cause, const std::vector<std::string>& done) {
  std::string line;
  if (done.empty()) {
    line = "尚未保存任何配置；再次运行配置向导即可完成。";
  } else {
    line = "已保存：";
    for (size_t i = 0; i < done.size(); ++i) line += (i ? "、" : "") + done[i];
    line += "。其余部分未完成，再次运行配置向导即可补全。";
  }
  return newError(cause.text() + "\n" + line, cause.detail());
}

}  // namespace

Result<Saved> save(App& app, const std::string& quill, const std::string& base, const std::string& key,
                   const std::string& model, const SaveOptions& options) {
  if (!idPattern(model)) return fail("模型 ID 无效");
  // Every target is checked before the first write: a refusal leaves
  // nothing half-done.
  if (auto p = planSave(app); !p) return fail(p.error());
  if (auto d = makeDirs(app.QuillHome, 0700); !d) return fail(d.error());
  // The whole save under one lock: another run's save ends before this one
  // reads anything, and this one is then written whole on top of it.
  auto held = holdSaves(app, app.QuillHome, options.WaitNotice);
  if (!held) return fail(held.error());
  // An uninstall may have run while this run asked its questions or waited
  // for the lock: its data directory is made anew, and a Quill it removed is
  // not saved as the one to start.
  if (::access(quill.c_str(), X_OK) != 0) return fail(quillGone(quill));
  if (auto d = privateDir(app.Root); !d) return fail(d.error());
  if (auto d = makeDirs(app.Workspace, 0700); !d) return fail(d.error());

  std::vector<std::string> done;
  auto runner = copyRunner(app, options.Runner);
  if (!runner) return fail(partlySaved(runner.error(), done));

  auto applied = configwriter::Apply(
      {.QuillHome = app.QuillHome,
       .BaseURL = base,
       .Key = key,
       .Model = model,
       .Action = configwriter::ApplyAction::Configure});
  if (!applied) return fail(partlySaved(applied.error(), done));
  done.push_back("Quill 默认配置和线路配置");
  app.UI.say("默认配置：%s\n原配置备份：%s", applied->ConfigPath.c_str(), applied->BackupDir.c_str());

  const std::vector<SavedLine> lines = savedLines(base);
  auto installed = installCommand(app, quill);
  if (!installed) return fail(partlySaved(installed.error(), done));
  if (*installed) done.push_back("quill 命令和终端 PATH");

  Saved saved{.Profile = applied->Profile, .CommandInstalled = *installed};
  for (const SavedLine& line : lines) {
    const std::string profile(line.profile);
    State state{
        .Profile = profile, .Executable = quill, .QuillHome = app.QuillHome, .Workspace = app.Workspace, .KeyFile = ""};
    const std::string path = joinPath({app.Root, "profiles", profile + ".json"});
    if (auto w = atomicFile(path, json::encodeState(state, 2), 0600, true, Made::RootTemporary); !w)
      return fail(partlySaved(w.error(), done));
    auto made = shortcuts(app, *runner, profile);
    if (!made) return fail(partlySaved(made.error(), done));
    saved.Launchers.insert(saved.Launchers.end(), made->begin(), made->end());
    done.push_back(profile + " 线路的启动配置和启动入口");
  }
  return saved;
}

}  // namespace pq
