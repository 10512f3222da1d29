#include "ui/ui.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/lines.h"
#include "base/text.h"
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

UI::UI(int inFd, int outFd, bool interactive, SecretFn secret)
    : inFd_(inFd),
      outFd_(outFd),
      interactive_(interactive),
      outTerminal_(outFd >= 0 && ::isatty(outFd) == 1),
      secret_(std::move(secret)) {
  if (!secret_) secret_ = [this] { return hiddenRead(); };
}

void UI::write(std::string_view text) {
  endProgress();
  (void)writeAll(outFd_, text);
}

void UI::endProgress() {
  if (!progressOpen_) return;
  progressOpen_ = false;
  (void)writeAll(outFd_, "\n");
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
}

void UI::progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format(fmt, ap);
  va_end(ap);
  if (!outTerminal_) {
    write(text + "\n");
    return;
  }
  // The count only grows, so each line is at least as wide as the one it
  // overwrites and nothing of it is left behind.
  (void)writeAll(outFd_, "\r" + text);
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
  write(prompt);
  auto raw = readLine();
  if (!raw) return fail(errCancelled());
  return std::string(trimSpace(*raw));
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
  while (true) {
    auto answer = line(prompt);
    if (!answer) return fail(answer.error());
    std::string a = answer->empty() ? std::string(def) : *answer;
    for (const auto& o : options)
      if (o == a) return a;
    say("编号不正确，请输入 %s。", joinOptions(options).c_str());
  }
}

Result<std::string> UI::key() {
  while (true) {
    say("粘贴 API Key（隐藏输入，粘贴后按回车；Ctrl+C 可取消）：");
    auto secret = secret_();
    if (!secret) return fail(errCancelled());
    std::string k(trimSpace(*secret));
    if (k.size() >= 8 && !hasLineBreakOrNul(k) && plainKey(k)) return k;
    say("Key 为空或格式不正确，请重新粘贴；不要填写登录密码。");
  }
}

Result<std::string> UI::hiddenRead() {
  if (!::isatty(inFd_)) return line("");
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
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty()) out.pop_back();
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
  bool cursorMoves = term && *term && std::string_view(term) != "dumb";
  static UI ui(STDIN_FILENO, STDOUT_FILENO, ::isatty(STDIN_FILENO) == 1 && cursorMoves);
  return ui;
}

}  // namespace pq
