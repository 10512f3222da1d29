// Everything this program makes on disk besides the user's final files, in
// one table: the name rule of each kind and what a later run's sweep may do
// with it. Whoever creates one of these takes its name from here, and the
// sweep recognises them from here alone, so a name can only be ours when
// this table says so.
//
// Folders shared with files that are not ours (the home folder, the
// desktop folder, ~/.local/bin, the applications folder, $ZDOTDIR, fish's
// conf.d, the folder a linked start-up file points into, QuillHome) only
// ever get names that begin with the maker's word ".pinelark-": a name like
// ".write-notes" is the user's there. The bare ".write-" is used only inside
// the data directory, which is wholly ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pq {

enum class Made {
  RootTemporary,    // a whole-file temporary inside the data directory
  SharedTemporary,  // a whole-file temporary anywhere else, Quill's files included
  ProbeDir,         // a directory probe, holding at most its probe script
  ScriptScratch,    // the TMPDIR check of a generated script
  ReservedPackage,  // a package name claimed in downloads/ before its download
  PartialDownload,  // a package still being downloaded under a run's own number
  PartialValidator, // beside it: what the mirror said the file was, for a resume
  ReleaseDownload,  // a verified package under its release's digest, not yet renamed
  ResumablePartial, // a package still being downloaded under its release's digest, kept for the next run
  ResumeValidator,  // beside it: the validator a resume asks the mirror with
  Staging,          // a release being unpacked in runtimes/
  BakCopy,          // the earlier version of one of our own files
  BackupDir,        // a save's copies of Quill's files (in "pinelark-backups")
  SaveLock,         // the lock that lets one save at a time write
};

// The variable part of a name.
enum class NameRule {
  Random,  // `length` letters or digits (mkstemp / mkdtemp / mktemp)
  Number,  // one to twenty decimal digits
  Digest,  // a release's SHA-256: 64 lower-case hexadecimal digits
  Nanos,   // the clock in nanoseconds, after the file's own name
  Stamp,   // the local time of the save, YYYYMMDD-HHMMSS.NNNNNNNNN
  Fixed,   // no variable part: the name is the prefix
};

// What a sweep may do with one found where this kind is made.
enum class Sweep {
  Never,        // lasting: kept for the user, never removed
  File,         // a regular file no living run holds
  Tree,         // a directory no living run holds, with all below it
  Probe,        // a directory no living run holds, holding at most "probe"
  OldEmptyDir,  // an empty directory older than a minute (scripts hold no lock)
  Resumable,    // a regular file no living run holds, a week untouched or of another release
};

struct MadeKind {
  Made kind;
  std::string_view prefix;
  std::string_view suffix;
  NameRule rule;
  size_t length;  // of a Random part
  Sweep sweep;
  std::string_view where;
};

// The table itself, one row per kind, in the order of Made.
std::span<const MadeKind> madeKinds();
const MadeKind& made(Made kind);

// Whether `name` (one path component) follows the rule of `kind`.
bool madeName(Made kind, std::string_view name);

// The template mkstemp/mkdtemp/mktemp fill in: prefix and as many X as the
// random part has.
std::string madeTemplate(Made kind);

// A fresh name of `kind` (one path component): its prefix, a new random
// part and its suffix. The one generator of every name we make with a
// random or numbered part; the names are then claimed exclusively (O_EXCL,
// mkdir), so a weak seed costs at most a retry, never a shared name.
std::string freshName(Made kind);

// Claims a fresh name of `kind` in `dir` with `create`, which makes the
// entry at the full path and returns false with errno set when it cannot
// (EEXIST when the name is taken: another name is tried). The path made;
// else the error `failure` makes of errno and the path tried (by default
// osError naming the path).
using ClaimFailure = std::function<Error(int err, const std::string& path)>;
Result<std::string> claimFreshName(const std::string& dir, Made kind,
                                   const std::function<bool(const std::string& path)>& create,
                                   const ClaimFailure& failure = {});

// Where the generator's seed comes from: a value from the system's random
// source, or nothing where there is none (a root without /dev/urandom, where
// std::random_device throws). Then the clock, the process and the thread
// seed it instead. Replaceable so that a test can take the source away;
// every thread reseeds from the new source.
using RandomSource = std::optional<uint64_t> (*)();
void setRandomSource(RandomSource source);
std::optional<uint64_t> systemRandom();

// The name of the probe script inside a probe directory.
inline constexpr std::string_view kProbeFile = "probe";

}  // namespace pq
