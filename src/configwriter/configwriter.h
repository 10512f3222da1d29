// The configuration writer: the only code that writes into Quill's
// configuration directory (QuillHome). Everything it replaces is copied into
// QuillHome/pinelark-backups/<stamp>/ first, every target is re-read and
// compared just before it is replaced, and a failed run undoes what it wrote.
//
// Callers:
//   - save (configure):  Apply({.QuillHome = app.QuillHome, .BaseURL = base,
//                                .Key = key, .Model = model, .Action = ApplyAction::Configure})
//     writes the per-line profile files (both PineLark lines, or the custom
//     one) and merges the chosen line into config.toml. The base address may
//     carry a trailing "/" or "/v1"; Apply normalises it.
//   - launch (switch):   Apply({.QuillHome = state.QuillHome, .Action = ApplyAction::Switch,
//                                .Profile = name})
//     makes an already saved line the default again, reading its address, key
//     and model from <name>.config.toml; BaseURL, Key and Model are ignored.
//
// Apply prints nothing. On failure the error's text is the whole Chinese
// message to show (callers pass it up or prefix it) and no Applied
// is returned. The key never appears in an error text.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pq::configwriter {

// Configure writes a line's settings; Switch makes a saved line the default.
enum class ApplyAction { Configure, Switch };

struct Request {
  std::string QuillHome;  // absolute
  std::string BaseURL;    // Configure only
  std::string Key;        // Configure only
  std::string Model;      // Configure only
  ApplyAction Action = ApplyAction::Configure;
  std::string Profile;  // Switch only: "pinelark", "pinelark-backup" or "pinelark-custom"
};

// What a successful Apply did.
struct Applied {
  std::string Profile;     // the line config.toml now names
  std::string ConfigPath;  // QuillHome/config.toml
  std::string BackupDir;   // this run's backup directory; empty when a switch changed nothing
};

// Seams for tests; production passes none.
struct Options {
  // Runs after every change is prepared and backed up, right before the
  // new versions are written and the targets re-read and replaced.
  std::function<void()> beforeWrite;
  // Runs after each target is replaced, with its path.
  std::function<void(const std::string&)> afterWrite;
};

pq::Result<Applied> Apply(const Request& request, const Options& options = {});

}  // namespace pq::configwriter
