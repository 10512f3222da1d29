#include "store/profiles.h"

#include "base/build_info.h"
#include "base/json.h"
#include "base/text.h"
#include "configwriter/configwriter.h"
#include "runtime/command.h"
#include "store/launchers.h"
#include "fs/files.h"
#include "ui/ui.h"

namespace pq {


Result<Fd> holdSaves(App& app, const std::string& quillHome, std::chrono::milliseconds notice) {
  if (auto d = makeDirs(quillHome, 0700); !d) return fail(d.error());
  return lockSaves(quillHome, notice, [&] { app.UI.say("另一个配置向导或启动入口正在保存配置，等它完成后继续……"); });
}

Result<Saved> save(App& app, const std::string& quill, const std::string& base, const std::string& key,
                   const std::string& model, const SaveOptions& options) {
  if (!idPattern(model)) return fail("模型 ID 无效");
  // A start-up file the command step would refuse stops the save before
  // its first file, not after Quill's configuration was written.
  if (auto c = checkStartupFiles(app); !c) return fail(c.error());
  if (auto d = privateDir(app.Root); !d) return fail(d.error());
  if (auto d = makeDirs(app.QuillHome, 0700); !d) return fail(d.error());
  // The whole save under one lock: another run's save ends before this one
  // reads anything, and this one is then written whole on top of it.
  auto held = holdSaves(app, app.QuillHome, options.WaitNotice);
  if (!held) return fail(held.error());
  if (auto d = makeDirs(app.Workspace, 0700); !d) return fail(d.error());

  auto runner = copyRunner(app, options.Runner);
  if (!runner) return fail(runner.error());

  auto applied = configwriter::Apply(
      {.QuillHome = app.QuillHome, .BaseURL = base, .Key = key, .Model = model, .Action = "configure"});
  if (!applied) return fail(applied.error());
  app.UI.say("默认配置：%s\n原配置备份：%s", applied->ConfigPath.c_str(), applied->BackupDir.c_str());

  std::vector<std::string> lines;
  if (base == build::primaryURL() || base == build::backupURL()) {
    lines = {"pinelark", "pinelark-backup"};
  } else {
    lines = {"pinelark-custom"};
  }

  if (auto c = installCommand(app, quill); !c) return fail(c.error());

  Saved saved{.Profile = applied->Profile};
  for (const std::string& profile : lines) {
    State state{
        .Profile = profile, .Executable = quill, .QuillHome = app.QuillHome, .Workspace = app.Workspace, .KeyFile = ""};
    const std::string path = joinPath({app.Root, "profiles", profile + ".json"});
    if (auto w = atomicFile(path, json::encodeState(state, 2), 0600, true, Made::RootTemporary); !w)
      return fail(w.error());
    auto made = shortcuts(app, *runner, profile);
    if (!made) return fail(made.error());
    saved.Launchers.insert(saved.Launchers.end(), made->begin(), made->end());
  }
  return saved;
}

}  // namespace pq
