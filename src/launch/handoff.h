// After Quill ends, an interactive shell in the same terminal whose
// environment already finds the quill command entry.
#pragma once

#include <string>
#include <vector>

#include "context/app.h"

namespace pq {

// SHELL when it is an absolute path to an executable sh, zsh or bash;
// otherwise /bin/zsh on macOS, bash from an absolute PATH directory, or
// /bin/sh.
std::string interactiveShell(const OS& os);

// The shell's whole environment: this process's, with HOME, QUILL_HOME and
// PINELARK_QUILL_ROOT set once to the context's values, and PATH led by
// Home/.local/bin (listed nowhere else).
std::vector<std::string> refreshedTerminalEnv(const App& app);
// The same, starting from `current` instead of this process's environment.
std::vector<std::string> refreshedTerminalEnv(const App& app, const std::vector<std::string>& current);

}  // namespace pq
