// The file rules everything else builds on: whole-file replacement through a
// temporary file, backup copies, private directories, directory probes and
// reading regular files without following links. Nothing here prints.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

// Replaces the file at `path` with `data`, giving it exactly `mode` whatever
// the umask. With `backup`, an existing file is first copied to
// `path` + ".bak-" + nanoseconds (mode 0600). A link, directory or special
// file at `path` is refused. Before the rename the old file is untouched, and
// no temporary file survives a failure.
[[nodiscard]] Status atomicFile(const std::string& path, std::string_view data, mode_t mode, bool backup);

// Makes sure `path` is a real directory (not a link) of mode 0700.
[[nodiscard]] Status privateDir(const std::string& path);

// Proves `dir` absolute, present (created if missing) and writable; with
// `run`, also that a program stored there can be run. Leaves nothing behind.
[[nodiscard]] Status probeDirectory(const std::string& dir, bool run);

// The shell snippet that gives a generated script the same TMPDIR guarantee
// at run time; `root` is the data directory.
std::string temporaryShell(const std::string& root);

// Creates `path` and its missing parents with `mode`; an existing directory
// (or a link to one) is fine.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode = 0700);

// Opens a file for reading: never through a symbolic link, and never
// anything but a regular file (a FIFO would block the reader).
Result<Fd> openRegularFile(const std::string& path);

// Reads a whole regular file without following a symbolic link and without
// blocking on a FIFO. Files larger than `limit` bytes are refused.
Result<std::string> readRegularFile(const std::string& path, size_t limit = SIZE_MAX);
// Reads what is left of an open file; more than `limit` bytes is an error
// naming `path`.
Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit = SIZE_MAX);

// Removes `path` and everything below it, never following links.
void removeTree(const std::string& path);

}  // namespace pq
