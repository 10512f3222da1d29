// Checks of what a test left on disk or printed, and fault injection in a
// forked child.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pqtest {

// The names in `dir` (without "." and ".."), sorted; empty when unreadable.
std::vector<std::string> listDir(const std::string& dir);
// How many names in `dir` begin with `prefix`.
int countPrefix(const std::string& dir, const std::string& prefix);
// How many times `needle` occurs in `text`, without overlaps.
size_t countOf(const std::string& text, const std::string& needle);

// Runs `body` in a forked child and gives its exit status (128 + signal when
// killed), so limits and signal dispositions set there never reach the test.
int inChild(const std::function<int()>& body);
// Like inChild, but `body` runs on a thread whose stack is `stackBytes`, as
// a program's main thread gets from the usual 8 MiB limit: deep recursion
// then shows as a crash however large the test program's own stack is.
int inChildWithStack(size_t stackBytes, const std::function<int()>& body);

}  // namespace pqtest
