// Extraction of a release package (a gzip-compressed tar archive) into an
// empty staging directory. Nothing in the archive is trusted: names must stay
// inside the directory, only plain files and directories are made, and the
// declared sizes are capped before a byte is written.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pq {

struct UnpackLimits {
  int64_t MaxFile = 629145600;    // 600 MiB per regular file
  int64_t MaxTotal = 2147483648;  // 2 GiB over all regular files
};

// Extracts `archive` into the existing directory `destination`. The first
// failing entry ends the extraction; what was written before stays.
[[nodiscard]] Status unpack(const std::string& archive, const std::string& destination,
                            const UnpackLimits& limits = {});

}  // namespace pq
