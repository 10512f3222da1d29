// Running one interactive program (Quill, or the handoff shell) on the
// controlling terminal and waiting for it, with the terminal's settings
// saved before and set back after.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

// The process's controlling terminal, opened for reading and writing.
Result<Fd> openNativeTerminal();

// Runs `program` (used as given, never searched) with args[1..] as its
// arguments and exactly `env` as its environment, its standard streams on
// the controlling terminal and in this process's group. SIGINT and SIGQUIT
// do not end this process meanwhile; SIGTERM and SIGHUP are passed on to the
// child. No error when the child exited with status 0; a launch exit error
// with its status (or 128 + signal) otherwise.
Status runNative(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace pq
