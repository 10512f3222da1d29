// File primitives of the configuration writer. None of them follows a
// symbolic link where a regular file is expected, and none blocks on a FIFO.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace pq::configwriter {

// Larger files are refused as unreadable rather than held in memory: no
// configuration Quill writes comes near this.
inline constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

// The whole content of a regular file; nullopt when it does not exist. A
// link, directory or special file, or a file over kMaxFileBytes, is an error.
pq::Result<std::optional<std::string>> readBytes(const std::string& path);

// Success when `path` does not exist or is a regular file (never followed).
pq::Status regular(const std::string& path);

// Replaces `path` with `data`, mode 0600: a ".pinelark-write-" file in the
// same directory is written, forced to disk and renamed onto `path`, then the
// directory is synced so the rename survives a crash. The temporary file is
// removed on every failure.
pq::Status atomic(const std::string& path, std::string_view data);

}  // namespace pq::configwriter
