#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace pqtest {

namespace {

using Clock = std::chrono::steady_clock;

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::vector<std::string> baseEnv(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm"};
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  auto args = cstrings(argv);
  auto env = cstrings(options.env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (options.closedStdin) {
      ::close(0);
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The input is small in tests; a writer thread is not needed, but a
  // child that exits early must not kill us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) (void)!::write(in[1], options.input.data(), options.input.size());
  ::close(in[1]);

  RunResult r;
  auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    int left = remainingMs(deadline);
    if (left == 0) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, left) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, r.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (remainingMs(deadline) == 0 && !r.timedOut) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    ::usleep(2000);
  }
  r.status = decodeStatus(status);
  return r;
}

PtySession::PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd, unsigned short rows, unsigned short cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  auto args = cstrings(argv);
  auto envp = cstrings(env);
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::send(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

void PtySession::pump(int timeoutMs) {
  struct pollfd p = {master_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buf[65536];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
  if (n <= 0 && !exited_) {
    // EIO once the child side is closed: nothing more will come.
    ::usleep(1000);
  }
}

void PtySession::sendHidden(std::string_view bytes, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while ((attributes().c_lflag & ECHO) && remainingMs(deadline) > 0) pump(1);
  send(bytes);
}

bool PtySession::waitFor(std::string_view text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(text) == std::string::npos) {
    int left = remainingMs(deadline);
    if (left == 0) return false;
    pump(left > 50 ? 50 : left);
  }
  return true;
}

bool PtySession::expect(std::string_view text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    size_t at = output_.find(text, cursor_);
    if (at != std::string::npos) {
      cursor_ = at + text.size();
      return true;
    }
    int left = remainingMs(deadline);
    if (left == 0 || exited_) return false;
    pump(left > 50 ? 50 : left);
  }
}

int PtySession::wait(int timeoutMs) {
  if (exited_) return status_;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      exited_ = true;
      status_ = decodeStatus(status);
      // Collect what is still buffered in the terminal.
      for (int i = 0; i < 5; ++i) pump(10);
      return status_;
    }
    if (remainingMs(deadline) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = -1;
      return -1;
    }
    pump(20);
  }
}

struct termios PtySession::attributes() const {
  struct termios t {};
  ::tcgetattr(master_, &t);
  return t;
}

void PtySession::resize(unsigned short rows, unsigned short cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

bool sameTermios(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace pqtest
