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

// `text` cleaned of control characters (line ends stay) and passed through
// redact(): the form in which outside text may be printed.
std::string screenText(std::string_view text);

// In the diagnostic mode, writes every detail in the error's cause chain
// (or the given detail), one "诊断：" line per line of it, through
// screenText(); else nothing. Nothing else prints a diagnostic.
void diagnose(const Error& error);
void diagnose(std::string_view detail);

}  // namespace pq
