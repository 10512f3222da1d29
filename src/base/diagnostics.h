// The diagnostic mode: with PINELARK_QUILL_DEBUG=1 in the environment, the
// technical cause of a failure the user was just shown follows it on
// standard error, for a problem report. Off by default, so that the
// dialogue stays Chinese and free of system jargon.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pq {

bool diagnosticMode();

// In the diagnostic mode, writes every detail in the error's cause chain
// (or the given detail), one "诊断：" line per line of it; else nothing.
void diagnose(const Error& error);
void diagnose(std::string_view detail);

}  // namespace pq
