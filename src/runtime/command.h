// The quill command entry, its record and the PATH blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/app.h"
#include "fs/files.h"

namespace pq {

bool pathContains(std::string_view list, std::string_view directory);
// Whether `path` is our command entry under whatever spelling reached it:
// its own path, the same file by another way (a linked folder, a
// case-insensitive disk), or a file carrying our marker line. Identity, not
// the text of the path, decides: an entry taken for Quill would be written
// to run itself.
bool isCommandEntry(const App& app, const std::string& path);
// Our command entry (isCommandEntry) maps to its recorded executable (""
// when no usable record exists, or the record names the entry itself);
// every other path comes back unchanged.
std::string resolveCommand(const App& app, const std::string& path);
// True when the command entry and the PATH blocks were written; false when
// a command entry of another tool stands in the way and was left alone.
Result<bool> installCommand(App& app, const std::string& executable);
// What installCommand would refuse among the start-up files (links to
// anything but a regular file of ours, unreadable files, broken markers),
// found without writing anything, so that a save can stop before its
// first file.
// On success, the folders the update will write in.
Result<std::vector<std::string>> checkStartupFiles(const App& app);

// The folders the start-up files are written in: each file's own, and for
// a linked one the folder its target lies in.
std::vector<std::string> startupFolders(const App& app);

// The start-up files (as messages name them) that hold our PATH block now.
// Reads only.
std::vector<std::string> startupFilesWithBlock(const App& app);

// The command entry in commandDir(app).
std::string commandEntry(const App& app);

// Set in the environment of the wizard's probes of a found quill; our
// command entry refuses to run under it.
inline constexpr std::string_view kProbeVariable = "PINELARK_QUILL_PROBE";

// The lines that open and close the marked PATH block in a start-up file;
// whatever writes, finds or removes the block goes by these.
inline constexpr std::string_view kPathBlockBegin = "# >>> PineLark Quill CLI >>>";
inline constexpr std::string_view kPathBlockEnd = "# <<< PineLark Quill CLI <<<";

// The marked block appended to a start-up file, and the same for fish.
std::string pathBlock(const std::string& commandDirectory);
std::string fishPathBlock(const std::string& commandDirectory);
// A start-up file's new content: the first marked block cut out, trailing
// line feeds dropped, `block` appended. Markers count only as whole lines.
// Fails when a begin marker has no end marker after it.
Result<std::string> updateStartupBlock(std::string_view content, std::string_view block);

// Every start-up file a PATH block may be written to, in the order written
// (the optional ones included, whether or not they exist).
std::vector<std::string> startupFilePaths(const App& app);
// The file that a change to the start-up file `path` replaces, found link
// by link as the update finds it (a link's final target, a regular file of
// ours, held by its directory); the update's refusal, naming `name`,
// otherwise.
Result<OwnFile> startupFileTarget(const std::string& path, const std::string& name);
// Whether `entry` is a regular file carrying our marker line.
bool managedCommandEntry(const std::string& entry);

}  // namespace pq
