// Running a child program to completion: argument list (no shell), empty
// standard input, standard output captured into memory, standard error
// discarded, and an optional time limit that ends the child's whole process
// group.
#pragma once

#include <spawn.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

// The attribute objects of one posix_spawn call, destroyed on every path.
// The child starts with default handling of every signal and an empty
// signal mask, whatever this process ignores or blocks; `extraFlags` adds
// spawn flags such as POSIX_SPAWN_SETPGROUP. Every set-up call is checked:
// a child started from half-made attributes would run with our signal mask
// or without its redirections.
class SpawnSetup {
 public:
  static Result<std::unique_ptr<SpawnSetup>> create(short extraFlags = 0);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  [[nodiscard]] Status dup2(int fd, int target);
  [[nodiscard]] Status open(int target, const char* path, int flags);
  // With POSIX_SPAWN_SETPGROUP: the child's process group (0: its own).
  [[nodiscard]] Status processGroup(pid_t group);
  [[nodiscard]] Status chdir(const std::string& dir);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  SpawnSetup() = default;
  bool actionsMade_ = false;
  bool attrMade_ = false;
};

// Learns that a started child has ended without reaping it, so its process
// ID stays reserved for our signals until the caller reaps it: a thread
// waits for the exit, then makes fd() readable. The destructor joins that
// thread, so the child must have ended (or been killed) by then.
class ExitWatch {
 public:
  static Result<std::unique_ptr<ExitWatch>> start(pid_t pid);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  int fd() const { return read_.get(); }
  // After fd() became readable (or to wait for it): 0 once the child has
  // ended, else the error of the failed wait.
  int result();

 private:
  ExitWatch() = default;
  Fd read_;
  Fd write_;
  std::thread thread_;
  std::optional<int> result_;
};

struct ProcessOptions {
  // Args[0] is the program, a path used as given (see lookPath).
  std::vector<std::string> Args;
  // The child's whole environment as NAME=value entries; inherited when unset.
  std::optional<std::vector<std::string>> Env;
  // Working directory; inherited when empty.
  std::string Dir;
  // Zero means no limit.
  std::chrono::milliseconds Limit{0};
  // Output beyond this many bytes is read and dropped, so a child that
  // prints without end cannot exhaust our memory.
  size_t OutputCap = 1 << 20;
};

struct ProcessResult {
  bool Started = false;
  // Why the child could not be started (set only when Started is false).
  std::optional<Error> StartError;
  bool Exited = false;  // ended by exit(); ExitCode is valid
  int ExitCode = -1;
  int Signal = 0;  // the signal that ended the child, when not Exited
  // The limit passed before the child ended and its output was closed; the
  // child's process group was killed.
  bool TimedOut = false;
  std::string Output;
  bool OutputTruncated = false;

  // Started, ended by itself with status 0, within the limit.
  bool succeeded() const { return Started && !TimedOut && Exited && ExitCode == 0; }
};

// Runs the child and waits for it. Never blocks past the limit (plus the
// moment it takes the killed group to be reaped), also when a grandchild
// keeps the output pipe open.
ProcessResult runProcess(const ProcessOptions& options);

// The operating system's command search over PATH: empty elements stand for
// the current directory; the first regular executable file wins; the path is
// returned as found (cleaned, possibly relative). A name with a slash is
// checked as it is.
Result<std::string> lookPath(std::string_view name);

}  // namespace pq
