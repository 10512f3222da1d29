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


Result<Saved> save(App& app, const std::string& quill, const std::string& base, const std::string& key,
                   const std::string& model, const SaveOptions& options) {
  if (!idPattern(model)) return fail("模型 ID 无效");
  // A start-up file the command step would refuse stops the save before
  // its first file, not after Quill's configuration was written.
  if (auto c = checkStartupFiles(app); !c) return fail(c.error());
  if (auto d = privateDir(app.Root); !d) return fail(d.error());
  if (auto d = makeDirs(app.QuillHome, 0700); !d) return fail(d.error());
  if (auto d = makeDirs(app.Workspace, 0700); !d) return fail(d.error());

  auto runner = copyRunner(app, options.Runner);
  if (!runner) return fail(runner.error());

  auto applied = configwriter::Apply(
      {.QuillHome = app.QuillHome, .BaseURL = base, .Key = key, .Model = model, .Action = configwriter::ApplyAction::Configure});
  if (!applied) return fail(applied.error());
  app.UI.say("默认配置：%s\n原配置备份：%s", applied->ConfigPath.c_str(), applied->BackupDir.c_str());

  std::vector<std::string> lines;
  if (base == build::primaryURL() || base == build::backupURL()) {
    lines = {"pinelark", "pinelark-backup"};
  } else {
    lines = {"pinelark-custom"};
  }

  auto installed = installCommand(app, quill);
  if (!installed) return fail(installed.error());

  Saved saved{.Profile = applied->Profile, .CommandInstalled = *installed};
  for (const std::string& profile : lines) {
    State state{
        .Profile = profile, .Executable = quill, .QuillHome = app.QuillHome, .Workspace = app.Workspace, .KeyFile = ""};
    const std::string path = joinPath({app.Root, "profiles", profile + ".json"});
    if (auto w = atomicFile(path, json::encodeState(state, 2), 0600, true); !w) return fail(w.error());
    auto made = shortcuts(app, *runner, profile, options.Shortcuts);
    if (!made) return fail(made.error());
    saved.Launchers.insert(saved.Launchers.end(), made->begin(), made->end());
  }
  return saved;
}

}  // namespace pq
