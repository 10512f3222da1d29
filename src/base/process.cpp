#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/platform.h"
#include "base/text.h"

extern char** environ;

namespace pq {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Reads what is available now. Returns false once the pipe reports its end
// (or fails), true while it may still deliver more.
bool readAvailable(int fd, ProcessResult& r, size_t cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = cap > r.Output.size() ? cap - r.Output.size() : 0;
      size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      r.Output.append(buf, take);
      if (take < static_cast<size_t>(n)) r.OutputTruncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void recordStatus(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.Exited = true;
    r.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.Signal = WTERMSIG(status);
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

SpawnSetup::SpawnSetup(short extraFlags) {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

ProcessResult runProcess(const ProcessOptions& options) {
  ProcessResult r;
  if (options.Args.empty()) {
    r.StartError = osError(EINVAL);
    return r;
  }

  Fd readEnd, writeEnd;
  if (auto p = makePipe(readEnd, writeEnd); !p) {
    r.StartError = p.error();
    return r;
  }

  // Its own process group, so the limit can end everything it started.
  SpawnSetup s(POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.Dir.empty()) {
    if (int err = platform::spawnChdir(&s.actions, options.Dir); err != 0) {
      r.StartError = osError(err);
      return r;
    }
  }

  std::vector<char*> argv;
  for (const std::string& a : options.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (options.Env) {
    for (const std::string& e : *options.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv.data(), env);
  writeEnd.reset();
  if (rc != 0) {
    r.StartError = osError(rc);
    return r;
  }
  r.Started = true;

  const bool limited = options.Limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.Limit;
  // Only our end: the child's stdout stays an ordinary blocking pipe.
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  // First the output to its end, then the child; both against one deadline.
  bool outputOpen = true;
  while (outputOpen) {
    int wait = limited ? remainingMs(deadline) : -1;
    if (limited && wait == 0) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) outputOpen = readAvailable(readEnd.get(), r, options.OutputCap);
  }

  bool reaped = false;
  int status = 0;
  if (!outputOpen) {
    for (;;) {
      pid_t w = ::waitpid(pid, &status, limited ? WNOHANG : 0);
      if (w == pid) {
        reaped = true;
        break;
      }
      if (w < 0 && errno != EINTR) break;
      if (limited) {
        int wait = remainingMs(deadline);
        if (wait == 0) break;
        ::usleep(static_cast<useconds_t>((wait < 10 ? wait : 10) * 1000));
      }
    }
  } else {
    // The output is still open at the deadline: the child may be done while
    // something it started holds the pipe.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;
  }

  if (!reaped || outputOpen) {
    r.TimedOut = true;
    ::kill(-pid, SIGKILL);
    // The child may have moved itself to another process group.
    if (!reaped) ::kill(pid, SIGKILL);
    if (!reaped) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Whatever is already in the pipe; a writer that escaped the group must
    // not keep us here.
    for (int i = 0; i < 16 && readAvailable(readEnd.get(), r, options.OutputCap); ++i) {
      pollfd p{readEnd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
    }
  }
  recordStatus(r, status);
  return r;
}

Result<std::string> lookPath(std::string_view name) {
  std::string file(name);
  if (contains(name, "/")) {
    if (isExecutableFile(file)) return file;
    return fail("找不到可执行文件：" + file);
  }
  const char* path = std::getenv("PATH");
  if (path != nullptr && *path != '\0') {
    for (const std::string& dir : split(path, ':')) {
      std::string candidate = joinPath({dir.empty() ? std::string_view(".") : std::string_view(dir), name});
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return fail("找不到可执行文件：" + file);
}

}  // namespace pq
