// Temporaries of ours that a killed run leaves behind, and their removal by
// a later run. A run that is alive holds an exclusive flock on every
// temporary it makes, for as long as the temporary exists; the lock goes
// with the process, also when it is killed. A temporary is made and locked
// while its folder is held shared (CreatingIn), and a sweep picks what it
// removes while holding the folder exclusively, so no sweep ever sees a
// temporary between its creation and its lock. What a sweep may remove is
// named in fs/made.h and nowhere else.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "fs/made.h"

namespace pq {

// Held around the creation of a temporary and the taking of its lock: a
// shared flock on the folder it is made in, which a sweep of that folder
// takes exclusively while it picks its candidates. Another user holding the
// folder's lock only delays a creation by `patience`; the creation then goes
// on, and holdTemporary still notices a name swept away before its lock.
class CreatingIn {
 public:
  explicit CreatingIn(const std::string& dir, std::chrono::milliseconds patience = std::chrono::seconds(2));
  // The same for a folder held open: its lock is taken on a fresh opening of
  // it, so that it goes when this ends, not with the caller's descriptor.
  explicit CreatingIn(int dirFd, std::chrono::milliseconds patience = std::chrono::seconds(2));

 private:
  void lock(std::chrono::milliseconds patience);
  Fd dir_;
};

// Takes the liveness lock on a temporary just made at its name, through a
// duplicate descriptor that the caller keeps until the temporary is renamed
// or removed. Fails when a sweep removed the name in the moment before the
// lock was taken. A file system without locks gives an empty descriptor and
// no error: the sweep then relies on age alone.
Result<Fd> holdTemporary(int fd);

// Removes from `dir` what a killed run of ours left there among `kinds`, as
// the table of fs/made.h says. Only in a folder no other user can change
// (ours or root's, writable by others only when sticky, and so every folder
// above it), never through a link, and only entries owned by this user that
// no living run holds (or, where the file system has no locks, untouched for
// a day). A probe directory goes only when it holds nothing but its probe
// script. Returns how many entries went; a missing or unreadable `dir`
// removes nothing.
// `release`, when given, is the digest of the release this build installs:
// resumable partials of any other release go as soon as no run holds them.
size_t sweepLeftovers(const std::string& dir, std::span<const Made> kinds, std::string_view release = {});
// What sweepLeftovers would remove from `dir` now, by the same rules, with
// nothing removed: for reports of what killed runs left.
std::vector<std::string> sweepablePaths(const std::string& dir, std::span<const Made> kinds,
                                        std::string_view release = {});
inline size_t sweepLeftovers(const std::string& dir, std::initializer_list<Made> kinds,
                             std::string_view release = {}) {
  return sweepLeftovers(dir, std::span<const Made>(kinds.begin(), kinds.size()), release);
}

}  // namespace pq
