// toml++ as this program includes it; include this, never <toml++/toml.h>.
//
// The parser guards a few of its own preconditions with assertions that
// malformed input reaches (a header "[" at the end of a line, "[!]"). Past the
// guard the parser rejects such input correctly, but in a debug build the
// assertion aborts the whole program, and in an optimised clang build it
// turns into an assumption that the input then breaks. Both are switched off
// here, so that a malformed config.toml is reported as malformed, never a
// crash.
#pragma once

#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")
