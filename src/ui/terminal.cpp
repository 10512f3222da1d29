#include "ui/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd.h"

namespace pq {

namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// What a signal handler needs to put the terminal back; written before the
// handlers are installed and cleared after they are removed.
struct termios gSaved;
volatile sig_atomic_t gInFd = -1;
volatile sig_atomic_t gOutFd = -1;
volatile sig_atomic_t gResized = 0;

constexpr int kFatalSignals[3] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kAllSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

void restoreThenRaise(int sig) {
  int saved = errno;
  if (gInFd >= 0) ::tcsetattr(gInFd, TCSANOW, &gSaved);
  if (gOutFd >= 0) (void)!::write(gOutFd, kShowCursor.data(), kShowCursor.size());
  gInFd = -1;
  gOutFd = -1;
  // The signal stays blocked until this handler returns; it is delivered
  // again then, with its default effect.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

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
  std::unique_ptr<RawTerminal> t(new RawTerminal());
  if (::tcgetattr(inFd, &t->saved_) != 0) return fail(osError(errno));
  t->inFd_ = inFd;
  t->outFd_ = outFd;

  gSaved = t->saved_;
  gInFd = inFd;
  gOutFd = outFd;
  gResized = 0;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &block, &t->oldMask_);
  t->waitMask_ = t->oldMask_;
  sigdelset(&t->waitMask_, SIGWINCH);
  for (int i = 0; i < 4; ++i) {
    struct sigaction old {};
    ::sigaction(kAllSignals[i], nullptr, &old);
    // A signal the user chose to ignore (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = kAllSignals[i] == SIGWINCH ? noteResize : restoreThenRaise;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
    t->installed_[i] = ::sigaction(kAllSignals[i], &sa, &t->oldActions_[i]) == 0;
  }

  struct termios raw = t->saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(inFd, TCSANOW, &raw) != 0) return fail(osError(errno));
  (void)writeAll(outFd, kHideCursor);
  return t;
}

RawTerminal::~RawTerminal() {
  if (inFd_ < 0) return;
  ::tcsetattr(inFd_, TCSANOW, &saved_);
  (void)writeAll(outFd_, kShowCursor);
  gInFd = -1;
  gOutFd = -1;
  for (int i = 0; i < 4; ++i)
    if (installed_[i]) ::sigaction(kAllSignals[i], &oldActions_[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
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
