// Running the built program (or any program) from tests: piped, or under a
// pseudo-terminal that becomes the child's controlling terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace pqtest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" entries: the child's whole environment
  std::string input;             // written to standard input, which is then closed
  bool closedStdin = false;      // standard input closed before the program starts
  std::string cwd;               // empty: the test's own working directory
  int timeoutMs = 60000;         // the child's process group is killed after this
};

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A minimal environment for the program: HOME, PATH=/usr/bin:/bin, LANG.
std::vector<std::string> baseEnv(const std::string& home);

class PtySession {
 public:
  // Starts argv in a new session whose controlling terminal is a fresh
  // pseudo-terminal of the given size.
  PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd = "",
             unsigned short rows = 24, unsigned short cols = 80);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void send(std::string_view bytes);
  // Sends once the program has switched echo off for a hidden entry, as a
  // person who types after reading the prompt does.
  void sendHidden(std::string_view bytes, int timeoutMs = 5000);
  // Reads output until it contains `text` (searching everything read so
  // far) or the time runs out.
  bool waitFor(std::string_view text, int timeoutMs = 15000);
  // Like waitFor, but searches only what came after the previous expect's
  // match, and moves past this match: for prompts that repeat.
  bool expect(std::string_view text, int timeoutMs = 15000);
  // Waits for the child to end, reading its output meanwhile; the exit
  // status, or 128 + signal; -1 on time-out (the child is then killed).
  int wait(int timeoutMs = 30000);
  const std::string& output() const { return output_; }
  // The terminal settings as the child sees them now.
  struct termios attributes() const;
  void resize(unsigned short rows, unsigned short cols);
  pid_t pid() const { return pid_; }
  int master() const { return master_; }

 private:
  void pump(int timeoutMs);
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string output_;
  size_t cursor_ = 0;
};

bool sameTermios(const struct termios& a, const struct termios& b);

}  // namespace pqtest
