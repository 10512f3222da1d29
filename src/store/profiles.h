// Step 4 of the wizard: save everything.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/fd.h"
#include "context/app.h"
#include "fs/files.h"
#include "store/launchers.h"

namespace pq {

struct Saved {
  std::string Profile;
  std::vector<std::string> Launchers;  // in the order they were made
  // The quill command entry and the PATH blocks were written (not when
  // another tool's command entry stands in the way).
  bool CommandInstalled = false;
};

// Makes the directories and the runner, writes Quill's configuration, the
// quill command entry, and per saved line its profile file
// (Root/profiles/NAME.json) and launchers. Returns the line config.toml now
// names and every launcher path. Nothing is undone after a later failure.
// Seams for tests; production passes none.
struct SaveOptions {
  RunnerOptions Runner;
  // How long to wait for another run's save before saying so.
  std::chrono::milliseconds WaitNotice = kSaveWaitNotice;
};
// Holds the lock of saves in `quillHome` (made when missing) for as long as
// the descriptor lives: waits for another run's save to end, and says so
// once when that takes longer than `notice`.
Result<Fd> holdSaves(App& app, const std::string& quillHome, std::chrono::milliseconds notice = kSaveWaitNotice);

Result<Saved> save(App& app, const std::string& quill, const std::string& base, const std::string& key,
                   const std::string& model, const SaveOptions& options = {});

}  // namespace pq
