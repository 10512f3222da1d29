#include "ui/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "ui/terminal_mode.h"

namespace pq {

namespace {

// The cursor hidden and pasted text marked while a menu runs (kLeaveMenu
// undoes both); the marks let a paste stand as one key, so that a "q" in
// it does not cancel.
constexpr std::string_view kEnterMenu = "\x1b[?25l\x1b[?2004h";

volatile sig_atomic_t gResized = 0;

void noteResize(int) { gResized = 1; }

}  // namespace

int displayWidth(std::string_view text) {
  int width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // A broken byte shows as one replacement character.
      ++width;
      ++p;
      --left;
      continue;
    }
    if (cp >= 0x20 && cp != 0x7f) width += std::max(0, utf8proc_charwidth(cp));
    p += n;
    left -= n;
  }
  return width;
}

int frameRows(std::string_view frame, int width) {
  if (width <= 0) width = 80;
  int rows = 0;
  while (!frame.empty()) {
    size_t nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    int w = displayWidth(line);
    // A line exactly as wide as the terminal leaves the cursor at its last
    // column and does not wrap by itself.
    rows += w == 0 ? 1 : (w + width - 1) / width;
    if (nl == std::string_view::npos) break;
    frame.remove_prefix(nl + 1);
  }
  return rows;
}

WindowSize windowSize(int fd, int otherFd) {
  WindowSize size;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 || (otherFd >= 0 && ::ioctl(otherFd, TIOCGWINSZ, &ws) == 0)) {
    // A size of 0 either way (a serial console, some containers) is no
    // size at all: the usual one is the best guess.
    if (ws.ws_col > 0 && ws.ws_row > 0) {
      size.Width = ws.ws_col;
      size.Height = ws.ws_row;
    }
  }
  return size;
}

Result<std::unique_ptr<RawTerminal>> RawTerminal::enter(int inFd, int outFd) {
  auto guard = TerminalGuard::save(inFd);
  if (!guard) return fail(guard.error());
  std::unique_ptr<RawTerminal> t(new RawTerminal());
  t->outFd_ = outFd;
  t->guard_ = std::move(*guard);

  gResized = 0;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGWINCH);
  // This thread's mask only: a download watchdog or an exit watcher may
  // run beside the menu, and sigprocmask is unspecified with threads.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &block, &t->oldMask_); rc != 0) return fail(osError(rc));
  t->masked_ = true;
  t->waitMask_ = t->oldMask_;
  sigdelset(&t->waitMask_, SIGWINCH);
  auto resize = ScopedSignals::install({SIGWINCH}, noteResize);
  if (!resize) return fail(resize.error());
  t->resize_ = std::move(*resize);
  auto repair = RestoreOnSignal::install(*t->guard_, outFd, false);
  if (!repair) return fail(repair.error());
  t->repair_ = std::move(*repair);

  struct termios raw = t->guard_->saved();
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (auto a = t->guard_->apply(raw); !a) return fail(a.error());
  t->cursorHidden_ = true;
  (void)writeAll(outFd, kEnterMenu);
  return t;
}

RawTerminal::~RawTerminal() {
  if (guard_) (void)guard_->restore();
  if (cursorHidden_) (void)writeAll(outFd_, kLeaveMenu);
  repair_.reset();
  resize_.reset();
  // Cannot fail with a mask that pthread_sigmask itself returned.
  if (masked_) (void)::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

bool RawTerminal::takeResize() {
  if (!gResized) return false;
  gResized = 0;
  return true;
}

void RawTerminal::discardInput() { guard_->discardInput(); }

std::string cutToWidth(std::string_view line, int width) {
  if (displayWidth(line) <= width) return std::string(line);
  constexpr std::string_view kMore = "…";
  const int room = width - displayWidth(kMore);
  std::string out;
  int used = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
  for (size_t at = 0; at < line.size();) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(line.size() - at), &cp);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    int w = displayWidth(line.substr(at, len));
    if (used + w > room) break;
    out.append(line.substr(at, len));
    used += w;
    at += len;
  }
  return room >= 0 ? out + std::string(kMore) : out;
}

void InlineRenderer::put(const std::string& frame, WindowSize size, bool last) {
  const int width = size.Width > 0 ? size.Width : 80;
  std::string out = "\r";
  int rows = 0;
  for (std::string_view rest = frame; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // One column stays free, so no line ends in a terminal's pending wrap,
    // where clearing to the end of the row would take its last character.
    std::string text = last ? std::string(line) : cutToWidth(line, std::max(1, width - 1));
    int w = displayWidth(text);
    out += text;
    if (w % width != 0 || w == 0) out += "\x1b[K";
    out += "\r\n";
    rows += last ? frameRows(text + "\n", width) : 1;
  }
  out += "\x1b[J";
  if (!last && rows > 0) out += "\x1b[" + std::to_string(rows) + "A";
  (void)writeAll(outFd_, out);
}

}  // namespace pq
