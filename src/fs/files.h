// The file rules everything else builds on: whole-file replacement through a
// temporary file, backup copies, private directories, directory probes and
// reading regular files without following links. Nothing here prints.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "fs/made.h"

namespace pq {

// Replaces the file at `path` with `data`, giving it exactly `mode` whatever
// the umask. With `backup`, an existing file is first copied to
// `path` + ".bak-" + nanoseconds (mode 0600). A link, directory or special
// file at `path` is refused. Before the rename the old file is untouched, and
// no temporary file survives a failure. The temporary is named as `temporary`
// says: Made::RootTemporary only inside the data directory.
[[nodiscard]] Status atomicFile(const std::string& path, std::string_view data, mode_t mode, bool backup,
                                Made temporary = Made::SharedTemporary);

// Makes sure `path` is a real directory (not a link) that no other user
// controls. One we create gets mode 0700; an existing one keeps its mode,
// since it may be shared with others on purpose.
[[nodiscard]] Status privateDir(const std::string& path);

// Who may share a directory we create files in.
enum class Sharing {
  // Only us: owned by us (or root), writable by nobody else.
  Private,
  // Also a sticky directory anyone may write to, such as /tmp, where
  // exclusive creation keeps our names ours.
  StickyShared,
};

// A directory whose entries no other user can rename, replace or add under
// a name of ours: ours or root's, and writable by others only when sticky.
bool closedToOthers(const struct stat& st);

// Fails, naming the directory, when another user could replace what we
// create in `dir`: `dir` (or, while it is missing, the directory it would be
// made in) must follow `sharing`, and every directory above it must belong
// to us or root and be writable by others only when sticky.
[[nodiscard]] Status checkOwnDirectory(const std::string& dir, Sharing sharing = Sharing::Private);

// Proves `dir` absolute, present (created if missing), ours as
// checkOwnDirectory says, and writable; with `run`, also that a program
// stored there can be run. Leaves nothing behind, and removes probe
// directories that an interrupted run left there.
[[nodiscard]] Status probeDirectory(const std::string& dir, bool run, Sharing sharing = Sharing::Private);

// The shell snippet that gives a generated script the same TMPDIR guarantee
// at run time; `root` is the data directory.
std::string temporaryShell(const std::string& root);

// Proves, without leaving anything, that files can be made in `dir`: that
// it exists or can be made (its deepest existing folder is a directory we
// can create in), and that no other user controls it (checkOwnDirectory).
// A system error comes as its bare cause: the caller names `dir`.
[[nodiscard]] Status canWriteIn(const std::string& dir);

// A file the user's own shell reads, found link by link.
struct OwnFile {
  // The file itself, named through real directories only (no link left).
  std::string path;
  bool exists = false;
  bool linked = false;  // reached through at least one symbolic link
  nlink_t links = 0;    // its hard links
  // The directory holding it, as the walk opened and checked it, and its
  // name there: read, replaced and removed through these, the file is the
  // one the walk looked at, whatever is renamed on the way meanwhile.
  // Empty where folders on the way are still to be made.
  std::shared_ptr<const Fd> dir;
  std::string name;
};
enum class Refusal {
  None,
  OthersControl,  // a directory on the way another user can change; `message` names it
  NotOurs,        // a link that is not ours, leads nowhere or to anything but a regular file of ours
  Unreadable,     // not a regular file, or cannot be looked at
};
struct Resolved {
  Refusal refusal = Refusal::None;
  std::string message;
  OwnFile file;
};
// Follows `path` (absolute) one component and one link at a time through
// directory descriptors, never trusting a name twice: every directory
// passed must be ours or root's and writable by others only when sticky,
// every link and the directory holding it likewise, and the directory
// holding the file must be writable by no one else. A file reached through
// a link must be a regular file of ours; a missing file is fine unless a
// link led to it.
Resolved resolveOwnFile(const std::string& path);
// Reading, replacing (as atomicFile does, with a ".bak-" copy first when
// `backup`; its temporaries are SharedTemporary) and removing a resolved
// file through its directory; by its path where it has none.
Result<std::string> readOwnFile(const OwnFile& file, size_t limit);
[[nodiscard]] Status replaceOwnFile(const OwnFile& file, std::string_view data, mode_t mode, bool backup);
[[nodiscard]] Status removeOwnFile(const OwnFile& file);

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

// The names in a directory, without "." and "..", in the order the system
// lists them. The descriptor stays the caller's.
Result<std::vector<std::string>> listNames(int dirFd);
// The same for a path, which is not followed when it is a link.
Result<std::vector<std::string>> listNames(const std::string& dir);

// How long a save waits for another run's save before it says so.
inline constexpr std::chrono::milliseconds kSaveWaitNotice{500};

// Takes the lock that lets one save at a time write: an exclusive flock on
// the lock file of fs/made.h in `dir` (made when missing; a link or anything
// but a regular file of ours is refused). While another run's save holds
// it, waits for that save to end, calling `waiting` once when that takes
// longer than `notice`. The lock lasts as long as the descriptor; a file
// system without locks gives an empty one.
Result<Fd> lockSaves(const std::string& dir, std::chrono::milliseconds notice, const std::function<void()>& waiting);

// Removes `path` and everything below it, never following links.
void removeTree(const std::string& path);

}  // namespace pq
