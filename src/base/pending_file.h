// A temporary file made beside its target, removed again unless it was
// renamed into place: every replacement of a file goes through one.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Creates `dir`/`prefix` + a unique suffix exclusively, mode 0600.
  [[nodiscard]] Status create(const std::string& dir, const std::string& prefix);
  // The file now lives under another name; nothing to remove.
  void committed() { path.clear(); }

  Fd fd;
  std::string path;
};

// The directory part of a path: "." without a slash, "/" for a top entry.
std::string parentDir(const std::string& path);

}  // namespace pq
