// Temporaries of ours that a killed run leaves behind, and their removal by
// a later run. A run that is alive holds an exclusive flock on every
// temporary it makes, for as long as the temporary exists; the lock goes
// with the process, also when it is killed. So a sweep removes only what no
// living process holds, and never a file another run is still writing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

// Takes the liveness lock on a temporary just made at its name, through a
// duplicate descriptor that the caller keeps until the temporary is renamed
// or removed. Fails when a sweep removed the name in the moment before the
// lock was taken. A file system without locks gives an empty descriptor and
// no error: the sweep then relies on age alone.
Result<Fd> holdTemporary(int fd);

// Whether `name` is `prefix` followed by exactly `length` letters or digits
// (the random part of a temporary name).
bool randomName(std::string_view name, std::string_view prefix, size_t length);
// Whether `name` is `prefix`, one to twenty decimal digits and `suffix`.
bool numberedName(std::string_view name, std::string_view prefix, std::string_view suffix);

// File and Tree are held by the run that makes them (holdTemporary);
// EmptyDirectory is a scratch directory a generated script makes and removes
// at once, which holds no lock: it goes only when empty and a minute old.
// Resumable is a file kept between runs on purpose (a partial download the
// next run goes on with): held while a run writes it, it goes only when no
// run holds it and it has been left untouched for a week.
enum class Leftover { No, File, Tree, EmptyDirectory, Resumable };

// Removes from `dir` every entry that `kind` names as one of ours: a regular
// file (File) or a directory and all below it (Tree), owned by this user,
// never through a link, and only when no living process holds its lock (or,
// where the file system has no locks, when it is older than a day). Returns
// how many entries went. A missing or unreadable `dir` removes nothing.
size_t sweepLeftovers(const std::string& dir, const std::function<Leftover(std::string_view name)>& kind);

}  // namespace pq
