// The console interaction record: every prompt, message and answer of the
// program goes through it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pq {

struct MenuState;
class TerminalGuard;
class RestoreOnSignal;

class UI {
 public:
  using SecretFn = std::function<Result<std::string>()>;

  // Reads answers from `inFd` and writes to `outFd` (neither is owned).
  // `interactive` says whether `inFd` is a terminal; `secret` defaults to the
  // hidden read over `inFd`. With a `ttyFd` (the controlling terminal, when
  // `outFd` is not one), questions, menus and messages are shown there and
  // `outFd` gets the run's record: every message, and each question's
  // line-mode text with its answer, as plain lines.
  UI(int inFd, int outFd, bool interactive, SecretFn secret = {}, int ttyFd = -1);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Writes the printf-style format and one line end.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the bytes as they are, with no line end.
  void write(std::string_view text);
  // A progress line: on a terminal it replaces the previous progress line in
  // place (carriage return, no line end, cut to the window), elsewhere it is
  // a line like say's. The next say or write, or endProgress, ends the line
  // first. While the line is open the terminal does not echo what is typed,
  // and the next question drops it (see Quiet).
  void progress(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void endProgress();

  // While alive, a terminal on standard input echoes nothing, so what is
  // typed during a wait cannot run into the lines drawn meanwhile; the next
  // question drops what was typed, as a menu does. Ctrl+C still interrupts.
  // Nothing happens when standard input is no terminal.
  class Quiet {
   public:
    explicit Quiet(UI& ui);
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    UI& ui_;
    std::unique_ptr<TerminalGuard> guard_;
    std::unique_ptr<RestoreOnSignal> repair_;
  };

  // Writes the prompt and reads one line, trimmed. errCancelled on end of
  // input or a read error; a final line without a line feed is dropped.
  Result<std::string> line(std::string_view prompt);
  // A numbered question; on a terminal, an arrow-key menu.
  Result<std::string> choice(std::string_view prompt, std::string_view def, const std::vector<std::string>& options);
  // The API key, read hidden on a terminal; asked again until it has at
  // least 8 bytes and no CR, LF or NUL.
  Result<std::string> key();

  // Arrow-key menus (menu.cpp).
  Result<std::string> menu(std::string_view prompt, std::string_view def, const std::vector<std::string>& options);

  // Model selection (model_select.cpp).
  Result<std::string> model(const std::vector<std::string>& models);
  Result<std::string> modelMenu(const std::vector<std::string>& models);

  bool interactive() const { return interactive_; }
  int inFd() const { return inFd_; }
  int outFd() const { return outFd_; }

  // One raw line from the buffered reader, including its line feed; an
  // error at end of input or on a read failure.
  Result<std::string> readLine();

 private:
  Result<std::string> hiddenRead();
  // `model` as a menu, or, once standard input is no terminal, as its
  // numbered line-mode question; gives the chosen item's position. After a
  // menu, `recordAnswer` writes the record of the answer (none: cancelled).
  Result<size_t> showMenu(MenuState model, const std::function<void(std::optional<size_t>)>& recordAnswer);
  // The numbered line-mode question: `prompt` until the answer (an empty
  // one stands for `answers[def]`, if `def` is a position) is one of
  // `answers`; gives its position.
  Result<size_t> askNumber(std::string_view prompt, size_t def, const std::vector<std::string>& answers);
  // Writes a line of the record (nothing without one).
  void record(std::string_view line);
  // Drops what was typed during a quiet wait, before a question reads.
  void dropTypedAhead();

  int inFd_;
  int outFd_;
  // Where questions and menus are drawn: the terminal given as `ttyFd`, or
  // else `outFd`.
  int screenFd_;
  bool interactive_;
  bool screenTerminal_;
  bool recording_;
  bool progressOpen_ = false;
  std::unique_ptr<Quiet> progressQuiet_;
  bool typedAheadStale_ = false;
  SecretFn secret_;
  char buf_[4096];
  size_t bufStart_ = 0;
  size_t bufEnd_ = 0;
  bool eof_ = false;
};

// The record over standard input and output.
UI& newUI();

}  // namespace pq
