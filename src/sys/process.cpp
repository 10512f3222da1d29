#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/fd.h"
#include "base/text.h"
#include "sys/platform.h"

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

Result<std::unique_ptr<SpawnSetup>> SpawnSetup::create(short extraFlags) {
  std::unique_ptr<SpawnSetup> s(new SpawnSetup);
  if (int rc = ::posix_spawn_file_actions_init(&s->actions); rc != 0) return fail(osError(rc));
  s->actionsMade_ = true;
  if (int rc = ::posix_spawnattr_init(&s->attr); rc != 0) return fail(osError(rc));
  s->attrMade_ = true;
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setflags(
          &s->attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
      rc != 0)
    return fail(osError(rc));
  if (int rc = ::posix_spawnattr_setsigdefault(&s->attr, &all); rc != 0) return fail(osError(rc));
  if (int rc = ::posix_spawnattr_setsigmask(&s->attr, &none); rc != 0) return fail(osError(rc));
  return s;
}

SpawnSetup::~SpawnSetup() {
  if (actionsMade_) ::posix_spawn_file_actions_destroy(&actions);
  if (attrMade_) ::posix_spawnattr_destroy(&attr);
}

Status SpawnSetup::dup2(int fd, int target) {
  if (int rc = ::posix_spawn_file_actions_adddup2(&actions, fd, target); rc != 0) return fail(osError(rc));
  return {};
}

Status SpawnSetup::open(int target, const char* path, int flags) {
  if (int rc = ::posix_spawn_file_actions_addopen(&actions, target, path, flags, 0); rc != 0)
    return fail(osError(rc, path));
  return {};
}

Status SpawnSetup::processGroup(pid_t group) {
  if (int rc = ::posix_spawnattr_setpgroup(&attr, group); rc != 0) return fail(osError(rc));
  return {};
}

Status SpawnSetup::chdir(const std::string& dir) {
  if (int rc = platform::spawnChdir(&actions, dir); rc != 0) return fail(osError(rc, dir));
  return {};
}

Result<std::unique_ptr<ExitWatch>> ExitWatch::start(pid_t pid) {
  std::unique_ptr<ExitWatch> w(new ExitWatch);
  if (auto p = platform::makePipe(w->read_, w->write_); !p) return fail(p.error());
  try {
    w->thread_ = std::thread([pid, fd = w->write_.get()] {
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      } while (r != 0 && errno == EINTR);
      int err = r == 0 ? 0 : errno;
      // The pipe holds this one result, so the write never blocks.
      (void)!::write(fd, &err, sizeof err);
    });
  } catch (const std::system_error& e) {
    return fail(newError("无法等待子进程结束", e.what()));
  }
  return w;
}

ExitWatch::~ExitWatch() {
  if (thread_.joinable()) thread_.join();
}

int ExitWatch::result() {
  if (result_) return *result_;
  int err = 0;
  ssize_t got;
  do {
    got = ::read(read_.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof err)) err = got < 0 ? errno : EIO;
  result_ = err;
  return err;
}

namespace {

// Its own process group, so the limit can end everything it started; empty
// standard input, standard output into `output`, standard error discarded.
Status prepareChild(SpawnSetup& s, int output, const std::string& dir) {
  Status prepared = s.processGroup(0);
  if (prepared) prepared = s.open(0, "/dev/null", O_RDONLY);
  if (prepared) prepared = s.dup2(output, 1);
  if (prepared) prepared = s.open(2, "/dev/null", O_WRONLY);
  if (prepared && !dir.empty()) prepared = s.chdir(dir);
  return prepared;
}

// The null-terminated array of pointers into `items` that exec takes.
std::vector<char*> execArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts the child with its output into `output`, which is closed here as
// soon as the child has (or could not get) its own copy.
Result<pid_t> spawnChild(const ProcessOptions& options, Fd& output) {
  auto setup = SpawnSetup::create(POSIX_SPAWN_SETPGROUP);
  if (!setup) return fail(setup.error());
  SpawnSetup& s = **setup;
  if (Status prepared = prepareChild(s, output.get(), options.Dir); !prepared) return fail(prepared.error());

  std::vector<char*> argv = execArray(options.Args);
  std::vector<char*> envp;
  char** env = environ;
  if (options.Env) {
    envp = execArray(*options.Env);
    env = envp.data();
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv.data(), env);
  output.reset();
  if (rc != 0) return fail(osError(rc));
  return pid;
}

// Reads the output to its end and waits for the child's exit, both against
// one deadline (none when not `limited`). Returns whether the child has
// exited; `outputOpen` stays true while the output has not ended.
bool awaitExitAndOutput(int output, ExitWatch& watch, bool limited, Clock::time_point deadline, ProcessResult& r,
                        size_t cap, bool& outputOpen) {
  bool exited = false;
  while (outputOpen || !exited) {
    int wait = limited ? remainingMs(deadline) : -1;
    if (limited && wait == 0) break;
    pollfd p[2] = {{outputOpen ? output : -1, POLLIN, 0}, {exited ? -1 : watch.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents != 0) outputOpen = readAvailable(output, r, cap);
    if (p[1].revents != 0) {
      if (watch.result() != 0) break;
      exited = true;
    }
  }
  return exited;
}

// Reaps a child that has exited; false when the wait failed.
bool reapExited(pid_t pid, int& status) {
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  return w == pid;
}

// Ends the child's process group, and the child itself where it has not
// been reaped yet, which it then is.
void killChild(pid_t pid, bool reaped, int& status) {
  ::kill(-pid, SIGKILL);
  // The child may have moved itself to another process group.
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Whatever is already in the pipe; a writer that escaped the group must
// not keep us here.
void drainOutput(int output, ProcessResult& r, size_t cap) {
  for (int i = 0; i < 16 && readAvailable(output, r, cap); ++i) {
    pollfd p{output, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
}

}  // namespace

ProcessResult runProcess(const ProcessOptions& options) {
  ProcessResult r;
  if (options.Args.empty()) {
    r.StartError = osError(EINVAL);
    return r;
  }
  Fd readEnd, writeEnd;
  if (auto p = platform::makePipe(readEnd, writeEnd); !p) {
    r.StartError = p.error();
    return r;
  }
  Result<pid_t> started = spawnChild(options, writeEnd);
  if (!started) {
    r.StartError = started.error();
    return r;
  }
  const pid_t pid = *started;
  r.Started = true;

  const bool limited = options.Limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.Limit;
  // Only our end: the child's stdout stays an ordinary blocking pipe.
  int flags = ::fcntl(readEnd.get(), F_GETFL);
  bool outputOpen = flags >= 0 && ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) == 0;

  // Declared after nothing that outlives the child: every path below ends
  // with the child reaped, killed first where it has not ended.
  auto watch = ExitWatch::start(pid);
  const bool exited =
      watch && awaitExitAndOutput(readEnd.get(), **watch, limited, deadline, r, options.OutputCap, outputOpen);
  int status = 0;
  const bool reaped = exited && reapExited(pid, status);
  if (!reaped || outputOpen) {
    r.TimedOut = true;
    killChild(pid, reaped, status);
    drainOutput(readEnd.get(), r, options.OutputCap);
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
