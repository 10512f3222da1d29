// A temporary file made beside its target and renamed onto it: every
// replacement of a whole file goes through one. Until commit() the target
// is untouched, and the temporary file is removed on every other path. While
// it exists, the temporary is held against the sweep of leftovers.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "fs/made.h"

namespace pq {

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates `dir`/ + a unique name of `kind` (fs/made.h) exclusively, with
  // exactly `mode` whatever the umask. The folder is held open from here
  // on: the temporary is renamed or removed in the folder it was made in.
  [[nodiscard]] Status create(const std::string& dir, Made kind, mode_t mode = 0600);
  // As create(), in the directory open as `dirFd` (named `dirPath` in
  // messages): everything after, the renames included, goes through that
  // descriptor, so nothing renamed on the way meanwhile can redirect it.
  // The targets of commit() and commitNew() are then names in it.
  [[nodiscard]] Status createAt(int dirFd, const std::string& dirPath, Made kind, mode_t mode = 0600);
  [[nodiscard]] Status write(std::string_view data);
  // Forces the data written so far to disk. A file system that allocates
  // late reports a full disk here rather than at write(); a caller that
  // syncs every temporary before its first rename meets that failure with
  // every target still untouched. commit() then does not sync again.
  [[nodiscard]] Status sync();
  // Closes the file and renames it onto `target`. `durable` forces the data
  // to disk before the rename and then syncs the directory, so the
  // replacement survives a crash.
  [[nodiscard]] Status commit(const std::string& target, bool durable);
  // As commit(), but fails with EEXIST instead of replacing anything at
  // `target`.
  [[nodiscard]] Status commitNew(const std::string& target);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  Status make(Fd folder, const std::string& dirPath, Made kind, mode_t mode);
  Status finishCreate(mode_t mode);
  int targetDir() const;
  std::string shown(const std::string& target) const;

  Fd fd_;
  Fd at_;                    // the folder the temporary is made in, held open
  std::string name_;         // the temporary's name in it
  bool pathTargets_ = false;  // made by create(): targets are paths
  // The liveness lock, kept past the close until the rename is done.
  Fd lock_;
  std::string path_;
  std::string dir_;
  bool synced_ = false;
};

// The directory part of a path: "." without a slash, "/" for a top entry.
std::string parentDir(const std::string& path);

}  // namespace pq
