#include "ui/ui.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/lines.h"
#include "base/redact.h"
#include "base/text.h"
#include "ui/terminal.h"
#include "ui/terminal_mode.h"

namespace pq {

namespace {

// An answer longer than this is kept invalid instead of being silently cut
// into something that might pass a check: the rest of the line is dropped
// and a NUL byte marks the answer, which every check refuses.
constexpr size_t kMaxLine = 1 << 20;

std::string joinOptions(const std::vector<std::string>& options) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += "、";
    out += options[i];
  }
  return out;
}

}  // namespace

UI::UI(int inFd, int outFd, bool interactive, SecretFn secret, int ttyFd)
    : inFd_(inFd),
      outFd_(outFd),
      screenFd_(ttyFd >= 0 ? ttyFd : outFd),
      interactive_(interactive),
      screenTerminal_(screenFd_ >= 0 && ::isatty(screenFd_) == 1),
      recording_(ttyFd >= 0),
      secret_(std::move(secret)) {
  if (!secret_) secret_ = [this] { return hiddenRead(); };
}

UI::~UI() { endProgress(); }

void UI::write(std::string_view text) {
  endProgress();
  (void)writeAll(screenFd_, text);
}

void UI::record(std::string_view line) {
  // What was typed lands in a file the user may paste: it passes the one
  // redactor like every other outside text.
  if (recording_) (void)writeAll(outFd_, redact(line) + "\n");
}

void UI::endProgress() {
  progressQuiet_.reset();
  if (!progressOpen_) return;
  progressOpen_ = false;
  (void)writeAll(screenFd_, "\n");
}

UI::Quiet::Quiet(UI& ui) : ui_(ui) {
  if (::isatty(ui.inFd_) != 1) return;
  auto guard = TerminalGuard::save(ui.inFd_);
  if (!guard) return;
  struct termios quiet = (*guard)->saved();
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // An interrupt during the wait must not leave the terminal silent; so
  // without the repair, the terminal is left as it is.
  auto repair = RestoreOnSignal::install(**guard, -1, false);
  if (!repair) return;
  repair_ = std::move(*repair);
  if (!(*guard)->apply(quiet)) {
    repair_.reset();
    return;
  }
  guard_ = std::move(*guard);
}

UI::Quiet::~Quiet() {
  if (!guard_) return;
  repair_.reset();  // puts the settings back first
  guard_.reset();
  ui_.typedAheadStale_ = true;
}

void UI::dropTypedAhead() {
  if (!typedAheadStale_) return;
  typedAheadStale_ = false;
  if (::isatty(inFd_) != 1) return;
  if (auto terminal = TerminalGuard::save(inFd_)) (*terminal)->discardInput();
  bufStart_ = bufEnd_ = 0;
}

namespace {

std::string format(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  return text;
}

}  // namespace

void UI::say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format(fmt, ap);
  va_end(ap);
  text += '\n';
  write(text);
  if (recording_) (void)writeAll(outFd_, text);
}

void UI::progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format(fmt, ap);
  va_end(ap);
  if (recording_) (void)writeAll(outFd_, text + "\n");
  if (!screenTerminal_) {
    if (!recording_) write(text + "\n");
    return;
  }
  if (!progressQuiet_) progressQuiet_ = std::make_unique<Quiet>(*this);
  // One column stays free: a line that filled the row would wrap, and the
  // next one would start below it. What a shorter line leaves of the one
  // before is cleared.
  const int width = windowSize(screenFd_).Width;
  (void)writeAll(screenFd_, "\r" + cutToWidth(text, std::max(1, width - 1)) + "\x1b[K");
  progressOpen_ = true;
}

Result<std::string> UI::readLine() {
  std::string line;
  bool overlong = false;
  while (true) {
    if (bufStart_ == bufEnd_) {
      if (eof_) return fail(errCancelled());
      ssize_t n = ::read(inFd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return fail(errCancelled());
      }
      bufStart_ = 0;
      bufEnd_ = static_cast<size_t>(n);
    }
    const char* start = buf_ + bufStart_;
    const void* nl = std::memchr(start, '\n', bufEnd_ - bufStart_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : bufEnd_ - bufStart_;
    if (!overlong) {
      line.append(start, take);
      if (line.size() > kMaxLine) {
        line.resize(kMaxLine);
        line += '\0';
        overlong = true;
      }
    }
    bufStart_ += take;
    if (nl) {
      if (overlong) line += '\n';
      return line;
    }
  }
}

Result<std::string> UI::line(std::string_view prompt) {
  dropTypedAhead();
  write(prompt);
  auto raw = readLine();
  if (!raw) {
    record(prompt);
    return fail(errCancelled());
  }
  std::string answer(trimUnicodeSpace(*raw));
  record(std::string(prompt) + answer);
  return answer;
}

namespace {

// A key goes into an HTTP header as it is: a stray Esc or arrow key in it
// would be sent, unseen, with every request.
bool plainKey(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

Result<std::string> UI::choice(std::string_view prompt, std::string_view def, const std::vector<std::string>& options) {
  if (interactive_) return menu(prompt, def, options);
  auto at = askNumber(prompt, std::find(options.begin(), options.end(), def) - options.begin(), options);
  if (!at) return fail(at.error());
  return options[*at];
}

Result<size_t> UI::askNumber(std::string_view prompt, size_t def, const std::vector<std::string>& answers) {
  while (true) {
    auto answer = line(prompt);
    if (!answer) return fail(answer.error());
    // An empty answer stands for the default (when there is one).
    std::string_view a = answer->empty() && def < answers.size() ? std::string_view(answers[def]) : *answer;
    for (size_t i = 0; i < answers.size(); ++i)
      if (answers[i] == a) return i;
    say("编号不正确，请输入 %s。", joinOptions(answers).c_str());
  }
}

Result<std::string> UI::key() {
  while (true) {
    say("粘贴 API Key（隐藏输入，粘贴后按回车；Ctrl+C 可取消）：");
    dropTypedAhead();
    auto secret = secret_();
    if (!secret) return fail(errCancelled());
    std::string k(trimUnicodeSpace(*secret));
    if (k.size() >= 8 && !hasLineBreakOrNul(k) && plainKey(k)) return k;
    say("Key 为空或格式不正确，请重新粘贴；不要填写登录密码。");
  }
}

Result<std::string> UI::hiddenRead() {
  if (!::isatty(inFd_)) {
    // An ordinary line, as `line` reads it, but never written to the record.
    auto raw = readLine();
    if (!raw) return fail(errCancelled());
    return std::string(trimUnicodeSpace(*raw));
  }
  auto terminal = TerminalGuard::save(inFd_);
  if (!terminal) return fail(terminal.error());
  const struct termios& saved = (*terminal)->saved();
  const struct termios quiet = hiddenReadSettings(saved);
  // An interrupt during the read must not leave the user's terminal
  // without echo, nor the half-typed key for the next program to read.
  auto repair = RestoreOnSignal::install(**terminal, -1, true);
  if (!repair) return fail(repair.error());

  // TCSANOW, not TCSAFLUSH: a key pasted before the prompt was drawn must
  // not be thrown away.
  if (auto q = (*terminal)->apply(quiet); !q) return fail(q.error());
  auto is = [&](unsigned char c, int slot) { return saved.c_cc[slot] != _POSIX_VDISABLE && c == saved.c_cc[slot]; };
  std::string out;
  bool overlong = false;
  // One byte per read: what follows the line end belongs to later reads.
  while (true) {
    unsigned char c;
    ssize_t n = ::read(inFd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write("\n");
      return fail(osError(errno));
    }
    if (n == 0) {
      // The terminal hung up: a half-read key is no key.
      write("\n");
      return fail(errCancelled());
    }
    if (c == '\n' || c == '\r') break;
    if (is(c, VEOF)) {
      if (out.empty()) {
        write("\n");
        return fail(errCancelled());
      }
      continue;
    }
    if (is(c, VERASE) || c == 0x7F || c == '\b') {
      // A whole character, not just its last byte.
      dropLastChar(out);
      continue;
    }
    if (is(c, VKILL)) {
      out.clear();
      continue;
    }
    if (out.size() < kMaxLine) {
      out += static_cast<char>(c);
    } else {
      overlong = true;
    }
  }
  write("\n");
  // Never a cut key: a NUL marks it, and the key check refuses it.
  if (overlong) out += '\0';
  return out;
}

UI& newUI() {
  // A terminal that cannot move its cursor (TERM dumb or unset: an editor's
  // shell buffer, a serial console) gets the questions as lines.
  const char* term = std::getenv("TERM");
  const bool cursorMoves = term && *term && std::string_view(term) != "dumb";
  const bool inTerminal = ::isatty(STDIN_FILENO) == 1;
  // Output sent to a file while the user answers at the terminal: the
  // questions go to the terminal, the file keeps the plain record. Without
  // a controlling terminal, the questions are lines on standard output.
  static Fd tty = [&] {
    int fd = -1;
    if (inTerminal && ::isatty(STDOUT_FILENO) != 1) {
      do {
        fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
    }
    return Fd(fd);
  }();
  const bool drawable = inTerminal && (::isatty(STDOUT_FILENO) == 1 || tty);
  static UI ui(STDIN_FILENO, STDOUT_FILENO, drawable && cursorMoves, {}, tty ? tty.get() : -1);
  return ui;
}

}  // namespace pq
