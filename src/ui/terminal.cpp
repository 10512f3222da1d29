#include "ui/terminal.h"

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

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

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
    if (ws.ws_col > 0) size.Width = ws.ws_col;
    size.Height = ws.ws_row;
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
  ::sigprocmask(SIG_BLOCK, &block, &t->oldMask_);
  t->masked_ = true;
  t->waitMask_ = t->oldMask_;
  sigdelset(&t->waitMask_, SIGWINCH);
  t->resize_ = std::make_unique<ScopedSignals>(std::initializer_list<int>{SIGWINCH}, noteResize);
  t->repair_ = std::make_unique<RestoreOnSignal>(*t->guard_, outFd, false);

  struct termios raw = t->guard_->saved();
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (auto a = t->guard_->apply(raw); !a) return fail(a.error());
  t->cursorHidden_ = true;
  (void)writeAll(outFd, kHideCursor);
  return t;
}

RawTerminal::~RawTerminal() {
  if (guard_) (void)guard_->restore();
  if (cursorHidden_) (void)writeAll(outFd_, kShowCursor);
  repair_.reset();
  resize_.reset();
  if (masked_) ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

bool RawTerminal::takeResize() {
  if (!gResized) return false;
  gResized = 0;
  return true;
}

std::string fitFrame(const std::string& frame, WindowSize size, int focusLine) {
  if (size.Height <= 1) return frame;
  const int budget = size.Height - 1;
  std::vector<std::string_view> lines;
  for (std::string_view rest = frame; !rest.empty();) {
    size_t nl = rest.find('\n');
    size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
    lines.push_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  const int n = static_cast<int>(lines.size());
  auto rowsOf = [&](int i) { return frameRows(lines[i], size.Width); };
  // The longest run of lines from `first` that fits.
  auto endFrom = [&](int first) {
    int end = first, used = 0;
    while (end < n && used + rowsOf(end) <= budget) used += rowsOf(end++);
    return end;
  };
  int first = 0;
  int end = endFrom(first);
  if (end < n && focusLine >= 0) {
    // Drop lines from the top until the highlighted one is in view.
    while (focusLine >= end && first < focusLine) end = endFrom(++first);
  } else if (end < n) {
    // Keep the bottom, which ends where the cursor will be.
    int used = 0;
    for (first = n; first > 0 && used + rowsOf(first - 1) <= budget;) used += rowsOf(--first);
    end = n;
  }
  std::string out;
  for (int i = first; i < end; ++i) out += lines[i];
  return out;
}

void InlineRenderer::draw(const std::string& frame, WindowSize size, int focusLine) {
  std::string out;
  if (drawn_) {
    // Counted at the current width: terminals that rewrap on a resize have
    // already rewrapped the previous frame to it.
    int up = frameRows(last_, size.Width);
    if (size.Height > 0) up = std::min(up, size.Height - 1);
    out += "\r";
    if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
    out += "\x1b[J";
  }
  // A frame taller than the screen would scroll its top into the history,
  // where it could no longer be replaced: draw only the rows that fit.
  std::string shown = fitFrame(frame, size, focusLine);
  for (char c : shown) {
    if (c == '\n') out += '\r';
    out += c;
  }
  (void)writeAll(outFd_, out);
  last_ = std::move(shown);
  drawn_ = true;
}

}  // namespace pq
