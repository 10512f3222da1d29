#include "launch/foreground.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/scope.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "ui/terminal_mode.h"

namespace pq {

namespace {

// The terminal's settings from before the run. restore() sets them back
// and decides what the caller reports; the destructor does it for a return
// that skipped restore().
class TerminalState {
 public:
  explicit TerminalState(int fd) : fd_(fd) {}
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  [[nodiscard]] Status save() {
    auto guard = TerminalGuard::save(fd_);
    if (!guard) return fail(guard.error());
    guard_ = std::move(*guard);
    return {};
  }

  Status restore(Status result) {
    if (!result) {
      // What was typed for the program that died must not reach whatever
      // reads the terminal next, and the modes it left on must go.
      guard_->discardInput();
      (void)writeAll(fd_, kTerminalReset);
    }
    auto restored = guard_->restore();
    if (!restored && result) return fail(wrapError("Quill 已退出，但终端状态恢复失败：", restored.error()));
    return result;
  }

 private:
  int fd_;
  // Sets the settings back also on a return that skipped restore().
  std::unique_ptr<TerminalGuard> guard_;
};

Error startError(Error cause) { return wrapError("无法启动 Quill，配置已保存：", std::move(cause)); }
Error waitError(Error cause) { return wrapError("等待 Quill 退出失败：", std::move(cause)); }

Status runChild(int tty, const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
  // Quill stays in our process group, so the terminal's keyboard signals
  // reach it directly.
  auto setup = SpawnSetup::create();
  if (!setup) return fail(startError(setup.error()));
  SpawnSetup& s = **setup;
  for (int target : {0, 1, 2})
    if (auto d = s.dup2(tty, target); !d) return fail(startError(d.error()));

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The four signals no longer end this process meanwhile.
  SignalQueue watch;
  if (auto w = watch.start(); !w) return fail(startError(w.error()));

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return fail(startError(osError(rc)));
  // A return before the child was reaped kills and reaps it.
  ScopeExit reap([pid] {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });

  // The watch only learns that the child ended and leaves it unreaped, so
  // its process ID cannot be reused while we may still signal it. Every
  // return below comes after the watch has seen the end.
  auto ended = ExitWatch::start(pid);
  if (!ended) return fail(waitError(ended.error()));

  pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {(*ended)->fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // no more forwarding; the read below still waits for the end
    }
    if (fds[0].revents & POLLIN) {
      int sig = watch.next();
      // SIGINT and SIGQUIT came from the keyboard to Quill as well.
      if (sig == SIGTERM || sig == SIGHUP) (void)::kill(pid, sig);
    }
    if (fds[1].revents != 0) break;
  }

  int waitErrno = (*ended)->result();
  if (waitErrno != 0) return fail(waitError(osError(waitErrno)));

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return fail(waitError(osError(errno)));
  reap.dismiss();

  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(newLaunchExitError(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(newLaunchExitError(128 + WTERMSIG(status)));
  return fail(waitError(newError("unexpected wait status " + std::to_string(status))));
}

}  // namespace

Result<Fd> openNativeTerminal() {
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) {
    return fail(keepCause("配置已保存，但当前没有可用的交互终端。请在终端窗口中重新运行启动入口",
                          osError(errno, "打开", "/dev/tty")));
  }
  return tty;
}

Status runNative(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  // Clean-up runs in reverse order of these declarations: the signal watch
  // (inside runChild) ends first, then the terminal settings come back, and
  // the terminal file is closed last.
  auto tty = openNativeTerminal();
  if (!tty) return fail(tty.error());
  if (!::isatty(tty->get())) {
    return fail(keepCause("当前输入不是交互终端，无法打开 Quill；请在终端窗口中运行启动入口",
                          osError(errno, "检查终端", "/dev/tty")));
  }
  TerminalState terminal(tty->get());
  if (auto s = terminal.save(); !s) return fail(wrapError("无法保存终端状态，尚未启动 Quill：", s.error()));
  return terminal.restore(runChild(tty->get(), program, args, env));
}

}  // namespace pq
