// Taking back what the wizard made: PATH blocks, the quill command entry,
// launchers, desktop and menu entries, runner copies, installed runtimes,
// downloaded packages, saved profiles and the command record. What is the
// user's stays: Quill's own directory with the key, backups, and every file
// of ours the user has changed since it was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app.h"

namespace pq {

struct UninstallOptions {
  // Removes without asking; needed when there is no terminal to ask on.
  bool Yes = false;
};

// Lists what goes and what stays, asks once (or takes Yes), then removes in
// an order that a later run can always finish after a kill.
Status uninstall(App& app, const UninstallOptions& options = {});

// A start-up file's content with our PATH block taken out.
struct StartupRestore {
  std::string Content;
  // Nothing of the user's is left and no copy without a block shows that
  // the file existed before the wizard: it was ours alone.
  bool Remove = false;
};
// nullopt when `content` holds no block; an error when a begin marker has
// no end marker. `backups` are the file's ".bak-" copies, newest first: the
// newest one without a block that the wizard would have turned into this
// content is what the file was before, trailing line feeds included.
Result<std::optional<StartupRestore>> withoutPathBlock(std::string_view content,
                                                       const std::vector<std::string>& backups);

}  // namespace pq
